#pragma once
// How many devices let in under the restore allowance may wait unproven
// at once, and how long each may wait. Process-wide; tests shrink them.

#include <atomic>
#include <chrono>
#include <cstddef>

namespace velkarond::host {

struct UnprovenBounds {
    std::atomic<std::size_t> at_most{16};
    std::atomic<std::chrono::milliseconds::rep> wait_ms{30'000};

    std::chrono::milliseconds wait() const { return std::chrono::milliseconds(wait_ms.load()); }
};

UnprovenBounds& unproven_bounds();

}  // namespace velkarond::host
