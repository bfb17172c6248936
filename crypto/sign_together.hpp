#pragma once
// Signature checks made together, for a caller that checks many at once (a
// space's stored entries, opened at start). While a `ChecksTogether` is open
// on a thread, `sign::verify` on that thread keeps each signature that
// passes its byte rules and whose key and R are canonical encodings, and
// answers it as passing; `all_pass` then checks every kept one in a single
// sum of multiples, several times cheaper than one by one.
//
// A caller must throw away what it did on those answers when `all_pass` is
// false, and do it again with the checks one by one: the sum tells that one
// failed, not which.
//
// The sum weighs each equation by a fresh random 128-bit number and is
// multiplied by the cofactor, so it holds when every cofactored equation
// holds and, but for a chance of about 2^-128 that a false one is missed,
// only then: the same answers as `sign::verify` gives alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "crypto/ed25519_group.hpp"
#include "crypto/sign.hpp"

namespace velkaron_crypto::sign {

// Batches nest as scopes on one thread: only the innermost open one ends
// (by its sum or by its drop), and one dropped with checks kept and never
// summed would leave answers given as passing unchecked. Either is a
// broken invariant and stops the program; a drop while an exception
// unwinds the batch's scope is not, since no caller acts on those answers.
class ChecksTogether {
  public:
    // Opens on this thread; one opened inside it puts its checks off in
    // place of this one until it ends.
    ChecksTogether();
    ~ChecksTogether();
    ChecksTogether(const ChecksTogether&) = delete;
    ChecksTogether& operator=(const ChecksTogether&) = delete;

    // The one open on this thread, if any.
    static ChecksTogether* open_here() noexcept;

    // Room for `n` checks, for a caller that knows how many it will make.
    void reserve(std::size_t n);

    // Ends the putting off on this thread, then checks what was kept.
    bool all_pass();
    std::size_t kept() const noexcept { return kept_.size(); }

  private:
    // Only `verify` keeps checks: it alone has checked the byte rules.
    friend std::expected<void, error::Error> verify(std::span<const std::uint8_t, 32> public_key,
                                                    Bytes message,
                                                    std::span<const std::uint8_t, 64> signature);

    // Keeps a check whose byte rules already passed (s below the group
    // order, the key not of small order), with its challenge k reduced;
    // false, keeping nothing, when the key or R is not a canonical
    // encoding, which the caller then checks alone.
    bool keep(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> r,
              std::span<const std::uint8_t, 32> s, const ed25519::ScalarBytes& k);

    struct Kept {
        std::size_t key;  // into keys_
        ed25519::ScalarBytes s;
        ed25519::ScalarBytes k;
    };
    void close() noexcept;

    std::map<ed25519::Encoded, std::size_t> key_at_;
    std::vector<ed25519::Point> keys_;
    std::vector<Kept> kept_;
    // The R of each kept check, beside it: the sum takes them as they lie.
    std::vector<ed25519::Point> r_points_;
    ChecksTogether* outer_ = nullptr;
    bool open_ = true;
    bool summed_ = false;
    // Exceptions in flight as it opened: more at its drop means unwinding.
    int unwinding_ = 0;
};

}  // namespace velkaron_crypto::sign
