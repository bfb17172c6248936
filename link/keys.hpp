#pragma once
// Traffic keys, the replay window and number range sets.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "crypto/secret.hpp"
#include "link/bytes.hpp"

namespace velkaron_link::keys {

// The traffic key of one direction.
struct DirKey {
    velkaron_crypto::secret::Secret32 key;
    std::uint8_t phase = 0;

    // buf: 16 header bytes, the plaintext, then 16 bytes for the tag.
    void seal(std::uint32_t receiver, std::uint64_t number, std::span<std::uint8_t> buf) const;
    // The plaintext range [16, len - 16) after decryption in place, or none.
    std::optional<std::pair<std::size_t, std::size_t>> open(std::uint64_t number,
                                                            std::span<std::uint8_t> packet) const;
};

class ReplayWindow {
  public:
    static constexpr std::uint64_t size = 4096;
    bool is_fresh(std::uint64_t n) const;
    void update(std::uint64_t n);
    std::uint64_t next() const { return next_; }

  private:
    bool bit(std::uint64_t n) const { return (words_[(n / 64) % 64] >> (n % 64)) & 1; }
    std::array<std::uint64_t, 64> words_{};
    std::uint64_t next_ = 0;
};

// Disjoint, non-touching half-open ranges [start, end).
class RangeSet {
  public:
    void insert(std::uint64_t start, std::uint64_t end);
    void remove(std::uint64_t start, std::uint64_t end);
    void remove_below(std::uint64_t bound);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pop_lowest();
    std::optional<std::uint64_t> end_of_run(std::uint64_t n) const;
    bool contains(std::uint64_t n) const { return end_of_run(n).has_value(); }

    bool empty() const { return ranges_.empty(); }
    std::size_t count() const { return ranges_.size(); }
    void clear() { ranges_.clear(); }
    const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lowest() const;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> highest() const;

  private:
    using Map = std::map<std::uint64_t, std::uint64_t>;
    // Moves the range at `it` to start at `start`, which keeps its order.
    void rekey(Map::iterator it, std::uint64_t start);
    Map ranges_;
};

}  // namespace velkaron_link::keys
