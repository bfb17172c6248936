#pragma once
// How many processors this process may run on: the ones its affinity mask
// allows (a service started under `taskset` or a cgroup's cpuset gets
// fewer than the machine has), or the machine's count where the mask
// cannot be read. Threads counted for parallel work start from here: more
// of them than allowed processors only take turns.

#include <cstddef>

namespace velkaron_platform::processors {

// At least 1.
std::size_t usable();

}  // namespace velkaron_platform::processors
