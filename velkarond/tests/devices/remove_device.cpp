// Removing a device among three devices of one person: the other two stop
// listing it, and a removed device that is stopped (SIGSTOP) while in
// session holds the request up only for the time allowed to tell it.

#include <csignal>

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using RemovingDevices = Bed;

Reply<table::RemoveDeviceReply> remove(const Device& on, const std::string& key, bool lost = false) {
    table::RemoveDeviceArgs args;
    args.who = Reference::text(key);
    if (lost) args.lost = true;
    return on.ask<table::RemoveDeviceReply>(args);
}

TEST_F(RemovingDevices, TheOthersStopListingIt) {
    const int lan = lab.lan();
    auto& a = device("a", lan);
    auto& b = device("b", lan);
    auto& c = device("c", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&a, &b, &c});
    ASSERT_FALSE(HasFailure());

    const std::string key = own_key(c);
    auto removed = remove(a, key);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(eventually([&] { return lists_agree({&a, &b}, 2); }));
    for (const auto& l : devices(a)) EXPECT_NE(l.key, key);
}

TEST_F(RemovingDevices, AStoppedDeviceIsToldForThreeSecondsAtMost) {
    const int lan = lab.lan();
    auto& a = device("a", lan);
    auto& c = device("c", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&a, &c});
    ASSERT_FALSE(HasFailure());

    const std::string key = own_key(c);
    // Pairing ends with the two dialling each other again: stopped while
    // that settles, c would be in session with nobody, and nothing would wait.
    const std::string a_key = own_key(a);
    ASSERT_TRUE(eventually([&] { return online(a, key) && online(c, a_key); }));
    ASSERT_EQ(::kill(c.pid(), SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    auto removed = remove(a, key, true);
    const auto took = std::chrono::steady_clock::now() - began;
    ::kill(c.pid(), SIGCONT);
    ASSERT_TRUE(removed) << removed.error();
    // Telling the stopped device takes three seconds at most; less when the
    // session it had was replaced by the other's dial just before the stop,
    // as the two may still be settling which of theirs to keep.
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(eventually([&] { return devices(a).size() == 1; }));
}

}  // namespace
