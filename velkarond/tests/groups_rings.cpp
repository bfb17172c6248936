// What a ring for a group is taken as, between three running hubs on
// 127.0.0.1: a group offered by a contact rings as offered until that
// contact is refused or its record carries the identity its person moved to
// after a recovery, declining the group ends its ring, and a ring from a
// member who has left a shared group is for no group.

#include "velkarond/tests/calls_walk.hpp"

namespace groups_rings_test {

using namespace std::chrono_literals;
namespace groups = velkarond::groups;
namespace account = velkaron_space::account;
using calls_walk::Key32;
using calls_walk::until;
using velkarond::core::SpaceOp;

// Adds to the shared walk fixture a way to alter A's record of B, so that what A takes B's rings
// for can be checked against each state of that record.
class GroupsRings : public calls_walk::Walk {
  protected:
    // Writes one op to the contact record A keeps for B.
    void change_bob_on_a(const std::function<SpaceOp(const velkaron_space::entry::NodeId&)>& op) {
        Key32 account_id{};
        // Stays empty when no record carries B's identity; the assertion below then stops before
        // it is dereferenced.
        std::optional<velkaron_space::entry::NodeId> node;
        {
            // The core is held for this block alone: the account id and the node are copied out,
            // and the write below goes through the hub with the core free again.
            auto core = a.hub().core();
            account_id = *core->account_id();
            for (const auto& r : core->contacts()) {
                if (r.identity == b.id) node = r.node;
            }
        }
        ASSERT_TRUE(node) << "A keeps a record for B";
        auto wrote = a.hub().write_and_push(account_id, {op(*node)});
        ASSERT_TRUE(wrote) << wrote.error().message();
    }
};

TEST_F(GroupsRings, AnOfferedGroupRingsOnlyFromAUsableContact) {
    const std::vector<groups::Ref> with_a{ref(a.id)};
    auto made = groups::create(b.hub(), "Picnic", with_a, false);
    ASSERT_TRUE(made) << made.error().message();
    const Key32 picnic = made->id;
    // The offer has to travel from B's hub to A's, so its arrival is waited for; the cases below
    // start from a ring that A takes as offered.
    ASSERT_TRUE(until([&] { return groups::offered_ring(a.hub(), picnic, b.id) == "Picnic"; }, 40s));
    const Key32 not_held{9};
    struct Case {
        const char* what;
        std::function<SpaceOp(const velkaron_space::entry::NodeId&)> op;
        bool usable;
    };
    Key32 moved_to{};
    moved_to.fill(0x4d);
    // The cases run in order on the one record: field 8 goes to 1, then back to 0, so the last
    // case starts from a usable contact and its answer comes from field 13 alone.
    const Case cases[] = {
        {"refused", [](const auto& n) { return account::set_field(n, 8, 1); }, false},
        {"no longer refused", [](const auto& n) { return account::set_field(n, 8, 0); }, true},
        {"moved to another identity after a recovery",
         [&](const auto& n) { return SpaceOp::set(n, 13, velkaron_encoding::value::Value(moved_to)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        change_bob_on_a(c.op);
        // A fatal assertion inside the helper returns from the helper only, so the test has to
        // stop itself here.
        if (HasFatalFailure()) return;
        EXPECT_EQ(groups::offered_ring(a.hub(), picnic, b.id), c.usable ? std::optional<std::string>("Picnic") : std::nullopt);
        EXPECT_EQ(groups::may_be_offered(a.hub(), picnic, b.id), c.usable);
        EXPECT_EQ(groups::may_be_offered(a.hub(), not_held, b.id), c.usable) << "a group not held yet";
        EXPECT_EQ(groups::shared_group(a.hub(), walk, b.id), "Walk") << "a joined group asks no contact record";
    }
}

TEST_F(GroupsRings, DecliningAnOfferedGroupEndsItsRingHere) {
    const std::vector<groups::Ref> with_a{ref(a.id)};
    auto made = groups::create(b.hub(), "Picnic", with_a, false);
    ASSERT_TRUE(made) << made.error().message();
    const Key32 picnic = made->id;
    ASSERT_TRUE(until([&] { return groups::offered_ring(a.hub(), picnic, b.id) == "Picnic"; }, 40s));
    velkaron_interface::table::CallStartArgs start;
    start.group = calls_people::id_ref(picnic);
    ASSERT_EQ(done(b, start), "done");
    // The ring must be seen on A first: without it, the empty state after the decline would hold
    // even if nothing had been ended.
    ASSERT_TRUE(shows(a, "ringing")) << "Bob's ring for Picnic, offered to Alice";
    ASSERT_TRUE(groups::decline(a.hub(), ref(picnic)));
    EXPECT_TRUE(shows(a, ""));
    const auto shown = ask<velkaron_interface::table::CallReply>(a, velkaron_interface::table::CallArgs{});
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->ended);
    EXPECT_EQ(shown->ended->how, "declined");
    EXPECT_FALSE(groups::offered_ring(a.hub(), picnic, b.id)) << "a declined group rings no more";
    EXPECT_FALSE(groups::may_be_offered(a.hub(), picnic, b.id));
}

TEST_F(GroupsRings, ARingFromAMemberWhoLeftIsForNoGroup) {
    // The starting point: A finds Walk for Carol while she is a member, so the empty answer waited
    // for below marks a change.
    EXPECT_EQ(groups::shared_group(a.hub(), walk, c.id), "Walk");
    // Gives the names in the order of the member list, or nothing when the list cannot be read; in
    // the wait below a failed read has size 0, not 3, and is simply tried again.
    const auto names = [&] {
        std::vector<std::string> out;
        if (auto listed = groups::members(a.hub(), ref(walk))) {
            for (const auto& m : listed->members) out.push_back(m.name);
        }
        return out;
    };
    ASSERT_TRUE(until([&] { return names().size() == 3; }, 30s));
    const auto before = names();
    auto left = groups::leave(c.hub(), ref(walk), {}, false);
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_TRUE(until([&] { return !groups::shared_group(a.hub(), walk, c.id); }, 30s))
        << "A sees Carol leave";
    EXPECT_EQ(groups::shared_group(a.hub(), walk, b.id), "Walk");
    // In the member list Carol stays in her place, marked as left.
    const auto listed = groups::members(a.hub(), ref(walk));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(names(), before);
    for (const auto& m : listed->members) {
        // Leaving and being taken out are separate marks: Carol went by herself, so she has the
        // first, and the second stays false for everyone here.
        EXPECT_EQ(m.left, m.name == "Carol") << m.name;
        EXPECT_FALSE(m.taken_out);
    }
}

}  // namespace groups_rings_test
