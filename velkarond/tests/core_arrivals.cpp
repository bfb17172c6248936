// Settling what this identity was told of newcomers once it named its
// reach in a space, the kept yes and when it is dropped, and a rotation
// that is due but not this identity's to write.

#include <gtest/gtest.h>

#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/state_files.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

namespace relationship = velkaron_space::relationship;
using velkaron_space::space::NewMember;

// Reaches made with different `host` bytes differ, so a test can name one and then change it.
relationship::Reach reach_at(std::uint8_t host) {
    relationship::Reach r;
    r.endpoints = {velkaron_encoding::value::Record().with(1, 2u).with(2, "192.0.2.1").with(3, 7000u)};
    r.host.fill(host);
    r.token.fill(1);
    return r;
}

class CoreArrivals : public CoreWorld {
  protected:
    CoreArrivals() {
        // The second device has to be in the log before install() stores it; a test below has that
        // device sign the naming of the reach.
        me.add_second();
        install(me);
        for (const Person* p : {&x, &y, &z, &friend_}) store_other(*p);
    }

    // Adds `who` to the space and returns the sealed entry, whose id is the key under which the
    // arrival is kept. It aborts on failure because the ASSERT macros need a function that returns
    // nothing.
    SealedEntry add(Written& w, const Person& who) {
        std::array added{NewMember{who.id(), 1, who.created.identity_key.public_key()}};
        auto sealed = w.made.space.add_members(me.log(), me.device.signing, added, {}, 2);
        if (!sealed) std::abort();
        w.entries.push_back(*sealed);
        set_states(w);
        return *sealed;
    }
    // Gives the space the current identity states of everyone in these tests, whether a member or
    // not, so callers need not track who has joined.
    void set_states(Written& w) {
        w.made.space.set_identities(
            std::vector{me.log().state(), x.log().state(), y.log().state(), z.log().state(), friend_.log().state()});
    }
    // `device` chooses which of this identity's devices signs, and so whether the naming counts as
    // made here.
    SealedEntry name_reach(Written& w, const DeviceKeys& device, std::uint8_t host = 1) {
        const std::array reach{reach_at(host)};
        return write(w, me, {relationship::set_reach(me.id(), reach)}, 2, &device);
    }
    // An account space of mine that lists `friend_` as a contact.
    void account_with_friend() {
        Written account = space(me, 1);
        write(account, me, {velkaron_space::account::create_contact(friend_.id(), "friend", core::Id{5}, false, false)});
        store(account);
    }
    // Arrivals are keyed by the entry that added someone, not by the person, so each addition is
    // settled by itself.
    static std::string key_of(const Written& w, const SealedEntry& s) { return hex(entry_id(w, s)); }
    core::Holder& held(core::Core& c, const Written& w) { return c.holders.at(w.id()); }

    Person me, x, y, z, friend_;
};

TEST_F(CoreArrivals, NewcomersAfterTheNamingAreDueUnlessContactsOrGone) {
    account_with_friend();
    Written w = space(me, 4);
    // The order of these entries is the test: y comes before the naming and so is taken as told.
    // Of the three added after it, friend_ is a contact and z leaves again, which leaves x as the
    // one due.
    const SealedEntry before = add(w, y);
    name_reach(w, me.device);
    const SealedEntry stranger = add(w, x);
    const SealedEntry known = add(w, friend_);
    const SealedEntry gone = add(w, z);
    write(w, z, {SpaceOp::leave()}, 3, &z.device);
    store(w);

    core::Core c = loaded(me);
    const core::Arrivals& a = held(c, w).arrivals;
    // Maps the adding entry to the newcomer's id. Each of the four additions is in exactly one of
    // `due` and `told`.
    EXPECT_EQ(a.due, (std::map<std::string, std::string>{{key_of(w, stranger), hex(x.id())}}));
    EXPECT_EQ(a.told, (std::set<std::string>{key_of(w, before), key_of(w, known), key_of(w, gone)}));
    // What was settled is also on disk, so a later load does not start over and take a newcomer
    // already told for a new one.
    auto file = ops.content(held(c, w).arrivals_path);
    ASSERT_TRUE(file);
    EXPECT_EQ(core::read_arrivals(*file), a);

    // Once the reach is cleared, nothing is due any more.
    ASSERT_FALSE(c.write(w.id(), {relationship::set_reach(me.id(), {})}).error);
    EXPECT_TRUE(held(c, w).arrivals.due.empty());
}

TEST_F(CoreArrivals, AKeptYesCountsOnlyWhereThisDeviceNamedTheReach) {
    struct Case {
        const char* what;
        bool kept;
        bool by_this_device;
        bool due;
    };
    for (const Case k : {Case{"kept yes, named here", true, true, true}, Case{"no kept yes", false, true, false},
                         Case{"named by another device", true, false, false}}) {
        SCOPED_TRACE(k.what);
        Written w = space(me, 4);
        store(w);
        core::Core c = loaded(me);
        // The yes is kept before either entry arrives, so the core has it at hand when the naming
        // comes in.
        if (k.kept) {
            c.keep_yes(w.id());
            ASSERT_TRUE(held(c, w).kept_yes);
        }
        // An addition before the naming, that arrives before it: without a
        // reach named, nobody is told of it yet.
        const SealedEntry added = add(w, x);
        const SealedEntry named = name_reach(w, k.by_this_device ? me.device : me.second);
        // One entry per call, so the core settles the addition while no reach is named, and then
        // again when the naming arrives. In a single batch it would not pass through that state.
        for (const SealedEntry* e : {&added, &named}) {
            auto taken = c.ingest_space(w.id(), std::vector<Bytes>{e->encode()});
            ASSERT_TRUE(taken) << taken.error().message();
        }
        const std::string key = key_of(w, added);
        EXPECT_EQ(held(c, w).arrivals.due.contains(key), k.due);
        // An arrival that is not due is marked as told, so it does not come up again at the next
        // settling.
        EXPECT_EQ(held(c, w).arrivals.told.contains(key), !k.due);
        // The naming changed what this identity set: the kept yes is gone.
        EXPECT_FALSE(held(c, w).kept_yes);
    }
}

TEST_F(CoreArrivals, AKeptYesIsDroppedWhenTheReachChangesOrThisIdentityLeaves) {
    struct Case {
        const char* what;
        core::Ops ops;
    };
    // Host 2 differs from the host 1 that name_reach() uses by default, so writing this really
    // changes the reach.
    const std::array reach{reach_at(2)};
    for (const Case& k : {Case{"the reach changed", {relationship::set_reach(me.id(), reach)}},
                          Case{"left", relationship::leave_ops(me.id())}}) {
        SCOPED_TRACE(k.what);
        Written w = space(me, 4);
        name_reach(w, me.device);
        store(w);
        core::Core c = loaded(me);
        c.keep_yes(w.id());
        // The yes lives both in memory and in a file, and dropping it must remove both: a file
        // left behind could bring it back at the next load.
        ASSERT_TRUE(ops.exists(held(c, w).kept_yes_path));
        // Settling with nothing changed keeps it.
        c.settle(w.id());
        ASSERT_TRUE(held(c, w).kept_yes);
        ASSERT_FALSE(c.write(w.id(), k.ops).error);
        EXPECT_FALSE(held(c, w).kept_yes);
        EXPECT_FALSE(ops.exists(held(c, w).kept_yes_path));
    }
}

TEST_F(CoreArrivals, ARotationDueInASpaceNotAcceptedHereIsNotWritten) {
    // x started the space and added me; I never wrote in it.
    std::array recipients{x.created.identity_key.public_key(), me.created.identity_key.public_key()};
    auto made = Space::create_with(NodeKind::uint(4), x.log(), x.device.signing, recipients,
                                   {SpaceOp::add_member(x.id(), 3), SpaceOp::add_member(me.id(), 1)}, 1);
    ASSERT_TRUE(made);
    Written w{std::move(*made), {}};
    w.entries.push_back(w.made.genesis);
    set_states(w);
    // y joins and leaves again, which makes a rotation due. Both entries are signed by others, so
    // this identity still has written nothing here.
    write(w, x, {SpaceOp::add_member(y.id(), 1)}, 2, &x.device);
    write(w, y, {SpaceOp::leave()}, 3, &y.device);
    store(w);

    core::Core c = loaded(me);
    ASSERT_TRUE(held(c, w).space);
    EXPECT_FALSE(held(c, w).space->accepted_by(me.id()));
    EXPECT_TRUE(held(c, w).rotation_due_flag) << "someone left since the epoch began";
    const auto stored = held(c, w).ids.size();
    // The number of stored entries before the call; the same number afterwards shows that nothing
    // was written.
    auto rotated = c.rotate_if_due(w.id());
    ASSERT_TRUE(rotated) << rotated.error().message();
    // Not being the one to write is a success with the value false, not an error. The flag stays
    // set, so the rotation still counts as due.
    EXPECT_FALSE(*rotated);
    EXPECT_EQ(held(c, w).ids.size(), stored);
    EXPECT_TRUE(held(c, w).rotation_due_flag);
}

}  // namespace
