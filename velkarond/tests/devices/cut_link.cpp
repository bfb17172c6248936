// A cut link: while two devices cannot reach each other both write; once
// the link heals they converge with both sides' writes.

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using CutLink = Bed;

TEST_F(CutLink, BothSidesWritesMeetOnceTheLinkHeals) {
    const int lan = lab.lan();
    auto& a = device("a", lan);
    auto& b = device("b", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&a, &b});
    ASSERT_FALSE(HasFailure());
    const std::string a_key = own_key(a), b_key = own_key(b);

    ASSERT_TRUE(lab.cut(host_of(b), lan));
    ASSERT_TRUE(rename(a, a_key, "A while cut").has_value());
    ASSERT_TRUE(rename(b, b_key, "B while cut").has_value());
    // Two writes each, the second on the first's heads.
    ASSERT_TRUE(rename(a, a_key, "A cut off").has_value());
    ASSERT_TRUE(rename(b, b_key, "B cut off").has_value());
    std::vector<Heads> heads{Heads(a), Heads(b)};
    EXPECT_FALSE(heads_agree(heads)) << "nothing can pass the cut link";

    ASSERT_TRUE(lab.heal(host_of(b), lan));
    std::vector<Listed> both{{a_key, "A cut off"}, {b_key, "B cut off"}};
    std::ranges::sort(both);
    EXPECT_TRUE(eventually([&] { return devices(a) == both && devices(b) == both; }))
        << ::testing::PrintToString(devices(a)) << " / " << ::testing::PrintToString(devices(b));
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
}

}  // namespace
