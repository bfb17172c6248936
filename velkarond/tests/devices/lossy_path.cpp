// A lossy, slow path: 5 % of the packets lost and 50 ms of delay each way
// on one device's link, and pairing by code and a catch-up still complete.

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using LossyPath = Bed;

TEST_F(LossyPath, PairingAndACatchUpCompleteThroughLossAndDelay) {
    if (const auto why = Lab::delay_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const int lan = lab.lan();
    auto& desk = device("desk", lan);
    auto& laptop = device("laptop", lan);
    ASSERT_FALSE(HasFailure());
    const int slow = host_of(laptop);
    ASSERT_TRUE(lab.lose(slow, lan, 5));
    ASSERT_EQ(lab.delay(slow, lan, 50), "");
    one_person({&desk, &laptop});
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(laptop.stop(), "");
    const std::string key = own_key(desk);
    for (int n = 0; n < 500; ++n) ASSERT_TRUE(rename(desk, key, "Desk " + std::to_string(n)).has_value());
    ASSERT_EQ(laptop.start(), "");
    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
    EXPECT_EQ(entries_held(laptop), entries_held(desk));
}

}  // namespace
