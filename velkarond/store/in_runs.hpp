#pragma once
// Work over many stored entries cut into runs, one thread a run: what a
// start spends on each entry of a long history (reading it, decrypting it,
// checking its signature) does not depend on the others, and a history of
// 10^5 entries read on one thread would keep the first answer waiting for
// seconds.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/processors.hpp"

namespace velkarond::core {

// At most this many threads, and runs of at least `RUN_LEAST` items: below
// that a thread costs more than it saves.
inline constexpr std::size_t RUN_THREADS = 16;
inline constexpr std::size_t RUN_LEAST = 256;

// How many runs `count` items are cut into on this machine.
inline std::size_t runs_for(std::size_t count) {
    return std::clamp<std::size_t>(count / RUN_LEAST, 1,
                                   std::min(velkaron_platform::processors::usable(), RUN_THREADS));
}

// Calls `work(run, begin, end)` for consecutive runs covering [0, count),
// each on a thread of its own (the first on the calling one), and returns
// once every run has ended. `work` must not throw.
template <class Work>
void in_runs(std::size_t count, std::size_t runs, Work&& work) {
    runs = std::clamp<std::size_t>(runs, 1, std::max<std::size_t>(count, 1));
    const auto bound = [&](std::size_t run) { return count * run / runs; };
    std::vector<std::jthread> threads;
    threads.reserve(runs - 1);
    for (std::size_t run = 1; run < runs; ++run) {
        threads.emplace_back([&work, run, from = bound(run), to = bound(run + 1)] { work(run, from, to); });
    }
    work(std::size_t{0}, bound(0), bound(1));
}

}  // namespace velkarond::core
