#pragma once
// BLAKE3 hashing, keyed hashing and key derivation under the numbered
// contexts, and constant-time comparison.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include <blake3.h>

#include "crypto/secret.hpp"

namespace velkaron_crypto::derive {

using Bytes = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using Key = std::span<const std::uint8_t, 32>;

// The closed set of key-derivation contexts; the number is what callers pass,
// the context string is what enters BLAKE3.
enum class DeriveContext : std::uint8_t {
    Seal = 0,
    RootKey = 1,
    RecoveryKey = 2,
    EntryKey = 3,
    EpochId = 4,
    Convergence = 5,
    ReachNode = 6,
    Mailbox = 7,
    Discovery = 8,
    Presence = 9,
    OneTime = 10,
    PairingChannel = 11,
    Invite = 12,
    Token = 13,
    Pair = 14,
    Handshake = 15,
    Rekey = 16,
    HybridKey = 17,
};

inline constexpr std::size_t derive_context_count = 18;

// The context of a number, or none for a number above 17.
std::optional<DeriveContext> derive_context(std::uint8_t number) noexcept;
// The context's number, 0 to 17.
constexpr std::uint8_t number(DeriveContext context) noexcept {
    return static_cast<std::uint8_t>(context);
}
// The context's string, e.g. "velkaron 1 seal".
std::string_view context_string(DeriveContext context) noexcept;

Digest hash(Bytes input) noexcept;
// The parts fed one after another: equal to hashing their concatenation.
Digest hash_parts(std::span<const Bytes> parts) noexcept;
Digest hash_parts(std::initializer_list<Bytes> parts) noexcept;

// Plain BLAKE3 over input that arrives in pieces (a download, say): the
// digest equals hash of the pieces joined. Holds no key material.
class Hasher {
  public:
    Hasher() noexcept;
    void update(Bytes input) noexcept;
    // The digest of everything fed so far; more may be fed afterwards.
    Digest finish() const noexcept;

  private:
    blake3_hasher state_;
};

Digest keyed_hash(Key key, Bytes input) noexcept;
Digest keyed_hash_parts(Key key, std::span<const Bytes> parts) noexcept;
Digest keyed_hash_parts(Key key, std::initializer_list<Bytes> parts) noexcept;

// BLAKE3 derive-key mode: the context string is the context, the input (or
// the parts in order) the key material; 32 bytes in a wiping holder.
secret::Secret32 derive(DeriveContext context, Bytes input) noexcept;
secret::Secret32 derive_parts(DeriveContext context, std::span<const Bytes> parts) noexcept;
secret::Secret32 derive_parts(DeriveContext context, std::initializer_list<Bytes> parts) noexcept;

// Derive-key mode under a context text of its own, for a key that is none
// of the numbered contexts'.
secret::Secret32 derive_text(std::string_view context, Bytes input) noexcept;

// Fills `out` (any length, 0 included) with the first bytes of the extendable
// output; the first 32 equal what derive returns.
void derive_into(DeriveContext context, Bytes input, std::span<std::uint8_t> out) noexcept;
void derive_into_parts(DeriveContext context, std::span<const Bytes> parts,
                       std::span<std::uint8_t> out) noexcept;
void derive_into_parts(DeriveContext context, std::initializer_list<Bytes> parts,
                       std::span<std::uint8_t> out) noexcept;

// True when equal. Different lengths give false at once (lengths are not
// secret); otherwise the time depends only on the length.
bool ct_eq(Bytes a, Bytes b) noexcept;

}  // namespace velkaron_crypto::derive
