#pragma once
// libFuzzer ends a run with exit(), which destroys static objects while a
// world kept for the whole run still has its runtime's threads at work, and
// they then read what exit already freed. A world's runtime is therefore
// shut down by an exit handler of its own: registered once the world is
// made, it runs before the static objects made earlier are destroyed.

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/runtime.hpp"

namespace fuzz_exit {

inline void shut_down_at_exit(velkaron_platform::runtime::Runtime& runtime) {
    // Never destroyed, so the exit handler can still walk it; worlds are
    // made on the fuzzing thread only.
    static auto* runtimes = new std::vector<velkaron_platform::runtime::Runtime*>();
    if (runtimes->empty()) {
        std::atexit([] {
            for (auto* r : *runtimes) r->shutdown(std::chrono::milliseconds(500));
        });
    }
    runtimes->push_back(&runtime);
}

}  // namespace fuzz_exit
