// The index sequence of an item. Every device must compute the same steps bit for bit, so this
// file is built without floating-point contraction or fast-math.

#include <cmath>

#include "sync/riblt.hpp"

namespace velkaron_sync::riblt {

namespace {

std::uint64_t saturate(double x) {
    if (!(x >= 0.0)) return 0;  // negative or not a number
    if (x >= 18446744073709551616.0) return NEVER;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

void MapState::step() {
    if (next > MAX_INDEX) {
        next = NEVER;
        return;
    }
    state *= 0xda942042e4dd58b5ULL;
    const double s = static_cast<double>(state) + 1.0;
    const double i = static_cast<double>(next);
    const double x = std::ceil((4294967296.0 / std::sqrt(s) - 1.0) * (i + 1.5));
    std::uint64_t step = saturate(x);
    if (step == 0) step = 1;
    const std::uint64_t following = next + step;
    next = (following < next || following > MAX_INDEX) ? NEVER : following;
}

std::vector<std::uint64_t> indices(std::uint64_t seed, std::uint64_t limit) {
    std::vector<std::uint64_t> out;
    MapState m = MapState::start(seed);
    while (m.next < limit) {
        out.push_back(m.next);
        m.step();
    }
    return out;
}

}  // namespace velkaron_sync::riblt
