// Rings that reach a hub with an identity and a group of its own ("Tea"),
// driven by the calls operations themselves, over sessions of an in-process
// link pair: the ring rate, a group ring kept while a one-to-one call with
// its caller ends, remembered and named rings, the ringing group call still
// standing, starting a group call with or without someone to join, and the
// notes of a one-to-one call's picture channel.

#include <gtest/gtest.h>

#include "link/tests/session_pair.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/group_start.hpp"
#include "velkarond/calls/live.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace calls_ring_edges_test {

using namespace std::chrono_literals;
namespace calls = velkarond::calls;
namespace mesh = velkarond::mesh;
using calls::Call;
using calls::CallId;
using calls::State;

CallId call_id(std::uint8_t b) {
    CallId id;
    id.fill(b);
    return id;
}

// The link pair stands up fully before each test, and the tests hand its near end, net.a(), to the
// operations as the session a ring came over. They then read results from the hub's call slot and
// its last-ended record.
class CallsRingEdges : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the lines below would go on with a hub that may not have started.
        if (HasFatalFailure()) return;
        net.start();
        ASSERT_TRUE(net.established());
        auto made = velkarond::groups::create(*hub, "Tea", {}, false);
        ASSERT_TRUE(made) << made.error().message();
        tea = made->id;
        // The caller in these tests carries the id of the hub's own identity log, while `other`
        // keys are made by filling bytes, so the two differ.
        person = hub->core()->identity->log.id();
    }
    calls::Service& service() { return *hub->calls; }
    // The current call's id and state, none with no call.
    std::optional<std::pair<CallId, State>> current() {
        // The pair is copied out while the lock is held, so callers never keep a reference into
        // the slot. The return type is spelled out because the two returns have different types.
        return calls::lock(service(), [](const std::optional<Call>& slot) -> std::optional<std::pair<CallId, State>> {
            if (!slot) return std::nullopt;
            return std::pair{slot->id, slot->state};
        });
    }
    // An empty string means that no call has ended yet on this service, which lets a test tell
    // "nothing ended" from any ending word.
    std::string how_ended() {
        auto e = calls::last_ended(service(), [](const auto& e) { return e; });
        return e ? e->how : std::string();
    }
    // A live one-to-one call with the person who rings.
    void on_a_call_with_them(const CallId& id) {
        // Writes the slot directly and replaces whatever was there, so no signal goes over the
        // link and no ending is recorded for a call it overwrites.
        calls::lock(service(), [&](std::optional<Call>& slot) {
            slot = Call::make(id, person, "Ann", Key32{}, State::live, std::nullopt);
        });
    }
    // True means the ring was taken on, which covers a ring kept for later as well as one that
    // rings at once.
    bool ring_tea(const CallId& id, mesh::Duration ring_time) {
        return calls::ring_here(*hub, net.a(), id, tea, "Tea", person, ring_time);
    }

    velkaron_link::testing::Net net;
    Key32 tea{};
    Key32 person{};
};

TEST_F(CallsRingEdges, FiveRingsInTheWindowPassTheSixthWaitsForTheFirstToAge) {
    // The window is shortened so that the first ring can age out while the last check polls.
    service().timings.rate_window = 1s;
    Key32 other{};
    other.fill(0x44);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(calls::may_ring(*hub, person)) << "ring " << i + 1;
    EXPECT_FALSE(calls::may_ring(*hub, person)) << "the sixth within the window";
    // Asking again right after a refusal shows that the refusal changed nothing. If refused rings
    // counted, the polling below could keep filling the window by itself.
    EXPECT_FALSE(calls::may_ring(*hub, person)) << "a refused ring is not counted, nor let through";
    // The count is kept per person: this key passes at the very moment when the other one is
    // refused.
    EXPECT_TRUE(calls::may_ring(*hub, other)) << "another person rings apart";
    EXPECT_TRUE(within(10s, [&] { return calls::may_ring(*hub, person); })) << "once the first is old";
}

TEST_F(CallsRingEdges, AGroupRingFromTheOneToOneCallersWaitsForThatCallToEnd) {
    struct Row {
        const char* what;
        bool gives_up;
        bool second;
    };
    // Each row starts on a live call, takes a group ring from the same person, and ends the live
    // call. Only the row where the caller gives up leaves nothing to ring afterwards.
    for (const Row row : {Row{"rings for the rest of its time", false, false},
                          Row{"the caller gave up first", true, false},
                          Row{"two in a row: only the later rings", false, true}}) {
        SCOPED_TRACE(row.what);
        const auto talk = call_id(1);
        const auto ring = call_id(2);
        const auto later = call_id(3);
        on_a_call_with_them(talk);
        ASSERT_TRUE(ring_tea(ring, 3s)) << "kept to ring";
        if (row.second) ASSERT_TRUE(ring_tea(later, 3s));
        // The slot holds one call, so the kept ring has to live outside it, in rings.waiting,
        // until the live call is gone.
        EXPECT_EQ(current()->first, talk) << "no busy answer, no ring yet";
        if (row.gives_up) {
            // A ring is withdrawn by its group key and its own id together; the one-to-one call
            // stays in the slot.
            calls::caller_gave_up(*hub, net.a(), person, tea, ring);
            // The kept ring is guarded by its own mutex, apart from the lock on the call slot. The
            // guard ends with this block, so it is not held when forget runs below.
            std::lock_guard g(service().rings.waiting_mutex);
            EXPECT_FALSE(service().rings.waiting) << "the kept ring is gone, so nothing rings later";
        }
        // Ending the live call is what lets the kept ring through. The result is polled for, since
        // the ring need not be in the slot when forget returns.
        calls::forget(*hub, talk, calls::End::over);
        if (!row.gives_up) {
            // A second ring takes the place of the first one kept, so with both 2 and 3 offered,
            // only 3 turns up as ringing.
            const auto rung = row.second ? later : ring;
            EXPECT_TRUE(within(10s, [&] { return current() == std::pair{rung, State::ringing}; }));
            // What was left of the ring time runs out.
            EXPECT_TRUE(within(10s, [&] { return !current() && how_ended() == "missed"; }));
        }
        // The rows reuse the same ids and one hub, so the slot is emptied by hand before the next
        // row. This records no ending.
        calls::lock(service(), [](std::optional<Call>& slot) { slot.reset(); });
    }
}

TEST_F(CallsRingEdges, ARememberedRingRingsOnlyWhenNamedAndAKnownCallerIsFilledIn) {
    const auto id = call_id(5);
    // The id goes into the recent list before any ring arrives, so the first offer below already
    // counts as a repeat.
    calls::remember(service().seen_calls, id);
    calls::offered_ring_here(*hub, net.a(), person, tea, id, false, "Tea", 5s);
    EXPECT_FALSE(current()) << "a full ring seen before does not ring";
    // Same id, group and time as before; only the flag differs, so it alone decides whether a
    // remembered id may ring.
    calls::offered_ring_here(*hub, net.a(), person, tea, id, true, "Tea", 5s);
    ASSERT_TRUE(current()) << "a named one does";
    EXPECT_EQ(current()->second, State::ringing);

    // A group call ringing with no caller takes the first one told.
    calls::lock(service(), [](std::optional<Call>& slot) { slot->caller.reset(); });
    Key32 other{};
    other.fill(0x45);
    calls::caller_known(*hub, id, person);
    // The order matters: the first key fills the empty caller, and the second must not replace it.
    calls::caller_known(*hub, id, other);
    EXPECT_EQ(calls::lock(service(), [](const std::optional<Call>& slot) { return slot->caller; }),
              std::optional(person));
}

TEST_F(CallsRingEdges, AJoinedGroupsRingOrACallNotRingingStandsAsItIs) {
    // The ten seconds outlast the checks, so an expiring ring cannot be mistaken for one that was
    // taken down.
    ASSERT_TRUE(calls::ring_now(*hub, net.a(), call_id(6), tea, "Tea", person, 10s));
    calls::offered_ring_still(*hub);
    EXPECT_EQ(current(), (std::pair{call_id(6), State::ringing})) << "the group is joined here";
    calls::lock(service(), [](std::optional<Call>& slot) { slot->state = State::live; });
    calls::offered_ring_still(*hub);
    EXPECT_EQ(current(), (std::pair{call_id(6), State::live}));
    // Reading no ending word shows that neither call above ended the ring, even for a moment.
    EXPECT_EQ(how_ended(), "");
}

TEST_F(CallsRingEdges, StartingAGroupCallJoinsOneSomeoneIsOnOrNeedsSomeoneToRing) {
    // The group is referred to by the raw bytes of its key, not by its name.
    const velkarond::groups::Ref ref(velkarond::groups::Ref::Id{velkaron_interface::Bytes(tea.begin(), tea.end())});
    auto started = runtime.handle().block_on(calls::start_group(hub, ref, std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "nobody in Tea can be reached right now");
    // A refused start must leave the slot empty, or the next start would be turned away as already
    // on a call.
    EXPECT_FALSE(current());

    // A call this device carries, someone heard on it, and one nobody is on.
    const auto carried = call_id(7);
    const auto empty = call_id(8);
    mesh::Id someone{};
    someone.fill(0x66);
    calls::groups(service(), [&](calls::GroupTable& t) {
        // Made without a voice of its own, so a set tree.own further down can only come from
        // joining.
        auto g = calls::new_group(tea, std::nullopt, false);
        // Hearing someone just now is the one difference between the two entries, and it decides
        // which call is joined.
        g.tree.heard[someone] = mesh::Clock::now();
        t.insert_or_assign(carried, std::move(g));
        t.insert_or_assign(empty, calls::new_group(tea, std::nullopt, false));
    });
    started = runtime.handle().block_on(calls::start_group(hub, ref, std::nullopt));
    ASSERT_TRUE(started) << started.error().message();
    // The slot takes over the id of the call already running; a fresh id would split the group
    // into two calls.
    EXPECT_EQ(current(), (std::pair{carried, State::live})) << "joined at once under its id, no ring";
    calls::groups(service(), [&](calls::GroupTable& t) {
        EXPECT_TRUE(t.contains(carried) && t.at(carried).tree.own) << "taking part in it now";
        EXPECT_FALSE(t.contains(empty)) << "the other call of the group was left";
    });
    // The call joined just above still fills the slot, so the same request now fails for a
    // different reason than the first time.
    started = runtime.handle().block_on(calls::start_group(hub, ref, std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "you are already on a call");
}

TEST_F(CallsRingEdges, TheOtherSidesCameraLapsesAfterTwelveSecondsOfSilence) {
    const auto id = call_id(9);
    struct Row {
        mesh::Duration ago;
        bool still_on;
    };
    // The limit lies between the rows: 13 s of silence is past it and clears the camera, 5 s is
    // not. The second row leaves seven seconds to spare, so a slow run does not tip it over.
    for (const Row row : {Row{13s, false}, Row{5s, true}}) {
        calls::lock(service(), [&](std::optional<Call>& slot) {
            slot = Call::make(id, person, "Ann", Key32{}, State::live, std::nullopt);
            slot->their_camera = mesh::Clock::now() - row.ago;
        });
        calls::their_camera_lapsed(*hub, id);
        EXPECT_EQ(calls::lock(service(), [](const auto& slot) { return slot->their_camera.has_value(); }),
                  row.still_on);
    }
}

TEST(CallsPictureNotes, OnlyWellFormedNotesAreViewportsOrCameras) {
    using B = std::vector<std::uint8_t>;
    struct Row {
        const char* what;
        B bytes;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> viewport;
        std::optional<bool> camera;
    };
    // The first byte picks the kind. A viewport is exactly five bytes, with width and height as
    // two bytes each, high byte first: 1, 0 gives 1 * 256 + 0 = 256, and 0, 200 gives 200. A
    // camera note is exactly two bytes.
    const Row rows[] = {
        {"a viewport", {1, 1, 0, 0, 200}, std::pair<std::uint16_t, std::uint16_t>{256, 200}, {}},
        {"a zero width is no viewport", {1, 0, 0, 0, 5}, {}, {}},
        {"a zero height is no viewport", {1, 0, 5, 0, 0}, {}, {}},
        {"six bytes are no viewport", {1, 0, 5, 0, 5, 0}, {}, {}},
        {"camera on", {3, 1}, {}, true},
        {"camera off", {3, 0}, {}, false},
        {"a camera note holds 0 or 1", {3, 2}, {}, {}},
        {"three bytes are no camera note", {3, 1, 0}, {}, {}},
        {"a picture part", {2, 1, 9, 9, 9}, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Both readers see every row, so a note of one kind is also shown to be refused by the
        // reader of the other.
        const auto v = calls::viewport_note(r.bytes);
        EXPECT_EQ(v ? std::optional(std::pair{v->width, v->height}) : std::nullopt, r.viewport);
        const auto c = calls::camera_note(r.bytes);
        EXPECT_EQ(c ? std::optional(c->on) : std::nullopt, r.camera);
    }
}

}  // namespace calls_ring_edges_test
