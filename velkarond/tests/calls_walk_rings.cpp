// Group rings on "Walk" between three running hubs (see calls_walk.hpp),
// each hub noting every call signal it takes: a full ring passed on once
// however often it comes back, a ring answered with the call already going,
// a contact named twice rung once, a link offered again over a new session,
// and rings kept for a group that this device does not know yet.

#include <gtest/gtest.h>

#include "velkarond/calls/links.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/tests/calls_walk.hpp"

namespace calls_walk_rings_test {

using namespace std::chrono_literals;
namespace calls = velkarond::calls;
namespace table = velkaron_interface::table;
using calls::CallId;
using calls::Signal;
using calls_people::until;
using calls_walk::Heard;
using calls_walk::Person;
using velkarond::daemon::Key32;

class CallsWalkRings : public calls_walk::Walk {
  protected:
    // `from`'s open session with `to`'s device.
    static std::optional<velkaron_link::session::Session> session_with(Person& from, Person& to) {
        for (const auto& ref : from.hub().sessions->sessions_of(to.id))
            if (ref && !ref->is_closed() && ref->link()) return *ref->link();
        return std::nullopt;
    }
    static void send(Person& from, Person& to, const Signal& signal) {
        auto s = session_with(from, to);
        ASSERT_TRUE(s) << from.name << " has no session with " << to.name;
        auto sent = from.hub().runtime.block_on(calls::send(*s, signal));
        ASSERT_TRUE(sent) << sent.error().message();
    }
    static Key32 link_key(Person& p) { return p.hub().keys->link->public_key().x25519(); }
    // Signals of `kind` about `id` that came from `from`'s device.
    static std::function<bool(const Heard::One&)> of(std::uint64_t kind, const CallId& id, Person& from) {
        return [kind, id, peer = link_key(from)](const Heard::One& o) {
            return o.signal.kind == kind && o.signal.id == id && o.peer == peer;
        };
    }
    std::optional<CallId> id_on(Person& p) {
        const auto c = call(p);
        if (!c) return std::nullopt;
        CallId id;
        std::ranges::copy(c->id, id.begin());
        return id;
    }
    std::string start_walk_ringing(Person& p, const std::vector<Key32>& who) {
        table::CallStartArgs start;
        start.group = calls_people::id_ref(walk);
        start.ring.emplace();
        for (const auto& id : who) start.ring->push_back(calls_people::id_ref(id));
        return done(p, start);
    }
};

TEST_F(CallsWalkRings, AFullRingIsPassedOnOnceHoweverOftenItComesBack) {
    ASSERT_EQ(start_walk(a), "done");
    ASSERT_TRUE(shows(c, "ringing")) << "B passes A's ring on to C";
    const auto id = id_on(a);
    ASSERT_TRUE(id);
    // The same full ring reaches B again from A's device and from C's, as
    // further devices of the group would pass it back.
    const Signal again{calls::kinds::ring, walk, *id, {}, a.id, {}};
    for (int i = 0; i < 2; ++i) {
        send(a, b, again);
        send(c, b, again);
    }
    const auto rings_at_b = [&] {
        return b.heard->finished(of(calls::kinds::ring, *id, a)) + b.heard->finished(of(calls::kinds::ring, *id, c));
    };
    // A device with two sessions to B at the start may ring it over both.
    const auto all_handled = [&] {
        return b.heard->finished(of(calls::kinds::ring, *id, a)) >= 3 &&
               b.heard->finished(of(calls::kinds::ring, *id, c)) == 2;
    };
    ASSERT_TRUE(until(all_handled)) << rings_at_b() << " of the five rings handled";
    // B handled each of them only once it had passed it on: a signal B
    // sends C after them comes after any ring B passed on again.
    send(b, c, Signal{calls::kinds::answer, walk, *id, {}, {}, {}});
    ASSERT_TRUE(until([&] { return c.heard->count(of(calls::kinds::answer, *id, b)) == 1; }));
    EXPECT_EQ(c.heard->count(of(calls::kinds::ring, *id, b)), 1u);
    EXPECT_EQ(a.heard->count(of(calls::kinds::ring, *id, b)), 0u) << "nor back to the device that rang";
}

TEST_F(CallsWalkRings, ARingWhileInAnotherCallOfTheGroupIsAnsweredWithThatCall) {
    ASSERT_EQ(start_walk(a), "done");
    // B passes the ring on before it rings itself: C may ring first.
    ASSERT_TRUE(shows(c, "ringing"));
    ASSERT_TRUE(shows(b, "ringing"));
    ASSERT_EQ(done(b, table::CallAnswerArgs{}), "done");
    ASSERT_TRUE(shows(a, "live"));
    ASSERT_EQ(done(c, table::CallEndArgs{}), "done");
    ASSERT_TRUE(shows(c, ""));
    const auto first = id_on(b);
    ASSERT_TRUE(first);
    // C, who declined, starts a call of Walk of its own and rings B.
    ASSERT_EQ(start_walk(c), "done");
    const auto from_c = [&](const Heard::One& o) {
        return o.signal.kind == calls::kinds::ring && o.signal.id != *first && o.peer == link_key(c);
    };
    ASSERT_TRUE(until([&] { return b.heard->finished(from_c) >= 1; }));
    EXPECT_EQ(state(b), "live") << "nothing rings on B";
    EXPECT_EQ(id_on(b), first);
    auto reply = ask<table::CallReply>(b, table::CallArgs{});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ended) << "no call ended on B";
    // B named its call, which has people in it, and C moves over to it.
    const auto going = [&](const Heard::One& o) { return of(calls::kinds::going_already, *first, b)(o) && o.signal.note == 1; };
    EXPECT_TRUE(until([&] { return c.heard->count(going) >= 1; }));
    EXPECT_TRUE(until([&] { return state(c) == "live" && id_on(c) == first; }, 30s));
}

TEST_F(CallsWalkRings, AContactNamedTwiceIsRungOnce) {
    // B rings on for the whole test, however slowly it goes.
    b.hub().calls->timings.ring = 120s;
    ASSERT_EQ(start_walk_ringing(b, {a.id, c.id, a.id}), "done");
    ASSERT_TRUE(shows(a, "ringing"));
    ASSERT_TRUE(shows(c, "ringing"));
    const auto id = id_on(b);
    ASSERT_TRUE(id);
    const auto named = [&](Person& to) {
        return to.heard->count([&, want = of(calls::kinds::ring, *id, b)](const Heard::One& o) {
            return want(o) && o.signal.note == 1;
        });
    };
    // The rings of one start go out together: a signal B sends each of them
    // once both rang comes after any second ring.
    for (Person* p : {&a, &c}) {
        send(b, *p, Signal{calls::kinds::answer, walk, *id, {}, {}, {}});
        ASSERT_TRUE(until([&] { return p->heard->count(of(calls::kinds::answer, *id, b)) == 1; }));
    }
    EXPECT_EQ(named(a), 1u);
    EXPECT_EQ(named(c), 1u);
    // Naming A again rings A into the current call once more.
    ASSERT_EQ(start_walk_ringing(b, {a.id}), "done");
    EXPECT_TRUE(until([&] { return named(a) == 2; }));
    EXPECT_EQ(state(b), "calling");
}

TEST_F(CallsWalkRings, ALinkIsOfferedOverANewSessionAtOnce) {
    ASSERT_EQ(start_walk(a), "done");
    ASSERT_TRUE(shows(b, "ringing"));
    ASSERT_EQ(done(b, table::CallAnswerArgs{}), "done");
    ASSERT_TRUE(shows(a, "live"));
    const auto id = id_on(b);
    ASSERT_TRUE(id);
    const auto old = session_with(b, a);
    ASSERT_TRUE(old);
    const auto old_hash = old->handshake_hash();
    const auto linked_over = [&](const Key32& hash) {
        return [&, hash, want = of(calls::kinds::link, *id, b)](const Heard::One& o) {
            return want(o) && o.handshake == hash;
        };
    };
    ASSERT_TRUE(until([&] { return a.heard->count(linked_over(old_hash)) >= 1; })) << "B's answer offered a link";

    // B's device comes back over a new handshake. Both ends may dial at
    // once, and B may hold a second session with A from the start: what
    // counts is that the link leaves the old one for one that is open.
    const auto closed_at = velkarond::mesh::Clock::now();
    old->close("reconnecting");
    const auto fresh = [&]() -> std::optional<velkaron_link::session::Session> {
        auto s = session_with(b, a);
        if (s && s->handshake_hash() != old_hash) return s;
        return std::nullopt;
    };
    if (!until([&] { return fresh().has_value(); }, 10s)) {
        auto target = velkaron_link::endpoint::Target::make(*a.hub().endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            a.hub().keys->link->public_key());
        auto s = b.hub().runtime.block_on(b.hub().endpoint.connect(std::move(target)));
        ASSERT_TRUE(s) << s.error().display();
        b.hub().sessions->on_session(velkarond::daemon::link_session(std::move(*s)));
    }
    ASSERT_TRUE(until([&] { return fresh().has_value(); }));

    // Offered within the wait between two offers over one session, unless
    // A's own offer over the new session came first and the link is there.
    const auto offered_anew = [&] {
        return calls::groups(*b.hub().calls, [&](const calls::GroupTable& t) {
            if (!t.contains(*id)) return false;
            const auto& e = t.at(*id);
            const auto l = e.links.find(link_key(a));
            const bool offered = std::ranges::any_of(
                e.tried, [&](const auto& offer) { return offer.first != old_hash && offer.second >= closed_at; });
            return offered || (l != e.links.end() && l->second.session.handshake_hash() != old_hash);
        });
    };
    // When both ends dialled, one of the two new sessions is dropped, and
    // the relink may find B in no open session with A at all. That is the
    // sessions settling, not a link held back, so the relink is asked again
    // once a new session is open.
    bool offered = false;
    for (int tries = 0; tries < 5 && !offered; ++tries) {
        ASSERT_TRUE(until([&] {
            return std::ranges::any_of(velkarond::groups::member_sessions(b.hub(), walk), [&](const auto& ref) {
                return ref && !ref->is_closed() && ref->link() && ref->link()->handshake_hash() != old_hash;
            });
        }));
        b.hub().runtime.block_on(calls::relink(b.hub(), *id, walk, false));
        offered = offered_anew();
    }
    EXPECT_TRUE(offered) << "offered over the new session";
    const auto not_old = [&, want = of(calls::kinds::link, *id, b)](const Heard::One& o) {
        return want(o) && o.handshake != old_hash;
    };
    EXPECT_TRUE(until([&] { return a.heard->count(not_old) >= 1; }));
    EXPECT_TRUE(until([&] {
        return calls::groups(*b.hub().calls, [&](const calls::GroupTable& t) {
            if (!t.contains(*id)) return false;
            auto l = t.at(*id).links.find(link_key(a));
            return l != t.at(*id).links.end() && l->second.session.handshake_hash() != old_hash &&
                   !l->second.session.is_closed();
        });
    })) << "the link moved to a new session";
}

// A ring for a group this device does not hold is kept, and never rings
// while no offer of the group comes; one for a group offered since rings
// for what is left of its time, unless that time is over.
TEST_F(CallsWalkRings, KeptRingsRingOnceTheirGroupIsOfferedForTheTimeLeft) {
    auto& kept = a.hub().calls->rings;
    const auto kept_of = [&](const Key32& person) {
        std::lock_guard g(kept.kept_mutex);
        auto it = kept.kept.find(person);
        return it == kept.kept.end() ? std::optional<calls::KeptRing>() : it->second;
    };
    Key32 unknown{};
    unknown.fill(0x7e);
    CallId first;
    first.fill(0x41);
    send(b, a, Signal{calls::kinds::ring, unknown, first, {}, b.id, {}});
    ASSERT_TRUE(until([&] { return kept_of(b.id).has_value(); })) << "kept for later";
    EXPECT_EQ(kept_of(b.id)->id, first);
    EXPECT_EQ(state(a), "");

    // B makes "Run" with A; once A holds its offer, rings kept for it ring.
    const std::vector<velkarond::groups::Ref> people{ref(a.id)};
    auto made = velkarond::groups::create(b.hub(), "Run", people, false);
    ASSERT_TRUE(made) << made.error().message();
    const auto run = made->id;
    ASSERT_TRUE(until([&] { return velkarond::groups::find_among(a.hub(), ref(run), false).has_value(); }, 40s));
    // A ring time long enough that a ring rung for all of it stands out.
    a.hub().calls->timings.ring = 60s;
    const auto ring_time = a.hub().calls->timings.ring;
    const auto keep = [&](const CallId& id, velkarond::mesh::Duration ago) {
        auto s = session_with(a, b);
        ASSERT_TRUE(s);
        {
            std::lock_guard g(kept.kept_mutex);
            kept.kept.insert_or_assign(b.id, calls::KeptRing{*s, run, id, false, velkarond::mesh::Clock::now() - ago});
        }
        a.hub().bump();
    };
    CallId stale;
    stale.fill(0x42);
    keep(stale, ring_time + 1s);
    ASSERT_TRUE(until([&] { return !kept_of(b.id).has_value(); })) << "dropped";
    CallId late;
    late.fill(0x43);
    keep(late, ring_time - 15s);
    ASSERT_TRUE(until([&] { return state(a) == "ringing"; })) << "once the change is seen";
    EXPECT_EQ(id_on(a), late) << "the ring kept past its time never rang";
    EXPECT_TRUE(until([&] {
        auto r = ask<table::CallReply>(a, table::CallArgs{});
        return r && !r->call && r->ended && r->ended->how == "missed";
    }, 40s)) << "it rings for the few seconds left, not for the whole ring time";
}

}  // namespace calls_walk_rings_test
