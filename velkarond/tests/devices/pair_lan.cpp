// Two devices on one LAN: first setup on one, the other added by code over
// multicast DNS, renames crossing both ways, and both restarted with
// nothing changed and their session back.

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using PairLan = Bed;

TEST_F(PairLan, PairedByCodeRenamesCrossAndRestartsChangeNothing) {
    const Two two = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    Device& desk = two.desk;
    Device& laptop = two.laptop;

    const std::string desk_key = own_key(desk), laptop_key = own_key(laptop);
    ASSERT_FALSE(desk_key.empty() || laptop_key.empty());
    ASSERT_NE(desk_key, laptop_key);
    // Each renames the other; either may land first.
    ASSERT_TRUE(rename(desk, laptop_key, "Travel laptop").has_value());
    ASSERT_TRUE(rename(laptop, desk_key, "Study desk").has_value());
    const std::vector<Listed> renamed{{desk_key, "Study desk"}, {laptop_key, "Travel laptop"}};
    const auto sorted = [](std::vector<Listed> v) {
        std::ranges::sort(v);
        return v;
    };
    ASSERT_TRUE(eventually([&] { return devices(desk) == sorted(renamed) && devices(laptop) == sorted(renamed); }))
        << ::testing::PrintToString(devices(desk)) << " / " << ::testing::PrintToString(devices(laptop));

    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    std::string shown;
    ASSERT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
    const std::uint64_t held = entries_held(desk);

    for (Device* d : {&desk, &laptop}) ASSERT_EQ(d->stop(), "") << d->name();
    for (Device* d : {&desk, &laptop}) ASSERT_EQ(d->start(), "") << d->name();

    // A device may record where it is once it starts again (its network,
    // say), so the heads may move on; they agree again, and nothing is lost.
    EXPECT_EQ(devices(desk), sorted(renamed));
    EXPECT_EQ(devices(laptop), sorted(renamed));
    EXPECT_GE(entries_held(desk), held);
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
    EXPECT_TRUE(eventually([&] { return online(desk, laptop_key) && online(laptop, desk_key); }))
        << "the devices did not reconnect";
}

}  // namespace
