// The standing of a recovery over what a helper gathered: the guardians
// who endorsed and confirmed under the policy the recover entry names,
// its threshold, and whether the recovery is in effect. And what a finish
// reads of the carried records: the guardians' own logs and the guardians
// its hand-over waits for.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/tests/recovering_guarded.hpp"

namespace {

namespace recovering_standing {

namespace recovering = velkarond::recovering;
using Key32 = recovering::Key32;

TEST(RecoveringStanding, CountsActsUnderThePolicyTheEntryNames) {
    struct Case {
        std::size_t endorsed, confirmed;
        bool in_effect;
    };
    for (const auto& c : {Case{2, 1, false}, Case{0, 0, false}, Case{3, 2, true}}) {
        SCOPED_TRACE(std::to_string(c.endorsed) + " endorsed, " + std::to_string(c.confirmed) + " confirmed");
        const auto made = recovering_guarded::guarded(6, c.endorsed, c.confirmed);
        const auto s = recovering::standing_of(made.gathered, 3, made.person, &made.recover);
        EXPECT_EQ(s.guardians, 3u);
        EXPECT_EQ(s.endorsed, c.endorsed);
        EXPECT_EQ(s.confirmed, c.confirmed);
        EXPECT_EQ(s.threshold, 2u);
        EXPECT_EQ(s.in_effect, c.in_effect);
        ASSERT_TRUE(s.log);
        EXPECT_EQ(s.log->id(), made.person);
    }
    // Without the recover entry nothing is counted, though the log builds.
    const auto made = recovering_guarded::guarded(6, 2, 2);
    const auto none = recovering::standing_of(made.gathered, 3, made.person, nullptr);
    EXPECT_EQ(none.endorsed, 0u);
    EXPECT_EQ(none.threshold, 0u);
    EXPECT_FALSE(none.in_effect);
    EXPECT_TRUE(none.log);
}

TEST(RecoveringStanding, GuardiansLogsComeOncePerPersonInOrderOfTheirIds) {
    using recovering::Carried;
    const Key32 person{0x50}, g1{0x01}, g2{0x02}, third{0x03}, c1{0xc1}, c2{0xc2}, c3{0xc3};
    const auto carried = [](const Key32& author, const Key32& about, std::uint8_t byte) {
        return Carried{.entry = {byte}, .author = author, .identity = about};
    };
    const std::vector<recovering::CarriedBy> spaces = {
        // c2 carries g2's log, the person's, then a third person's, passed over.
        {c2, {carried(c2, person, 1), carried(c2, g2, 2), carried(c2, third, 3), carried(c2, g2, 4)}},
        // c1 carries g1's; a record another contact wrote there does not count.
        {c1, {carried(c3, g2, 5), carried(c1, g1, 6)}},
        // c3, a second persona of g2, adds to g2's list.
        {c3, {carried(c3, g2, 7)}},
        // Only the person's log: no guardian log here.
        {Key32{0xc4}, {carried(Key32{0xc4}, person, 8)}},
    };
    const auto logs = recovering::logs_from(spaces, person);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].first, g1);
    EXPECT_EQ(logs[0].second, std::vector<recovering::Bytes>{{6}});
    EXPECT_EQ(logs[1].first, g2);
    EXPECT_EQ(logs[1].second, (std::vector<recovering::Bytes>{{2}, {4}, {7}}));

    // The hand-over waits for confirmed contacts that help recover the
    // person, in the contacts' order, each with its guardian when known.
    std::vector<recovering::ContactRecord> contacts(4);
    contacts[0].identity = c2, contacts[0].relationship = Key32{0x22}, contacts[0].marker = person;
    contacts[1].identity = c1, contacts[1].relationship = Key32{0x11}, contacts[1].marker = Key32{};
    contacts[2].identity = c3, contacts[2].relationship = Key32{0x33};  // an ordinary contact
    contacts[3].identity = Key32{0xc4}, contacts[3].marker = person;   // did not confirm
    const auto handing = recovering::not_heard_in(contacts, {c1, c2, c3}, person, [&](const auto& c) {
        return c.identity == c2 ? std::optional<Key32>(g2) : std::nullopt;
    });
    using velkaron_encoding::text::hex;
    ASSERT_EQ(handing.size(), 2u);
    EXPECT_EQ(handing[0], (recovering::NotHeard{.persona = hex(c2), .space = hex(Key32{0x22}), .person = hex(g2)}));
    EXPECT_EQ(handing[1], (recovering::NotHeard{.persona = hex(c1), .space = hex(Key32{0x11}), .person = std::nullopt}));
}

}  // namespace recovering_standing

}  // namespace
