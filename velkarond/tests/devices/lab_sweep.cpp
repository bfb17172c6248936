// The Lab's own housekeeping: names and scratch folders left by a run whose
// process is gone are swept when a Lab is made, a live run's stay, and
// everything a Lab made goes with it.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "velkarond/tests/devices/lab.hpp"

namespace {

using namespace testbed;

bool listed(const std::string& name) {
    const auto all = netns_test::listed();
    return std::ranges::find(all, name) != all.end();
}

TEST(LabSweep, LeftoversOfGoneRunsGoAndLiveOnesStay) {
    if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // A process id that is surely gone: a child's, reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Named for this run too, so no earlier run's leftovers (or a reused
    // process id) can meet them; process 1 lives as long as the machine.
    const std::string mine = std::to_string(::getpid());
    const std::string gone = std::string(TAG) + std::to_string(child) + "x" + mine + "left";
    const std::string live = std::string(TAG) + "1x" + mine + "kept";
    const std::string other = "vkz" + std::to_string(child) + "x" + mine + "other";
    for (const auto& n : {gone, live, other}) {
        // Another run's `ip netns` may be setting up /run/netns at the same moment: a second try.
        const bool added = run("ip netns add " + n) || run("ip netns add " + n);
        ASSERT_TRUE(added) << n;
    }
    // And the scratch folders of runs by those names.
    const auto scratch = [](const std::string& n) { return fs::temp_directory_path() / ("velkaron-lab-" + n); };
    for (const auto& n : {gone, live}) fs::create_directories(scratch(n) / "home-x");

    std::string made;
    {
        Lab lab;
        ASSERT_TRUE(lab.ok()) << lab.unavailable();
        EXPECT_FALSE(listed(gone));
        EXPECT_TRUE(listed(live));
        EXPECT_TRUE(listed(other));
        EXPECT_FALSE(fs::exists(scratch(gone)));
        EXPECT_TRUE(fs::exists(scratch(live)));
        const int lan = lab.lan();
        made = lab.host_at(lab.host("x", lan)).space;
        ASSERT_TRUE(lab.ok()) << lab.unavailable();
        EXPECT_TRUE(listed(made));
    }
    EXPECT_FALSE(listed(made));
    for (const auto& n : {gone, live, other}) run("ip netns delete " + n);
    std::error_code ec;
    for (const auto& n : {gone, live}) fs::remove_all(scratch(n), ec);
}

}  // namespace
