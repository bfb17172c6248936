// Three devices of one person: a change made while one is stopped reaches
// it after its restart, and two devices on LANs of their own, each reaching
// only a third that is on both, converge through it.

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using ThreeDevices = Bed;

TEST_F(ThreeDevices, AChangeMadeWhileOneIsStoppedReachesItAfterItsRestart) {
    const int lan = lab.lan();
    auto& a = device("a", lan);
    auto& b = device("b", lan);
    auto& c = device("c", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&a, &b, &c});
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(c.stop(), "");
    const std::string key = own_key(a);
    ASSERT_TRUE(rename(b, key, "Kitchen").has_value());
    ASSERT_TRUE(eventually([&] { return name_on(a, key) == "Kitchen"; }));
    ASSERT_EQ(c.start(), "");
    EXPECT_TRUE(eventually([&] { return name_on(c, key) == "Kitchen"; })) << name_on(c, key);
    std::vector<Heads> heads{Heads(a), Heads(b), Heads(c)};
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
}

TEST_F(ThreeDevices, TwoThatCannotReachEachOtherConvergeThroughAThird) {
    const int one = lab.lan(), two = lab.lan();
    // The hub is on both LANs and listens on both; it forwards nothing.
    auto& hub = device("hub", one, true);
    auto& left = device("left", one);
    auto& right = device("right", two);
    ASSERT_FALSE(HasFailure());
    lab.attach(host_of(hub), two);
    ASSERT_TRUE(lab.ok()) << lab.unavailable();

    ASSERT_EQ(set_up(hub, "Ada"), "");
    auto named = pair(hub, left);
    ASSERT_TRUE(named) << named.error();
    // Multicast DNS reaches the hub's first LAN only: the other by address.
    named = pair(hub, right, Find::ByAddress);
    ASSERT_TRUE(named) << named.error();
    ASSERT_TRUE(eventually([&] { return lists_agree({&hub, &left, &right}, 3); }));

    // Each of the two writes; both see the other's change.
    const std::string left_key = own_key(left), right_key = own_key(right);
    ASSERT_TRUE(rename(left, left_key, "Left desk").has_value());
    ASSERT_TRUE(rename(right, right_key, "Right desk").has_value());
    EXPECT_TRUE(eventually([&] { return name_on(right, left_key) == "Left desk"; })) << name_on(right, left_key);
    EXPECT_TRUE(eventually([&] { return name_on(left, right_key) == "Right desk"; })) << name_on(left, right_key);
    std::vector<Heads> heads{Heads(hub), Heads(left), Heads(right)};
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
}

}  // namespace
