// Following between two people's hubs: bob follows the group alice handed
// on; a device of bob's without the old group opens the successor on the
// initial state fetched from alice; a successor that no member reconciles
// in time stays unsynced and is tried again.

// g++ 12 takes the frame of the script's coroutine for a mismatched
// allocation; the frame is asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <iterator>
#include <mutex>

#include "velkarond/groups/members.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

using velkarond::following::follow;
using velkarond::following::SYNCING;

class FollowingPeople : public PeopleHubs {};

TEST_F(FollowingPeople, BobFollowsTheGroupAliceHandedOn) {
    a = start(pa);
    b = start(pb);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(connect(*a, *b));
    ASSERT_TRUE(a->write_and_push(group_id, {note_op(8)}));
    ASSERT_TRUE(within(20s, [&] { return size_of(*b, group_id) == size_of(*a, group_id); }));

    const auto done = hand_on();
    const Key32 n = done.successor;
    // The succeed entry and the kept genesis reach B by news; its ingest
    // follows, checks the cut itself and opens the successor.
    ASSERT_TRUE(within(30s, [&] { return open(*b, n); })) << [&] {
        auto core = b->core();
        const auto& h = core->holders.at(group_id);
        return h.notes.verdict.value_or("no verdict") + ", " + std::to_string(h.foreign.size()) + " kept";
    }();
    EXPECT_EQ(b->core()->current(group_id), n);
    EXPECT_FALSE(initial_state(*a, n).empty());
    EXPECT_EQ(initial_state(*b, n), initial_state(*a, n));
    EXPECT_FALSE(b->core()->holders.at(n).notes.unchecked);
    // Reconciled with alice, the only other member in touch.
    EXPECT_TRUE(within(30s, [&] { return synced(*b, n); }));

    // Bob writes in the successor, and alice takes it in.
    ASSERT_TRUE(b->write_and_push(n, {note_op(8, 2)}));
    EXPECT_TRUE(within(20s, [&] { return size_of(*a, n) == size_of(*b, n) && size_of(*a, n) >= 2; }))
        << size_of(*a, n) << " " << size_of(*b, n);
}

class FollowingWithoutPredecessor : public PeopleHubs {
  protected:
    void SetUp() override {
        second = true;
        b2_holds_group = false;
        PeopleHubs::SetUp();
    }
};

TEST_F(FollowingWithoutPredecessor, FetchesTheInitialStateFromAliceAndOpensOnIt) {
    // Waits as they are: the catch-up every 180 s cannot be what brings
    // the successor up to date on B2 here.
    a = start(pa);
    ASSERT_TRUE(a);
    a->sync->timing.divide = 1;
    ASSERT_TRUE(a->write_and_push(group_id, {note_op(8)}));
    const auto done = hand_on();
    const Key32 n = done.successor;
    // Alice writes on in the successor before bob's device hears of it.
    ASSERT_TRUE(a->write_and_push(n, {note_op(8, 3)}));

    ASSERT_TRUE(place(pb2, n, done.new_entries));
    b2 = start(pb2);
    ASSERT_TRUE(b2);
    b2->sync->timing.divide = 1;
    std::optional<velkaron_encoding::value::Record> wanted;
    {
        auto core = b2->core();
        ASSERT_FALSE(core->holders.contains(group_id));
        auto list = core->initial_wanted();
        ASSERT_EQ(list.size(), 1u);
        ASSERT_EQ(list[0].first, n);
        wanted = list[0].second;
    }
    // Nobody in touch: the one attempt, through own devices, fails.
    EXPECT_FALSE(velkarond::following::fetch_blob(b2, *wanted));
    follow(b2);
    EXPECT_TRUE(within(10s, [&] { return !velkarond::following::FETCHING().contains(n) && !SYNCING().contains(n); }));
    EXPECT_FALSE(open(*b2, n));
    // A persona's run starts nothing.
    b2->config()->this_run.persona = true;
    follow(b2);
    EXPECT_FALSE(velkarond::following::FETCHING().contains(n));
    EXPECT_FALSE(SYNCING().contains(n));
    b2->config()->this_run.persona = false;

    // With alice in touch the blob comes from her.
    ASSERT_TRUE(connect(*b2, *a));
    auto fetched = velkarond::following::fetch_blob(b2, *wanted);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(std::string(fetched->begin(), fetched->end()), initial_state(*a, n));

    // The next follow (or one that taking in news ran already) fetches it
    // and opens the successor on it, unchecked.
    follow(b2);
    ASSERT_TRUE(within(30s, [&] { return open(*b2, n); }));
    EXPECT_EQ(initial_state(*b2, n), initial_state(*a, n));
    {
        auto core = b2->core();
        EXPECT_TRUE(core->holders.at(n).notes.unchecked);
        EXPECT_FALSE(core->awaits_initial(n));
        EXPECT_EQ(velkaron_space::group::name(*core->holders.at(n).space), "Climbers");
        EXPECT_TRUE(core->holders.at(n).space->role_of(bob->log.id()));
    }
    // Once open it is reconciled with alice and has what she wrote since.
    EXPECT_TRUE(within(30s, [&] { return synced(*b2, n) && size_of(*b2, n) == size_of(*a, n); }))
        << size_of(*b2, n) << " of " << size_of(*a, n);
}

// A silenced hub takes every sync stream and never answers, noting the
// label each was opened for.
class FollowingSilentMember : public PeopleHubs {
  protected:
    void silence(Daemon& hub) {
        hub.net->sync = std::make_shared<ScriptedSync>(hub.net->sync, [this](velkaron_link::session::Stream s)
                                                                          -> asio::awaitable<void> {
            auto first = co_await s.recv_message_max(1 << 26);
            if (!first || !*first) co_return;
            if (auto m = velkarond::net::from_value(**first)) {
                std::lock_guard g(seen_mutex);
                seen.push_back(m->label);
            }
            for (;;) {
                auto more = co_await s.recv_message_max(1 << 26);
                if (!more || !*more) co_return;
            }
        });
    }
    // Alice and bob started, and the group handed on with nobody in touch.
    velkarond::core::Succeeded handed_on_alone() {
        a = start(pa);
        b = start(pb);
        if (!a || !b) {
            ADD_FAILURE() << "a hub did not start";
            std::abort();
        }
        return hand_on();
    }
    std::size_t opened_for(const Key32& label) {
        std::lock_guard g(seen_mutex);
        return static_cast<std::size_t>(std::ranges::count(seen, label));
    }

    std::mutex seen_mutex;
    std::vector<Key32> seen;
};

TEST_F(FollowingSilentMember, ASuccessorNobodyReconcilesInTimeStaysUnsyncedAndIsTriedAgain) {
    a = start(pa);
    b = start(pb);
    ASSERT_TRUE(a && b);
    silence(*a);
    ASSERT_TRUE(connect(*a, *b));
    const auto done = hand_on();
    const Key32 n = done.successor;
    // The entries arrive at B as its ingest would take them in.
    ASSERT_TRUE(b->core()->ingest_space(group_id, done.old_entries));
    follow(b);
    ASSERT_TRUE(open(*b, n));
    // The new space and the unsynced successor each try alice once; each
    // try ends at the shortened limit of 20 s.
    ASSERT_TRUE(within(20s, [&] { return opened_for(n) >= 2 && !SYNCING().contains(n); })) << opened_for(n);
    EXPECT_FALSE(synced(*b, n));
    EXPECT_TRUE(open(*b, n));

    // The next follow tries again.
    const auto before = opened_for(n);
    follow(b);
    ASSERT_TRUE(within(20s, [&] { return opened_for(n) > before && !SYNCING().contains(n); }));
    EXPECT_FALSE(synced(*b, n));
}

TEST_F(FollowingSilentMember, WithNobodyInTouchTheNextFollowSyncs) {
    const auto done = handed_on_alone();
    const Key32 n = done.successor;
    ASSERT_TRUE(b->core()->ingest_space(group_id, done.old_entries));
    follow(b);
    ASSERT_TRUE(open(*b, n));
    // No member session: the try ends at once, unsynced.
    ASSERT_TRUE(within(10s, [&] { return !SYNCING().contains(n); }));
    EXPECT_FALSE(synced(*b, n));

    ASSERT_TRUE(connect(*a, *b));
    follow(b);
    EXPECT_TRUE(within(30s, [&] { return synced(*b, n); }));
}

// The successor's genesis kept in the old group's log is an entry that
// group does not take: arriving after its succeed entry, alone (a peer that
// passes on only what its space took sends the succeed entry without it),
// it is what following waited for.
TEST_F(FollowingSilentMember, AGenesisThatArrivesAfterItsSucceedEntryIsFollowed) {
    const auto done = handed_on_alone();
    const Key32 n = done.successor;
    Bytes genesis;
    {
        auto core = a->core();
        auto sealed = core->holders.at(n).space->sealed(n);
        ASSERT_TRUE(sealed);
        genesis = sealed->encode();
    }
    std::vector<Bytes> rest;
    std::ranges::copy_if(done.old_entries, std::back_inserter(rest), [&](const Bytes& e) { return e != genesis; });
    ASSERT_EQ(rest.size() + 1, done.old_entries.size());
    // The succeed entry was taken before, and what its following started
    // has ended.
    ASSERT_TRUE(b->core()->ingest_space(group_id, rest));
    ASSERT_FALSE(open(*b, n));

    auto taken = b->sessions->ingest(group_id, std::span(&genesis, 1), {});
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->taken, 0u);
    EXPECT_TRUE(open(*b, n)) << b->core()->holders.at(group_id).notes.verdict.value_or("no verdict");
    EXPECT_EQ(b->core()->current(group_id), n);
}

class FollowingOwnAndContact : public FollowingSilentMember {
  protected:
    void SetUp() override {
        second = true;
        PeopleHubs::SetUp();
    }
};

TEST_F(FollowingOwnAndContact, ASilentOwnDeviceDoesNotStopTheContactAfterIt) {
    a = start(pa);
    b = start(pb);
    b2 = start(pb2);
    ASSERT_TRUE(a && b && b2);
    silence(*b);
    ASSERT_TRUE(connect(*b2, *b));
    ASSERT_TRUE(connect(*b2, *a));
    const auto sessions = velkarond::groups::member_sessions(*b2, group_id);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]->peer_key(), peer_key(*b));
    // The own device comes first and times out; alice's session then
    // reconciles the group.
    EXPECT_TRUE(runtime.handle().block_on(velkarond::following::reconcile_with_peers(b2, group_id)));
    EXPECT_GE(opened_for(group_id), 1u);
}

}  // namespace
