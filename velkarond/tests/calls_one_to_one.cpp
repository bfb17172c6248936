// One-to-one calls between running hubs, driven through their control
// sockets: Cy rings Ada, whose devices B1 and B2 both ring.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>

#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/calls_people.hpp"

namespace calls_one_to_one_test {

using calls_people::table::CallAnswerArgs;
using calls_people::table::CallEndArgs;
using calls_people::until;

// Threads of a runtime held until released; shared with the tasks that
// hold them, which wake after the test has let go.
struct Held {
    std::latch release{1};
    std::atomic<int> count{0};
};
asio::awaitable<void> hold(std::shared_ptr<Held> held) {
    ++held->count;
    held->release.wait();
    co_return;
}

class CallsOneToOne : public calls_people::People {
  protected:
    // `at`'s open session with the device whose link key is `peer`.
    static velkaron_link::session::Session session_to(calls_people::Device& at, const Key32& person, const Key32& peer) {
        std::optional<velkaron_link::session::Session> out;
        until([&] {
            for (const auto& ref : at.hub()->sessions->sessions_of(person))
                if (ref && ref->link() && !ref->is_closed() && ref->link()->inner()->peer_key() == peer) out = *ref->link();
            return out.has_value();
        });
        if (!out) throw std::runtime_error("no session to that device");
        return *out;
    }
    // The key of the one-to-one calls between Cy and Ada.
    Key32 call_key() {
        for (const auto& c : cy.hub()->core()->contacts())
            if (c.identity == ada_id) return c.relationship;
        throw std::runtime_error("Cy knows no Ada");
    }
    // `d`'s slot holds this call, the session that of the call with `peer`.
    void put(calls_people::Device& d, const velkarond::calls::CallId& id, const Key32& who, velkarond::calls::State state,
             std::optional<velkaron_link::session::Session> session) {
        velkarond::calls::lock(*d.hub()->calls, [&](std::optional<velkarond::calls::Call>& slot) {
            slot = velkarond::calls::Call::make(id, who, "them", call_key(), state, std::move(session));
            slot->offered = velkarond::calls::Formats{velkarond::calls::voice(), velkarond::calls::video()};
            slot->taken = velkarond::calls::Formats{velkarond::calls::voice()};
            slot->they_take = slot->taken;
        });
    }
    // A signal over `from`'s open session with the device `peer`: a session
    // replaced meanwhile (a device dialled again) is looked up afresh.
    void signal(calls_people::Device& from, const Key32& person, const Key32& peer, std::uint64_t kind,
                const velkarond::calls::CallId& id, std::optional<std::uint64_t> note,
                std::optional<velkarond::calls::Formats> formats = std::nullopt) {
        const velkarond::calls::Signal s{kind, call_key(), id, note, {}, std::move(formats)};
        EXPECT_TRUE(until([&] {
            return dialer.handle().block_on(velkarond::calls::send(session_to(from, person, peer), s)).has_value();
        }));
    }
    // Both of Ada's devices ring Cy's call.
    void rung() {
        ASSERT_EQ(ring_ada(), "done");
        EXPECT_EQ(state(cy), "calling");
        ASSERT_TRUE(shows(b1, "ringing"));
        ASSERT_TRUE(shows(b2, "ringing"));
    }
};

TEST_F(CallsOneToOne, AnsweredOnOneDeviceEndsTheOtherAsAnsweredElsewhere) {
    rung();
    EXPECT_EQ(done(b1, CallAnswerArgs{}), "done");
    EXPECT_TRUE(shows(b1, "live"));
    EXPECT_TRUE(shows(cy, "live"));
    EXPECT_TRUE(ends(b2, "answered_elsewhere"));
    // Either side's end ends both as over.
    EXPECT_EQ(done(cy, CallEndArgs{}), "done");
    EXPECT_TRUE(ends(cy, "over"));
    EXPECT_TRUE(ends(b1, "over"));
}

TEST_F(CallsOneToOne, DeclinedOnOneDeviceEndsTheOtherAsDeclinedElsewhere) {
    rung();
    EXPECT_EQ(done(b2, CallEndArgs{}), "done");
    EXPECT_TRUE(ends(b2, "declined"));
    EXPECT_TRUE(ends(cy, "they_declined"));
    EXPECT_TRUE(ends(b1, "declined_elsewhere"));
}

TEST_F(CallsOneToOne, CancellingMissesTheCallOnEveryDevice) {
    rung();
    EXPECT_EQ(done(cy, CallEndArgs{}), "done");
    EXPECT_TRUE(ends(cy, "cancelled"));
    EXPECT_TRUE(ends(b1, "missed"));
    EXPECT_TRUE(ends(b2, "missed"));
}

TEST_F(CallsOneToOne, ABusyDeviceGivesBusyAndTheOtherMisses) {
    // B1 is on a call of its own: it rings Cy first... Cy's ring finds B1's slot taken.
    auto& calls = *b1.hub()->calls;
    velkarond::calls::lock(calls, [](std::optional<velkarond::calls::Call>& slot) {
        slot = velkarond::calls::Call::make({1}, {2}, "elsewhere", {3}, velkarond::calls::State::live, std::nullopt);
    });
    ASSERT_EQ(ring_ada(), "done");
    EXPECT_TRUE(ends(cy, "busy"));
    // Told, well before its 20 s ring time: B2 rings for no call that is over.
    EXPECT_TRUE(until([&] { return state(b2).empty() && ended(b2) == "missed"; }, 10s));
    EXPECT_EQ(state(b1), "live");
}

TEST_F(CallsOneToOne, AnUnansweredRingTimesOutOnBothSides) {
    ::setenv("VELKARON_TEST_RINGS_SECS", "1", 1);
    const auto rang = ring_ada();
    ::unsetenv("VELKARON_TEST_RINGS_SECS");
    ASSERT_EQ(rang, "done");
    EXPECT_TRUE(ends(cy, "not_answered"));
    EXPECT_TRUE(ends(b1, "missed"));
    EXPECT_TRUE(ends(b2, "missed"));
}

TEST_F(CallsOneToOne, ASecondCallWhileOnOneIsRefused) {
    rung();
    EXPECT_EQ(ring_ada(), "you are already on a call");
    EXPECT_EQ(state(cy), "calling");
}

TEST_F(CallsOneToOne, EndingWithNoCallIsDone) {
    EXPECT_EQ(done(cy, CallEndArgs{}), "done");
    EXPECT_EQ(ended(cy), "");
}

TEST_F(CallsOneToOne, CallingOutWhileRingingHereMissesTheRingAndTellsItsCaller) {
    rung();
    calls_people::table::CallStartArgs back;
    back.who = calls_people::id_ref(cy_id);
    ASSERT_EQ(done(b1, back), "done");
    // Cy's ring was given way to: missed here, unless Cy's busy answer to
    // B1's own ring already ended that one.
    const auto first = ended(b1);
    EXPECT_TRUE(first == "missed" || first == "busy") << first;
    EXPECT_TRUE(until([&] { return ended(cy) == "they_declined"; }, 3s)) << "B1 told Cy within 3 s";
    EXPECT_TRUE(ends(b2, "declined_elsewhere"));
    // B1's ring found Cy calling (busy), or rings Cy once Cy's call is over.
    EXPECT_TRUE(until([&] { return state(cy) == "ringing" || ended(b1) == "busy"; }));
}

TEST_F(CallsOneToOne, ADeviceThatReadsNothingIsRungAndReportedSuspect) {
    // B2 keeps its session and does nothing: both threads of its runtime are held.
    auto held = std::make_shared<Held>();
    for (int i = 0; i < 2; ++i) b2.hub()->runtime.spawn(hold(held));
    struct Release {
        Held& held;
        ~Release() { held.release.count_down(); }
    } let_go{*held};
    ASSERT_TRUE(until([&] { return held->count == 2; }));
    const auto b2_key = b2.link();
    // What B2 sent before its threads were held may still arrive: it counts
    // as a sign of life. The ring goes out once Cy has heard nothing for a while.
    const auto quiet = session_to(cy, ada_id, b2_key);
    ASSERT_TRUE(until([&] { return std::chrono::steady_clock::now() - quiet.last_heard() > 500ms; }));
    ASSERT_EQ(ring_ada(), "done") << "call-start answers after its liveness wait";
    EXPECT_TRUE(cy.hub()->rendezvous->is_suspect(b2_key));
    EXPECT_TRUE(shows(b1, "ringing"));
    EXPECT_EQ(state(cy), "calling");
}

// An end signal ends a call by its state and note; a live call ends only
// from the device it is live with, and a later answer from there changes
// only what the other side takes.
TEST_F(CallsOneToOne, EndsAndLaterAnswersGoByStateNoteAndDevice) {
    using velkarond::calls::State;
    namespace kinds = velkarond::calls::kinds;
    const auto cy_link = cy.hub()->keys->link->public_key().x25519();
    struct Row {
        const char* what;
        State state;
        std::optional<std::uint64_t> note;
        const char* how;
    };
    const Row rows[] = {
        {"ringing, answered elsewhere", State::ringing, 1, "answered_elsewhere"},
        {"ringing, given up", State::ringing, std::nullopt, "missed"},
        {"ringing, declined elsewhere", State::ringing, 2, "declined_elsewhere"},
        {"ringing, any other note", State::ringing, 3, "missed"},
        {"calling, busy", State::calling, 3, "busy"},
        {"calling, declined", State::calling, std::nullopt, "they_declined"},
        {"live", State::live, std::nullopt, "over"},
    };
    std::uint8_t n = 0x40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        velkarond::calls::CallId id{};
        id.fill(++n);
        // B1 rings or lives with Cy; Cy calls Ada.
        if (row.state == State::calling) {
            put(cy, id, ada_id, row.state, std::nullopt);
            signal(b1, cy_id, cy_link, kinds::end, id, row.note);
            EXPECT_TRUE(ends(cy, row.how));
        } else {
            put(b1, id, cy_id, row.state, session_to(b1, cy_id, cy_link));
            signal(cy, ada_id, b1.link(), kinds::end, id, row.note);
            EXPECT_TRUE(ends(b1, row.how));
        }
    }

    velkarond::calls::CallId id{};
    id.fill(0x60);
    put(cy, id, ada_id, State::live, session_to(cy, ada_id, b1.link()));
    signal(b2, cy_id, cy_link, kinds::end, id, std::nullopt);
    const velkarond::calls::Formats both{velkarond::calls::voice(), velkarond::calls::video()};
    signal(b2, cy_id, cy_link, kinds::answer, id, std::nullopt, both);
    signal(b1, cy_id, cy_link, kinds::answer, id, std::nullopt, both);
    const auto takes = [&] {
        return velkarond::calls::lock(*cy.hub()->calls, [](const auto& slot) {
            return slot ? slot->they_take : std::nullopt;
        });
    };
    EXPECT_TRUE(until([&] { return takes() == both; })) << "B1's later answer";
    EXPECT_EQ(state(cy), "live") << "B2's end and answer changed nothing";
    EXPECT_EQ(velkarond::calls::lock(*cy.hub()->calls, [](const auto& slot) { return slot->taken; }),
              std::optional(velkarond::calls::Formats{velkarond::calls::voice()}))
        << "what Cy takes stays";
    signal(b1, cy_id, cy_link, kinds::end, id, std::nullopt);
    EXPECT_TRUE(ends(cy, "over"));
}

// Ada's other device may send long first messages on the calls service,
// but a call signal is at most 192 bytes encoded, from whichever device.
TEST_F(CallsOneToOne, AnOwnDevicesSignalOf193BytesIsRefused) {
    namespace value = velkaron_encoding::value;
    auto made = velkarond::groups::create(*b1.hub(), "Solo", {}, false);
    ASSERT_TRUE(made) << made.error().message();
    std::optional<velkaron_link::session::Session> own;
    ASSERT_TRUE(until([&] {
        for (const auto& ref : b2.hub()->sessions->own_sessions())
            if (ref && ref->link() && !ref->is_closed() && ref->link()->inner()->peer_key() == b1.link())
                own = *ref->link();
        return own.has_value();
    }));
    const auto b2_to_b1 = *own;
    // A full ring of Solo from another person, padded to `size` bytes.
    const auto ring_of = [&](std::uint8_t n, std::size_t size) {
        velkarond::calls::CallId id{};
        id.fill(n);
        const velkarond::calls::Signal s{velkarond::calls::kinds::ring, made->id, id, {}, cy_id, {}};
        for (std::size_t pad = 0; pad < size; ++pad) {
            auto r = s.record().with(9, value::Bytes(pad, 0));
            if (value::Value(r).encoded_len() == size) return std::pair{id, value::Value(std::move(r))};
        }
        throw std::runtime_error("no padding gives that size");
    };
    const auto send_raw = [&](const value::Value& v) {
        auto stream = b2_to_b1.open_stream(velkaron_link::frame::Service::core_service(7),
                                           velkaron_link::frame::Priority::RealTime);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(dialer.handle().block_on(stream->send_message(v)));
        (void)dialer.handle().block_on(stream->shutdown());
    };
    const auto too_long = ring_of(0x71, 193);
    const auto fitting = ring_of(0x72, 192);
    const auto fitting_id = fitting.first;
    send_raw(too_long.second);
    send_raw(fitting.second);
    EXPECT_TRUE(until([&] {
        auto r = ask<calls_people::table::CallReply>(b1, calls_people::table::CallArgs{});
        return r && r->call && r->call->state == "ringing" && r->call->id == fitting_id;
    })) << "192 bytes ring";
    auto& passed = b1.hub()->calls->passed_rings;
    std::lock_guard g(passed.mutex);
    EXPECT_EQ(std::ranges::find(passed.ids, too_long.first), passed.ids.end()) << "193 bytes were refused";
}

}  // namespace calls_one_to_one_test
