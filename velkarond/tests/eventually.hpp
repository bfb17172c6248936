#pragma once

// Waits for a condition, with a deadline of 10 s; the hubs' and sessions'
// tasks run on other threads. One definition for every test header, since
// the tests compile in batches.

#include <chrono>
#include <functional>
#include <thread>

namespace {

inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace
