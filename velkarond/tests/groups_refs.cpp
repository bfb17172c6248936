// Group references, names and the texts of the group views, on values in hand.

#include <gtest/gtest.h>

#include "interface/reference.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/groups/reach.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/groups/task.hpp"

namespace groups_refs_test {

namespace groups = velkarond::groups;
using groups::Found;
using groups::Key32;
using groups::Ref;

// Checks the parts of the group code that work on plain values, so no hub is started and time is
// passed in as an argument. Lists of groups, contacts and members are built by hand with small
// made-up ids, and the answers are compared as the exact text a person would read. Several inputs
// are made to collide, such as a group named like the start of another's id, because the rules lie
// in which match wins.
Key32 id_of(std::string_view hex_prefix, std::uint8_t fill) {
    Key32 id{};
    id.fill(fill);
    // Two digits make one byte, and a last digit without a partner is left out. "abcdef0123" sets
    // the first 5 bytes and the other 27 keep `fill`.
    for (std::size_t i = 0; 2 * i + 1 < hex_prefix.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex_prefix.substr(2 * i, 2)), nullptr, 16));
    }
    return id;
}

std::string message_of(const groups::Result<Found>& r) { return r ? "found " + r->name : r.error().message(); }

TEST(GroupPick, NamesIdsAndPrefixesResolveAsTheirRulesSay) {
    // Both Walks have ids starting with abcdef01, and the last group has that same text as its
    // name, so one typed word can match two ids and a name.
    const std::vector<Found> held{
        {"Walk", id_of("abcdef0123", 1), true},
        {"Walk", id_of("abcdef0199", 2), false},
        {"Climbers", id_of("12345678aa", 3), true},
        {"Quiet", id_of("0badcafe01", 4), false},
        {"abcdef01", id_of("77777777", 5), true},
    };
    const std::vector<Key32> declined{held[1].id};
    struct Case {
        const char* what;
        std::string typed;
        std::vector<Key32> declined;
        std::string outcome;
    };
    // A leading NUL marks the text as hex digits of an id, which keeps it from being taken for a
    // name.
    const std::string nul(1, '\0');
    // Typing "abcdef01" is long enough to be a prefix, and as it fits both Walks the answer is a
    // refusal; the group of that name is not tried. Two more digits, "abcdef0123", leave one Walk.
    // Declining a group removes it from the search by name only, so "Walk" becomes unique while
    // "abcdef0199" still finds the declined one.
    const Case cases[] = {
        {"a unique name", "Climbers", {}, "found Climbers"},
        {"names keep letter case", "climbers", {}, "there is no group climbers"},
        {"two of a name", "Walk", {}, "more than one group is called Walk: use its id"},
        {"a declined one does not count", "Walk", declined, "found Walk"},
        {"an 8-character prefix is an id", "12345678", {}, "found Climbers"},
        {"a prefix ignores letter case", "12345678AA", {}, "found Climbers"},
        {"7 characters are only a name", "1234567", {}, "there is no group 1234567"},
        {"a prefix before a name of the same text", "abcdef01", {}, "more than one group's id starts with abcdef01: give more of it"},
        {"a longer prefix picks one", "abcdef0123", {}, "found Walk"},
        {"hex text matches only whole or 16 digits", nul + "0badcafe", {}, "there is no group 0badcafe"},
        {"hex text of the whole id", nul + velkaron_interface::hex(held[3].id), {}, "found Quiet"},
        {"a declined group is found by its id", "abcdef0199", declined, "found Walk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(groups::pick(held, c.typed, c.declined)), c.outcome) << c.what;
    }
    const auto bytes = [](const Key32& id, std::size_t n) { return velkaron_interface::Bytes(id.begin(), id.begin() + n); };
    EXPECT_EQ(message_of(groups::pick_ref(held, Ref(Ref::Id{bytes(held[3].id, 32)}))), "found Quiet");
    EXPECT_EQ(message_of(groups::pick_ref(held, Ref(Ref::Id{bytes(held[3].id, 8)}))), "found Quiet") << "a short id";
    // Raw bytes count only as a whole id of 32 or a short one of 8. Seven bytes match nothing even
    // though they begin Quiet's id.
    EXPECT_EQ(message_of(groups::pick_ref(held, Ref(Ref::Id{bytes(held[3].id, 7)}))),
              "there is no group " + velkaron_interface::hex(bytes(held[3].id, 7)));
    EXPECT_EQ(message_of(groups::pick_ref(held, Ref(Ref::Name{"Walk"}))), "more than one group is called Walk: use its id")
        << "no declined list";
}

TEST(GroupNames, PeopleAreNamedYouThenContactThenMemberNodeThenSomeone) {
    const Key32 me{1}, ann{2}, ben{3}, cat{4}, dan{5};
    // Ben has two contact records and the first is refused. The expected "Benny" comes from his
    // member node, so neither the refused record nor the later one names him.
    std::vector<velkaron_space::account::ContactRecord> contacts(3);
    contacts[0].identity = ann;
    contacts[0].display_name = "Ann";
    contacts[1].identity = ben;
    contacts[1].display_name = "Ben";
    contacts[1].refused = true;
    contacts[2].identity = ben;
    contacts[2].display_name = "Ben again";
    std::vector<groups::Member> members(3);
    members[0].identity = ann;
    members[0].name = "Annie";
    members[1].identity = ben;
    members[1].name = "Benny";
    members[2].identity = cat;
    struct Case {
        Key32 who;
        std::string name;
    };
    // Cat has a member node with no name set and Dan has no record at all; both end as "Someone".
    const Case cases[] = {{me, "You"}, {ann, "Ann"}, {ben, "Benny"}, {cat, "Someone"}, {dan, "Someone"}};
    for (const auto& c : cases) EXPECT_EQ(groups::name_of(me, contacts, members, c.who), c.name);
}

TEST(GroupRoles, RoleNamesAreExactAndTextsCoverEveryNumber) {
    EXPECT_EQ(groups::role_named("reader"), 0u);
    EXPECT_EQ(groups::role_named("member"), 1u);
    EXPECT_EQ(groups::role_named("admin"), 2u);
    // Owner is a real role but cannot be given, so it gets its own sentence instead of the one for
    // unknown words.
    EXPECT_EQ(groups::role_named("owner").error().message(), "a group has one owner, whoever made it, for good");
    EXPECT_EQ(groups::role_named("Admin").error().message(), "a role is reader, member or admin");
    // The last pair is a number beyond the known roles, which reads as "member".
    const std::pair<std::uint64_t, const char*> texts[] = {{0, "reader"}, {1, "member"}, {2, "admin"}, {3, "owner"}, {4, "member"}};
    for (const auto& [n, t] : texts) EXPECT_EQ(groups::role_text(n), t);
}

TEST(GroupReachTexts, TheQuestionAndTheWarningReadAsSentences) {
    groups::ReachView one;
    one.record.who = {"Cat"};
    one.record.what = {"10.0.0.1:7171", "[::1]:7171"};
    EXPECT_EQ(groups::question("Walk", one),
              "Cat in Walk is not a contact of yours, and would learn where your host is (10.0.0.1:7171, [::1]:7171), "
              "as would anyone added later. Say whether to share it there: with it they can leave you messages while "
              "you are away, and without it they reach you only through someone in touch with both");
    groups::ReachView two;
    // Two people turn the verb to "are". No host addresses were set, so the brackets stay empty,
    // and the comparison stops just after them.
    two.record.who = {"Cat", "Dan"};
    EXPECT_TRUE(groups::question("Walk", two).starts_with("Cat, Dan in Walk are not a contact of yours, and would "
                                                          "learn where your host is (), as"));
    // Each pair gets its own two sentences, joined by a space, and no pairs give an empty text.
    const std::vector<std::pair<std::string, std::string>> pairs{{"Ann", "Cat"}, {"Ben", "Dan"}};
    EXPECT_EQ(groups::relayed_warning(pairs, "Walk"),
              "Your devices have been passing messages between Ann and Cat, and neither has named a host in Walk. They "
              "may not reach each other once you leave. Your devices have been passing messages between Ben and Dan, "
              "and neither has named a host in Walk. They may not reach each other once you leave.");
    EXPECT_EQ(groups::relayed_warning({}, "Walk"), "");
}

TEST(GroupSeen, WaysGoToContactsBeforeHostsThenThroughTheFirstReachable) {
    const Key32 me{1}, ann{2}, ben{3}, cat{4}, dan{5};
    using How = groups::Seen::How;
    // Ann is both a contact and reachable by host, Cat is reachable by host alone, and Ben is
    // neither. Ben is therefore reached through Ann, and through Cat once Ann is gone from the
    // lists.
    groups::Seen seen{.present = {ann, ben, cat, dan}, .contacts = {ann}, .reach = {ann, cat}, .observer = me};
    EXPECT_EQ(seen.way_to(ann), (groups::Seen::Way{How::Contact, std::nullopt})) << "contact wins over host";
    EXPECT_EQ(seen.way_to(cat), (groups::Seen::Way{How::Host, std::nullopt}));
    EXPECT_EQ(seen.way_to(ben), (groups::Seen::Way{How::Through, ann}));
    groups::Seen only_cat{.present = {ben, cat}, .contacts = {}, .reach = {cat}, .observer = me};
    EXPECT_EQ(only_cat.way_to(ben), (groups::Seen::Way{How::Through, cat}));
    // The only one reachable is the observer, which does not count as someone to go through.
    groups::Seen alone{.present = {}, .contacts = {}, .reach = {me}, .observer = me};
    EXPECT_EQ(alone.way_to(ann), (groups::Seen::Way{How::None, std::nullopt}));
}

TEST(GroupsLastAsked, ALabelIsAskedAgainOnlyAfterTenSeconds) {
    groups::LastAsked asked;
    const Key32 label{7}, other{8};
    const auto t0 = groups::LastAsked::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(asked.ask(label, t0));
    EXPECT_FALSE(asked.ask(label, t0)) << "a second offer of the same group in one pass";
    // A refused ask does not start the ten seconds again: if it did, the ask at 10 seconds would
    // come 1 millisecond after this one and be refused too.
    EXPECT_FALSE(asked.ask(label, t0 + std::chrono::milliseconds(9999)));
    EXPECT_TRUE(asked.ask(other, t0 + std::chrono::seconds(5)));
    EXPECT_TRUE(asked.ask(label, t0 + std::chrono::seconds(10)));
    EXPECT_TRUE(asked.ask(Key32{9}, t0 + std::chrono::seconds(30)));
    // At 30 seconds `label` was last asked 20 seconds ago and `other` 25, so both are dropped and
    // only the new key is left.
    EXPECT_EQ(asked.size(), 1u) << "old entries are dropped, so offers cannot grow the table";
}

}  // namespace groups_refs_test
