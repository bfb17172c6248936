/*
 * Hands out process-wide stamps from one atomic counter that starts at 1.
 */
#include "space/state_touches.hpp"

#include <atomic>

namespace velkaron_space::state {

std::uint64_t Touches::fresh() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velkaron_space::state
