// Making and changing a group on a running hub alone: names trimmed and
// refused, settings that change nothing write nothing, a member shown as
// typed, and the member list of a group one made, someone taken out last.

#include <gtest/gtest.h>

#include "interface/reference.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/views.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace groups_making_test {

namespace groups = velkarond::groups;
namespace group = velkaron_space::group;
using groups::Ref;

// Runs the group-making calls on a live hub and checks the results in two places: in the group
// space itself, read through in_space, and in the lists a client is given. Whether a call wrote
// anything is judged by the group's heads before and after it, and whether the client was told by
// the hub's change counter. The fixture keeps the hub's own identity, which the tests expect as
// owner of what they create. State left by one step is often the starting point of the next, so
// the order of steps matters.
class GroupsMaking : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the next line would run on a hub that may not have started.
        if (HasFatalFailure()) return;
        person = *groups::me_of(*hub->core());
    }
    static Ref by_id(const Key32& id) { return Ref(Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())}); }
    // Folds success and refusal into one string, so a single comparison covers both and a mismatch
    // prints the sentence the hub really gave.
    static std::string outcome(const groups::Result<void>& r) { return r ? "done" : r.error().message(); }
    std::vector<Key32> heads(const Key32& id) { return hub->core()->heads(id); }
    // What `f` reads of the open group space, the core locked.
    auto in_space(const Key32& id, const auto& f) {
        // The named local keeps the core held until `f` has returned. The plain `auto` return type
        // hands back a value, not a reference, so a name read here outlives the lock.
        auto core = hub->core();
        return f(*velkarond::core::open_in(core->holders, id));
    }
    std::size_t held() { return hub->core()->holders.size(); }

    Key32 person{};
};

TEST_F(GroupsMaking, ANameIsTrimmedAndNeededAndAGroupMadeAloneHoldsItsMakerAsOwner) {
    const auto before = held();
    // The last blank mixes a tab, a no-break space (U+00A0) and a plain space, so trimming has to
    // know Unicode spaces and not ASCII ones alone.
    for (const char* blank : {"", "   ", "\t\u00a0 "}) {
        const auto made = groups::create(*hub, blank, {}, false);
        ASSERT_FALSE(made) << "'" << blank << "'";
        EXPECT_EQ(made.error().message(), "a group needs a name");
    }
    EXPECT_EQ(held(), before) << "nothing was made";

    const auto made = groups::create(*hub, "\u2003 Tea \n", {}, false);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->name, "Tea");
    EXPECT_EQ(held(), before + 1);
    in_space(made->id, [&](const auto& space) {
        EXPECT_EQ(group::name(space), "Tea");
        EXPECT_EQ(space.owner(), person);
        EXPECT_FALSE(group::for_call(space));
        const auto members = group::members(space);
        // A failed ASSERT leaves only this lambda, which is enough to keep the lines below from
        // indexing an empty list; the test itself goes on after in_space.
        ASSERT_EQ(members.size(), 1u) << "its maker alone";
        EXPECT_EQ(members[0].identity, person);
        // Role 3 is what the member list further down shows as "owner".
        EXPECT_EQ(members[0].role, 3u);
        EXPECT_TRUE(members[0].node);
        EXPECT_TRUE(members[0].introduce);
    });
    EXPECT_TRUE(groups::list(*hub).offers.empty()) << "offered to nobody, not even its maker";
    const auto listed = groups::members(*hub, Ref(Ref::Name{"Tea"}));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->members.size(), 1u);
    EXPECT_EQ(listed->members[0].name, "You");
    EXPECT_TRUE(listed->members[0].you);
    EXPECT_EQ(listed->members[0].role, "owner");
    EXPECT_FALSE(listed->members[0].taken_out);
}

TEST_F(GroupsMaking, SettingsThatChangeNothingWriteNothingAndStillSucceed) {
    const auto tea = groups::create(*hub, "Tea", {}, false);
    const auto call = groups::create(*hub, "Call", {}, true);
    ASSERT_TRUE(tea && call);
    EXPECT_TRUE(in_space(call->id, [](const auto& s) { return group::for_call(s); }));
    struct Case {
        const char* what;
        Key32 group;
        std::optional<std::string> name;
        std::optional<bool> introductions;
        std::optional<bool> for_call;
        bool writes;
        std::string name_after;
        bool introductions_after;
        bool for_call_after;
    };
    // The rows run in order on the same two groups, each starting from what the one before left. "
    // Tea time " is written as "Tea time", and the next row still expects that name while its own
    // empty one is ignored. The call's group shows the rule from both sides: the first `false`
    // clears its mark and writes, the second finds it cleared and writes nothing.
    const Case cases[] = {
        {"nothing", tea->id, std::nullopt, std::nullopt, std::nullopt, false, "Tea", true, false},
        {"only an empty name", tea->id, "  ", std::nullopt, std::nullopt, false, "Tea", true, false},
        {"kept when already kept", tea->id, std::nullopt, std::nullopt, false, false, "Tea", true, false},
        {"a name, trimmed", tea->id, " Tea time ", std::nullopt, std::nullopt, true, "Tea time", true, false},
        {"no introductions, and an empty name ignored", tea->id, "", false, std::nullopt, true, "Tea time", false, false},
        {"a call's group kept", call->id, std::nullopt, std::nullopt, false, true, "Call", true, false},
        {"and kept again", call->id, std::nullopt, std::nullopt, false, false, "Call", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto was = heads(c.group);
        const auto told = hub->changes.get();
        EXPECT_EQ(outcome(groups::set(*hub, by_id(c.group), c.name, c.introductions, c.for_call)), "done");
        EXPECT_EQ(heads(c.group) != was, c.writes);
        EXPECT_GT(hub->changes.get(), told) << "the client is told in either case";
        in_space(c.group, [&](const auto& s) {
            EXPECT_EQ(group::name(s), c.name_after);
            EXPECT_EQ(group::introductions(s), c.introductions_after);
            EXPECT_EQ(group::for_call(s), c.for_call_after);
        });
    }
    const auto was = heads(tea->id);
    // No group has the id Key32{7}, so a lookup would fail with a sentence about the group.
    // Getting the one about calls instead proves that `for_call` set to true is turned down first.
    EXPECT_EQ(outcome(groups::set(*hub, by_id(Key32{7}), std::nullopt, std::nullopt, true)),
              "only a new group is made for a call: make one with group-create")
        << "refused before the group is looked up";

    // Renaming needs a name, so a blank one fails here, whereas `set` above took a blank name as
    // nothing to change.
    const auto blank = groups::rename(*hub, tea->id, " ");
    EXPECT_EQ(blank.outcome, groups::Renamed::Outcome::Failed);
    ASSERT_TRUE(blank.error);
    EXPECT_EQ(blank.error->message(), "a group needs a name");
    EXPECT_EQ(heads(tea->id), was);
    const auto renamed = groups::rename(*hub, tea->id, " Brew ");
    EXPECT_EQ(renamed.outcome, groups::Renamed::Outcome::Done);
    EXPECT_EQ(in_space(tea->id, [](const auto& s) { return group::name(s); }), "Brew");
    const auto unknown = groups::rename(*hub, Key32{7}, "Brew");
    EXPECT_EQ(unknown.outcome, groups::Renamed::Outcome::Failed);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->message(), "that group is not open yet");
}

TEST_F(GroupsMaking, AMemberIsShownAsGivenAndOneWithoutANodeGetsOne) {
    const auto tea = groups::create(*hub, "Tea", {}, false);
    ASSERT_TRUE(tea);
    const Ref me_by_id = by_id(person);
    auto was = heads(tea->id);
    // The maker already has a member node, so two unset values leave nothing to write. The same
    // call on a member without a node, further down, does write.
    EXPECT_EQ(outcome(groups::set_member(*hub, by_id(tea->id), me_by_id, std::nullopt, std::nullopt)), "done");
    EXPECT_EQ(heads(tea->id), was) << "nothing to set writes nothing";
    EXPECT_EQ(outcome(groups::set_member(*hub, by_id(tea->id), me_by_id, " Ada at home ", false)), "done");
    in_space(tea->id, [&](const auto& s) {
        const auto members = group::members(s);
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, " Ada at home ") << "a shown name is kept as given";
        EXPECT_FALSE(members[0].introduce);
    });
    EXPECT_EQ(outcome(groups::set_member(*hub, by_id(tea->id), Ref(Ref::Name{"Zed"}), "Z", std::nullopt)),
              "nobody in it is called Zed");

    // Members added without a node of their own, as another device's
    // builder may leave them: naming them makes one, named as typed (an id
    // without the mark that tells it from a name).
    Key32 by_hex{}, by_bytes{};
    // Each id is one byte repeated, so its first 8 bytes are easy to read as text: 0x3c eight
    // times gives the 16 digits "3c3c3c3c3c3c3c3c".
    by_hex.fill(0x3c);
    by_bytes.fill(0xd2);
    was = heads(tea->id);
    const auto added = hub->write_and_push(tea->id, {velkarond::core::SpaceOp::add_member(by_hex, 1),
                                                     velkarond::core::SpaceOp::add_member(by_bytes, 1)});
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_NE(heads(tea->id), was);
    // Gives back a copy of the member, or nothing if the identity has none, so the result can be
    // used after the core is let go.
    const auto node_of = [&](const Key32& who) {
        return in_space(tea->id, [&](const auto& s) -> std::optional<groups::Member> {
            const auto members = group::members(s);
            const auto it = std::ranges::find(members, who, &groups::Member::identity);
            return it == members.end() ? std::nullopt : std::optional(*it);
        });
    };
    struct Case {
        const char* what;
        Key32 who;
        Ref ref;
        std::string name;
    };
    // Both rows name a member by half of an id. The first passes hex digits behind a leading NUL,
    // which must not end up in the stored name; the second passes 8 raw bytes, and the name
    // becomes their hex digits.
    const Case cases[] = {
        {"16 hex digits", by_hex, velkaron_interface::reference(std::string(1, '\0') + "3c3c3c3c3c3c3c3c"),
         "3c3c3c3c3c3c3c3c"},
        {"a short id's 8 bytes", by_bytes, Ref(Ref::Id{velkaron_interface::Bytes(8, 0xd2)}), "d2d2d2d2d2d2d2d2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Asserted before the next line looks inside the optional, which would be undefined if the
        // member were not found.
        ASSERT_TRUE(node_of(c.who));
        EXPECT_FALSE(node_of(c.who)->node) << "added without a node";
        EXPECT_EQ(outcome(groups::set_member(*hub, by_id(tea->id), c.ref, std::nullopt, std::nullopt)), "done");
        const auto m = node_of(c.who);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->node);
        EXPECT_EQ(m->name, c.name);
        // No choice about introductions was passed, so a node made this way starts with them on.
        EXPECT_TRUE(m->introduce);
    }
}

TEST_F(GroupsMaking, AMemberTakenOutIsListedLastWithTheRoleTakenOut) {
    const auto tea = groups::create(*hub, "Tea", {}, false);
    ASSERT_TRUE(tea);
    // A member node naming someone the group no longer holds, written before
    // the member added after it: the list still puts it last.
    Key32 gone{}, kept{};
    gone.fill(0x5a);
    kept.fill(0xb7);
    namespace op = velkarond::core;
    // Only a member node is written for `gone`, with no add_member beside it, so the space has a
    // name for someone who holds no role. Its introduce mark is true on purpose of the check
    // below, which expects the view to show none.
    ASSERT_TRUE(hub->write_and_push(tea->id, {group::create_member(gone, "Gone", true)}));
    ASSERT_TRUE(hub->write_and_push(tea->id, {op::SpaceOp::add_member(kept, 1), group::create_member(kept, "Kept", false)}));

    const auto listed = groups::members(*hub, by_id(tea->id));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->members.size(), 3u);
    // Points into `listed`, which stays unchanged to the end of the test, and gives null for an
    // absent id so the callers can assert on it.
    const auto with_id = [&](const Key32& who) {
        const auto it = std::ranges::find(listed->members, velkaron_interface::short_id(who), &velkaron_interface::table::Member::id);
        return it == listed->members.end() ? nullptr : &*it;
    };
    const auto* you = with_id(person);
    ASSERT_TRUE(you);
    EXPECT_EQ(you->name, "You");
    EXPECT_TRUE(you->you);
    const auto* member = with_id(kept);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->role, "member");
    EXPECT_FALSE(member->taken_out);
    EXPECT_FALSE(member->left);
    const auto& out = listed->members.back();
    EXPECT_EQ(out.id, velkaron_interface::short_id(gone)) << "the one taken out comes last";
    EXPECT_EQ(out.name, "Gone") << "named by its member node";
    EXPECT_EQ(out.shown, "Gone");
    EXPECT_EQ(out.role, "taken out");
    // Compared with a filled optional because a bare truth test on an optional also passes when it
    // holds false.
    EXPECT_EQ(out.taken_out, std::optional<bool>(true));
    EXPECT_FALSE(out.you);
    EXPECT_FALSE(out.introduce) << "the node's own mark is not shown for someone taken out";
    EXPECT_FALSE(out.left);
    EXPECT_FALSE(out.contact);
    EXPECT_FALSE(out.reaches_you);
    EXPECT_FALSE(out.reach);
    const auto counted = groups::list(*hub);
    ASSERT_EQ(counted.groups.size(), 1u);
    // The owner and Kept make 2, although the member list above has 3 rows.
    EXPECT_EQ(counted.groups[0].members, 2u) << "the one taken out is not counted";
}

}  // namespace groups_making_test
