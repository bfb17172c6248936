// The rendezvous state: in-use.json read and written, the timings of
// use_contact and knows, the in-use period, trails and nearby tries, on a
// clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "encoding/text.hpp"
#include "velkarond/rendezvous/in_use_file.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/peer_session_double.hpp"
#include "velkarond/tests/sessions_fakes.hpp"

namespace {

namespace rdv = velkarond::rendezvous;
using velkarond::Env;

// Builds both the files the tests write by hand and the text a save must equal, so a change in how
// text::hex spells an id shows up in the save test.
std::string hex_of(const Key32& k) { return velkaron_encoding::text::hex(k); }

class RendezvousState : public ::testing::Test {
  protected:
    // Each call reads in-use.json again into a new state on the same clock, so a second load in
    // one test stands for a restart. The default environment sets no variable, which gives a
    // period of 600 s.
    std::shared_ptr<rdv::Rendezvous> load(const Env& env = Env::with({})) {
        return rdv::Rendezvous::load(dir / "in-use.json", clock, env);
    }
    void write(const std::string& text) { write_file(dir / "in-use.json", text); }
    std::string file() { return read_file(dir / "in-use.json"); }
    bool saved() { return fs::exists(dir / "in-use.json"); }
    std::uint64_t unix() { return rdv::unix_secs(clock.wall()); }

    TempDir dir;
    FakeClock clock;
};

TEST_F(RendezvousState, LoadKeepsMarksInsideThePeriod) {
    // The fake wall clock starts an hour after 1970.
    const std::uint64_t now = unix();
    // One file mixes good and bad entries, so a bad one must cost only itself. The marks are 700 s
    // old, 100 s old, current, 5 s ahead and negative, and "zz" is no id. With the clock starting
    // at 3600, now - 700 is 2900, so the unsigned subtraction does not wrap. The replace swaps two
    // characters for two, keeping that id at 64 digits.
    write("{\"in_use\":{\"" + hex_of(key(1)) + "\":" + std::to_string(now - 700) + ",\"" + hex_of(key(2)) +
          "\":" + std::to_string(now - 100) + ",\"" + std::string(64, 'A').replace(0, 2, "0B") +
          "\":" + std::to_string(now) + ",\"" + hex_of(key(4)) + "\":" + std::to_string(now + 5) + ",\"" +
          hex_of(key(5)) + "\":-3,\"zz\":1},\"known\":[\"" + hex_of(key(6)) + "\",\"abc\",7],\"other\":1}");
    auto state = load();
    EXPECT_FALSE(state->in_use(key(1)));  // 700 s old
    ASSERT_TRUE(state->in_use(key(2)));
    // 600 s of period less the 100 s already gone.
    EXPECT_EQ(state->in_use_left(key(2)), 500s);
    // Upper-case hex reads.
    Key32 upper{};
    upper.fill(0xaa);
    upper[0] = 0x0b;
    EXPECT_TRUE(state->in_use(upper));
    EXPECT_FALSE(state->in_use(key(4)));  // dated in the future
    EXPECT_FALSE(state->in_use(key(5)));
    // A known id that is already known is no news: nothing is saved.
    state->knows(std::vector<Key32>{key(6)});
    // The empty set also proves that key(6) was read from "known" despite "abc" and 7 beside it:
    // an id not yet known would have been queued for dialling.
    EXPECT_TRUE(state->take_dial_now().empty());
}

TEST_F(RendezvousState, FilesThatDoNotReadLoadEmptyAndAreNotRewritten) {
    // Covers an object without the keys, text that is no JSON, JSON of the wrong shape at the top
    // and inside, and an empty file. Loading must leave the bytes as they were, whatever it could
    // not read.
    for (const std::string text : {"{}", "not json", "[1]", "{\"in_use\":[],\"known\":[]}", ""}) {
        write(text);
        auto state = load();
        EXPECT_TRUE(state->used_at().empty()) << text;
        EXPECT_EQ(file(), text) << text;
    }
}

TEST_F(RendezvousState, SaveWritesCompactJsonThatLoadsBack) {
    auto state = load();
    state->knows(std::vector<Key32>{key(1), key(2)});
    // The clock stands still between knows and this line, so unix() gives the very second that was
    // saved.
    const std::string want = "{\"in_use\":{\"" + hex_of(key(1)) + "\":" + std::to_string(unix()) + ",\"" +
                             hex_of(key(2)) + "\":" + std::to_string(unix()) + "},\"known\":[\"" + hex_of(key(1)) +
                             "\",\"" + hex_of(key(2)) + "\"]}";
    EXPECT_EQ(file(), want);
    // Masking with perms::all leaves the nine read, write and execute bits, so the comparison
    // demands access for the owner alone.
    EXPECT_EQ((fs::status(dir / "in-use.json").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    // One second past the period for the first two marks. The save comes from knows itself,
    // because key(3) is new.
    clock.advance(601s);
    state->knows(std::vector<Key32>{key(3)});
    // Expired marks are left out; "known" keeps everyone.
    const auto parsed = rdv::InUseFile::parse(file());
    ASSERT_EQ(parsed.in_use.size(), 1u);
    EXPECT_EQ(parsed.in_use[0].first, key(3));
    EXPECT_EQ(parsed.known, (std::vector<Key32>{key(1), key(2), key(3)}));

    auto again = load();
    EXPECT_TRUE(again->in_use(key(3)));
    EXPECT_FALSE(again->in_use(key(1)));
}

TEST_F(RendezvousState, UseContactSavesOnceAMinuteAndDialsAfterThirtySeconds) {
    auto state = load();
    state->use_contact(key(1));
    EXPECT_TRUE(saved());
    // Taking the set also empties it, so the later checks see only what was queued since.
    EXPECT_EQ(state->take_dial_now(), std::set<Key32>{key(1)});
    EXPECT_TRUE(state->dial_wake.try_take());
    const std::string first = file();

    // 10 s later: no save, no dial, and the period restarts.
    clock.advance(10s);
    state->use_contact(key(1));
    // The file still holds the first second although the mark in memory has moved on, so the saved
    // mark may lag behind the one in_use_left reads.
    EXPECT_EQ(file(), first);
    EXPECT_TRUE(state->take_dial_now().empty());
    EXPECT_FALSE(state->dial_wake.try_take());
    EXPECT_EQ(state->in_use_left(key(1)), 600s);

    // 31 s after that: dialled again, still not saved.
    clock.advance(31s);
    state->use_contact(key(1));
    EXPECT_EQ(file(), first);
    EXPECT_EQ(state->take_dial_now(), std::set<Key32>{key(1)});

    // 61 s after the saved second: saved with the new second.
    clock.advance(20s);
    // Contacts fall at 0, 10, 41 and 61 s. The last came only 20 s after the one before it, so the
    // minute must run from the last saved mark and not from the last use.
    state->use_contact(key(1));
    const auto parsed = rdv::InUseFile::parse(file());
    ASSERT_EQ(parsed.in_use.size(), 1u);
    EXPECT_EQ(parsed.in_use[0].second, unix());
}

TEST_F(RendezvousState, KnowsMarksNewContactsInUseAndWakesTheDialLoopOnce) {
    auto state = load();
    // key(2) is given twice and two contacts are new, yet the whole call leaves a single wake; the
    // set carries who is to be dialled.
    state->knows(std::vector<Key32>{key(2), key(1), key(2)});
    EXPECT_TRUE(state->in_use(key(1)));
    EXPECT_TRUE(state->in_use(key(2)));
    EXPECT_EQ(state->take_dial_now(), (std::set<Key32>{key(1), key(2)}));
    EXPECT_TRUE(state->dial_wake.try_take());
    EXPECT_FALSE(state->dial_wake.try_take());

    // With the file gone, a save would show by bringing it back, even if it wrote the same text.
    fs::remove(dir / "in-use.json");
    state->knows(std::vector<Key32>{key(1), key(2)});
    EXPECT_FALSE(saved());
    EXPECT_TRUE(state->take_dial_now().empty());

    // The period ends by ageing.
    clock.advance(599s);
    EXPECT_TRUE(state->in_use(key(1)));
    // The end is exclusive: at 599 s the contact is in use, at exactly 600 s it is not, and the
    // time left is then nullopt, not zero.
    clock.advance(1s);
    EXPECT_FALSE(state->in_use(key(1)));
    EXPECT_EQ(state->in_use_left(key(1)), std::nullopt);
    // Ageing is judged when a mark is read. The old marks stay in used_at, so its size does not
    // tell how many contacts are in use.
    EXPECT_EQ(state->used_at().size(), 2u);
}

// Contacts learnt and saved on several threads at once: every save is
// written, and the file holds every contact. Saves at once shared one
// temporary file, so one renamed a file another had truncated or was still
// writing, and the other's rename failed.
TEST_F(RendezvousState, SavesFromSeveralThreadsAtOnceAllWrite) {
    auto state = load();
    constexpr int threads = 8, each = 24;
    std::atomic<int> failed{0};
    std::vector<std::thread> saving;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may go by
        // reference since the threads are joined before those locals end.
        saving.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                Key32 id{};
                // The thread number and the round make 8 * 24 = 192 different ids, so a contact
                // lost by one save overwriting another would lower the counts below.
                id[0] = static_cast<std::uint8_t>(t + 1);
                id[1] = static_cast<std::uint8_t>(i + 1);
                state->knows(std::vector<Key32>{id});
                // knows has already saved the new id but gives the test no result, so save is
                // called again for its answer. That doubles the saves that compete.
                if (!state->save()) ++failed;
            }
        });
    }
    for (auto& t : saving) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(fs::exists(dir / "in-use.tmp"));
    const auto saved = rdv::InUseFile::parse(file());
    EXPECT_EQ(saved.known.size(), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(saved.in_use.size(), static_cast<std::size_t>(threads * each));
}

TEST_F(RendezvousState, TheInUsePeriodFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t secs;
    };
    // The value must be a whole unsigned 64-bit number, with a leading plus allowed. A minus, a
    // unit, a space, a lone plus or a number one past the largest falls back to 600, while "0" is
    // taken as given.
    const std::vector<Case> cases{
        {std::nullopt, 600}, {"30", 30},   {"+30", 30},  {"-30", 600},
        {"30s", 600},        {"", 600},    {"+", 600},   {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 600},     {" 30", 600}, {"0", 0},
    };
    for (const auto& c : cases) {
        const Env env = c.value ? Env::with({{"VELKARON_TEST_IN_USE_SECS", *c.value}}) : Env::with({});
        EXPECT_EQ(rdv::in_use_secs(env), c.secs) << c.value.value_or("unset");
    }
    // A period too long for a duration still works.
    auto state = load(Env::with({{"VELKARON_TEST_IN_USE_SECS", "18446744073709551615"}}));
    state->use_contact(key(1));
    clock.advance(1000h);
    EXPECT_TRUE(state->in_use(key(1)));
    EXPECT_TRUE(state->in_use_left(key(1)).has_value());

    auto short_period = load(Env::with({{"VELKARON_TEST_IN_USE_SECS", "+30"}}));
    short_period->use_contact(key(2));
    clock.advance(30s);
    EXPECT_FALSE(short_period->in_use(key(2)));
}

TEST_F(RendezvousState, TrailsKeepTheirBounds) {
    auto state = load();
    const Key32 k = key(9);
    EXPECT_EQ(state->trail(k).look_count, 0u);
    state->look_begins(k, "looking");
    const auto since = state->trail(k).since;
    ASSERT_TRUE(since);
    // The look's own "looking" takes the first of 40 places, so steps 0 to 38 fit and 39 to 44 are
    // dropped. Steps keep the oldest entries, whereas events and nearby tries below keep the
    // newest.
    for (int i = 0; i < 45; ++i) state->step(k, rdv::mark::failed, "step " + std::to_string(i));
    auto trail = state->trail(k);
    ASSERT_EQ(trail.steps.size(), 40u);
    EXPECT_EQ(trail.steps[0].text, "looking");
    EXPECT_EQ(trail.steps[0].mark, rdv::mark::note);
    EXPECT_EQ(trail.steps[39].text, "step 38");

    clock.advance(5s);
    // A new look replaces the steps and raises the count, but since stays at the first look. Only
    // a successful event clears since and the count; a failed one leaves them.
    state->look_begins(k, "again");
    trail = state->trail(k);
    EXPECT_EQ(trail.steps.size(), 1u);
    EXPECT_EQ(trail.since, since);
    EXPECT_EQ(trail.look_count, 2u);

    state->event(k, false, "closed");
    EXPECT_EQ(state->trail(k).since, since);
    EXPECT_EQ(state->trail(k).events.back().mark, rdv::mark::failed);
    state->event(k, true, "opened");
    trail = state->trail(k);
    EXPECT_FALSE(trail.since);
    EXPECT_EQ(trail.look_count, 0u);
    for (int i = 0; i < 25; ++i) {
        state->event(k, true, "e" + std::to_string(i));
        state->nearby_step(k, rdv::mark::note, "n" + std::to_string(i));
    }
    trail = state->trail(k);
    // "closed", "opened" and e0 to e24 make 27 events; the oldest seven go, leaving e5 to e24.
    ASSERT_EQ(trail.events.size(), 20u);
    EXPECT_EQ(trail.events.front().text, "e5");
    ASSERT_EQ(trail.nearby.size(), 20u);
    EXPECT_EQ(trail.nearby.back().text, "n24");
}

TEST_F(RendezvousState, NearbyTriesAreSpacedAndCounted) {
    auto state = load();
    const Key32 p = key(3);
    EXPECT_TRUE(state->may_try_nearby(p, 0, "10.0.0.2:7171", false));
    clock.advance(9s);
    // A refused try uses no slot: .3 and .4 still pass after it, making three with the first.
    EXPECT_FALSE(state->may_try_nearby(p, 0, "10.0.0.2:7171", false));
    EXPECT_TRUE(state->may_try_nearby(p, 0, "10.0.0.3:7171", false));
    EXPECT_TRUE(state->may_try_nearby(p, 0, "10.0.0.4:7171", false));
    // The fourth within a minute, by the same medium.
    EXPECT_FALSE(state->may_try_nearby(p, 0, "10.0.0.5:7171", false));
    // Another medium, another person, or a place that worked before.
    EXPECT_TRUE(state->may_try_nearby(p, 1, "bluetooth 01:02:03:04:05:06", false));
    EXPECT_TRUE(state->may_try_nearby(key(4), 0, "10.0.0.5:7171", false));
    EXPECT_TRUE(state->may_try_nearby(p, 0, "10.0.0.6:7171", true));
    // A free place still waits its ten seconds.
    EXPECT_FALSE(state->may_try_nearby(p, 0, "10.0.0.6:7171", true));
    clock.advance(10s);
    EXPECT_TRUE(state->may_try_nearby(p, 0, "10.0.0.2:7171", true));
    // A minute after the first try, one slot is free again.
    clock.advance(41s);
    // The clock is now at 60 s, so the try at 0 s no longer counts and those of .3 and .4 at 9 s
    // do. The tries flagged true, at 9 and 19 s, took no slots, or this one would be refused.
    EXPECT_TRUE(state->may_try_nearby(p, 0, "10.0.0.7:7171", false));
    EXPECT_FALSE(state->may_try_nearby(p, 0, "10.0.0.8:7171", false));
}

TEST_F(RendezvousState, LooksSuspectsAndHeldHostSessions) {
    auto state = load();
    {
        // The returned handle is the claim on the look: while it lives a second look_for gets
        // nothing, and leaving the block ends the look.
        auto look = state->look_for(key(1));
        ASSERT_TRUE(look);
        EXPECT_FALSE(state->look_for(key(1)));
        EXPECT_TRUE(state->looked(key(1)).second);
        EXPECT_FALSE(state->looked(key(1)).first);
    }
    EXPECT_FALSE(state->looked(key(1)).second);
    (*state->looks.lock())[key(1)] = clock.mono();
    clock.advance(3s);
    EXPECT_EQ(state->looked(key(1)).first, 3s);

    state->suspect(key(2));
    EXPECT_TRUE(state->is_suspect(key(2)));
    state->opened(key(2));
    EXPECT_FALSE(state->is_suspect(key(2)));

    auto host = std::make_shared<velkarond::tests::BareSession>(key(7));
    EXPECT_FALSE(state->holds(key(5)));
    (*state->host_sessions.lock())[{key(5), key(6)}] = rdv::HostSession{host, key(6), nullptr};
    // The entry is keyed by a pair, and holds finds it by the first id alone.
    EXPECT_TRUE(state->holds(key(5)));
    // The state shares this session object, so closing it here is enough: the entry stays in the
    // map but no longer counts as held.
    host->close("done");
    EXPECT_FALSE(state->holds(key(5)));
}

TEST(RendezvousWords, PluralsAndPlaces) {
    EXPECT_EQ(rdv::plural(1, "device"), "1 device");
    EXPECT_EQ(rdv::plural(0, "device"), "0 devices");
    EXPECT_EQ(rdv::plural(2, "device"), "2 devices");
    const rdv::Near lan{velkarond::daemon::SocketAddr::v4(192, 168, 1, 9, 7171)};
    EXPECT_EQ(lan.key(), "192.168.1.9:7171");
    EXPECT_EQ(lan.said(), "on the local network at 192.168.1.9:7171");
    // The medium number and the key text have the same form as the arguments may_try_nearby takes
    // above, 0 for the local network and 1 for Bluetooth.
    EXPECT_EQ(lan.medium(), 0);
    const rdv::Near radio{velkaron_contact::ble::BleAddr(1, {0xc1, 2, 3, 4, 5, 6})};
    EXPECT_EQ(radio.key(), "bluetooth C1:02:03:04:05:06");
    EXPECT_EQ(radio.said(), "over Bluetooth, at C1:02:03:04:05:06");
    EXPECT_EQ(radio.medium(), 1);
}

}  // namespace
