/*
 * Counts the processors the calling thread may run on, by its affinity mask.
 */
#include "platform/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace velkaron_platform::processors {

std::size_t usable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        if (const int allowed = CPU_COUNT(&set); allowed > 0) return static_cast<std::size_t>(allowed);
    }
    // The standard lets hardware_concurrency return 0, hence the floor of 1.
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace velkaron_platform::processors
