// The processors a process may use follow its affinity mask, not the
// machine's count.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "platform/processors.hpp"

namespace {

namespace processors = velkaron_platform::processors;

std::vector<int> allowed_now() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
    std::vector<int> out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

TEST(Processors, CountsTheProcessorsTheAffinityMaskAllows) {
    const std::vector<int> allowed = allowed_now();
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(processors::usable(), allowed.size());
    // On a thread of its own, each narrower mask: one processor, the first
    // two, every other one; the mask is the calling thread's.
    std::vector<std::vector<int>> masks{{allowed.front()}};
    if (allowed.size() >= 2) masks.push_back({allowed[0], allowed[1]});
    std::vector<int> every_other;
    for (std::size_t i = 0; i < allowed.size(); i += 2) every_other.push_back(allowed[i]);
    masks.push_back(every_other);
    for (const auto& mask : masks) {
        std::size_t seen = 0;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : mask) CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
            seen = processors::usable();
        }).join();
        EXPECT_EQ(seen, mask.size()) << "a mask of " << mask.size();
    }
    EXPECT_EQ(processors::usable(), allowed.size());
}

}  // namespace
