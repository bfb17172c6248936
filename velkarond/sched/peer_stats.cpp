// The estimates of one peer.

#include "velkarond/sched/peer_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velkarond::sched {

Duration PeerStats::expect(std::uint64_t ids) const {
    const double per_id = unit_rtt > 0.0 ? unit_rtt + 4.0 * unit_var : 1.0;
    const double seconds = static_cast<double>(std::max<std::uint64_t>(ids, 1)) * per_id *
                           std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(fails, 6)));
    // Ten thousand years is far past any sane estimate and still fits.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 3.0e11) std::abort();
    const auto d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    const auto floor = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(750));
    return std::max(d, floor);
}

std::uint64_t PeerStats::window() const {
    if (replies == 0) return 1;
    const double c = std::ceil(2.0 * std::max(min_rtt, 0.001) * throughput / std::max(reply_bytes, 65'536.0));
    std::uint64_t n = 0;
    if (std::isnan(c) || c <= 0.0) {
        n = 0;
    } else if (c >= 18'446'744'073'709'551'615.0) {
        n = std::numeric_limits<std::uint64_t>::max();
    } else {
        n = static_cast<std::uint64_t>(c);
    }
    n += 1;  // wraps at the largest value, as the cut below makes harmless
    n = std::clamp<std::uint64_t>(n, 2, 12);
    n >>= std::min<std::uint32_t>(fails, 6);
    return std::max<std::uint64_t>(n, 1);
}

}  // namespace velkarond::sched
