/*
 * Keeps a sliding 512-bit window over one sender's counters, so that a late frame is taken once
 * and a repeated one is refused. A higher counter shifts the marks and becomes bit 0; a lower one
 * sets its own bit if it still fits.
 */
#include "velkarond/calls/mesh_seen.hpp"

namespace velkarond::mesh {

namespace mesh_seen {

// Moves every mark `by` places towards older counters (higher bit numbers).
void shift(std::array<std::uint64_t, 8>& bits, std::uint32_t by) noexcept {
    if (by >= 512) {
        bits.fill(0);
        return;
    }
    const std::size_t words = by / 64;
    const unsigned rest = by % 64;
    // Goes from the top word down, because each word is built from lower ones that must still be
    // unshifted. With by = 70, word 1 becomes word 0 shifted left by 6.
    for (std::size_t j = bits.size(); j-- > 0;) {
        std::uint64_t v = 0;
        if (j >= words) {
            v = bits[j - words] << rest;
            // Shifting a 64-bit value by 64 is undefined, hence the test on rest.
            if (rest != 0 && j >= words + 1) v |= bits[j - words - 1] >> (64 - rest);
        }
        bits[j] = v;
    }
}

bool test(const std::array<std::uint64_t, 8>& bits, std::uint32_t i) noexcept {
    return (bits[i / 64] >> (i % 64)) & 1u;
}

}  // namespace mesh_seen

Seen Seen::first(std::uint32_t counter, Instant now) noexcept {
    Seen s;
    s.latest = counter;
    s.at = now;
    s.bits[0] = 1;
    return s;
}

void Seen::mark(std::uint32_t counter, Instant now) noexcept {
    const std::int32_t d = ahead(counter, latest);
    if (d > 0) {
        mesh_seen::shift(bits, static_cast<std::uint32_t>(d));
        latest = counter;
        at = now;
        bits[0] |= 1;
    } else if (d > -span) {
        const auto i = static_cast<std::uint32_t>(-d);
        bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
}

bool Seen::is_new(std::uint32_t counter) const noexcept {
    const std::int32_t d = ahead(counter, latest);
    if (d > 0) return true;
    // With latest 1000, counter 489 is the oldest that can still be new; 488 counts as seen.
    if (d <= -span) return false;
    return !mesh_seen::test(bits, static_cast<std::uint32_t>(-d));
}

}  // namespace velkarond::mesh
