// The keep task over scripted sessions: a main hub with an identity and a
// recorded hand-over, its recovery helper running, and the sessions of
// either hub played by a script. Who is tried, when again, who is dropped
// without a try, one task for one helper, letting the helper go, and the
// start on the recorded port; and `hand_over` itself with no objects and
// with two devices of which one never answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "encoding/text.hpp"
#include "velkarond/recovering/hand_over.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/give_line_double.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/one_identity.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace {

namespace recovering_keeping {

using namespace std::chrono_literals;
namespace recovering = velkarond::recovering;
namespace helper = velkarond::helper;
using give_double::Device;
using give_double::Seen;
using recovering::Key32;
using velkarond::daemon::Daemon;
using velkarond::daemon::SessionRef;
using velkaron_encoding::text::hex;

// Gives a key of 32 equal bytes, so different numbers make different personas, spaces and persons.
// Its hex form is one pair repeated: `filled(0x31)` stands in a record as "3131...".
Key32 filled(std::uint8_t n) {
    Key32 k{};
    k.fill(n);
    return k;
}

// Who is in session with whom, and what each session's device does.
struct Script {
    // Guards the three maps below. The keep task calls into the script from the runtime while the
    // test thread adds sessions and reads counts. The counters in `seen` are read without it.
    std::mutex mutex;
    // Keyed by hub as well as person, so a person in session with the main hub is not found when
    // the helper's hub is asked for the same key.
    std::map<std::pair<const Daemon*, Key32>, std::vector<SessionRef>> sessions;
    // Keyed by the bare session pointer. That stays valid because `sessions` holds a reference to
    // the same session and no entry is ever taken out.
    std::map<const velkarond::daemon::PeerSession*, std::shared_ptr<Device>> devices;
    std::map<Key32, int> asked;  // sessions asked for, by person
    // One object for every line the script makes, so its counts are totals over all devices, not
    // figures for one of them.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    SessionRef add(const Daemon& hub, const Key32& person, std::shared_ptr<Device> device) {
        // Each session is built from the same value, so what tells two sessions of one person
        // apart is their address, which is the key into `devices`.
        auto session = std::make_shared<velkarond::tests::BareSession>(filled(0x70));
        std::lock_guard held(mutex);
        sessions[{&hub, person}].push_back(session);
        devices[session.get()] = std::move(device);
        return session;
    }
    // Gives 0 for a person who was never asked for, since the lookup creates the entry. Requests
    // from both hubs add to the same number.
    int asked_for(const Key32& person) {
        std::lock_guard held(mutex);
        return asked[person];
    }
    // Builds the two functions that take the place of real sessions: the first finds a person's
    // sessions, the second makes the line to one session's device. Both capture `self` by value,
    // so the script outlives the fixture's own pointer for as long as a running task can still
    // call them.
    recovering::Reach reach(const std::shared_ptr<Script>& self) {
        return {
            [self](Daemon& hub, const Key32& person) {
                std::lock_guard held(self->mutex);
                // Counted before the lookup, so a request for a person without a session counts
                // too. The tests use this number to see that rounds go by even when no line is
                // made.
                ++self->asked[person];
                const auto found = self->sessions.find({&hub, person});
                return found == self->sessions.end() ? std::vector<SessionRef>{} : found->second;
            },
            [self](Daemon&, const SessionRef& session) -> std::unique_ptr<recovering::GiveLine> {
                std::shared_ptr<Device> device;
                {
                    // The lock covers the lookup alone. The device is copied out as a shared
                    // pointer, and the line is then made without the mutex held.
                    std::lock_guard held(self->mutex);
                    device = self->devices[session.get()];
                }
                return std::make_unique<give_double::ScriptedLine>(device, self->seen);
            },
        };
    }
};

// `hand_over` as work for `Helper::on`.
asio::awaitable<std::expected<bool, velkarond::Error>> handed(std::shared_ptr<Daemon> there, Key32 persona,
                                                              Key32 space) {
    // The arguments are taken by value so that they live in the coroutine's frame. The lambdas
    // that call this return before the work has run, and references to their locals would dangle.
    co_return co_await recovering::hand_over(std::move(there), persona, space);
}

std::shared_ptr<Device> unreachable() {
    auto d = std::make_shared<Device>();
    d->unreachable = true;
    return d;
}

// Each test gets a fresh directory, a main hub and a running helper. The usual course is to add
// sessions to the script, write a record with `record`, start the task with `keep`, and then watch
// the file, the log and the script's counts until they show the expected state.
class RecoveringKeep : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)one_identity::device_keys(paths);
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        auto installed = velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "Ada");
        ASSERT_TRUE(installed) << installed.error().message();
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        auto running = on_main(helper::start(hub, std::nullopt));
        ASSERT_TRUE(running) << running.error().message();
        kept_helper = *running;
        const auto account = kept_helper->hub->core()->account_id();
        ASSERT_TRUE(account);
        // The helper hub's own account is the space named in the guardians' entries. The last test
        // also hands it over, because it holds objects.
        space = *account;
        // Set before a test can start the task, so that the sessions it finds are the scripted
        // ones.
        recovering::set_reach(script->reach(script));
    }
    // Also runs when `SetUp` stopped at a failed assertion, hence the check for a hub. `stop_all`
    // is a coroutine that needs the runtime, so the runtime is shut down last, after the fixture
    // has let go of its helper and its hub.
    void TearDown() override {
        recovering::set_reach({});
        kept_helper.reset();
        if (hub) {
            hub->stop();
            on_main(helper::stop_all(hub));
            hub->endpoint.close();
        }
        hub.reset();
        runtime.shutdown(2000ms);
    }

    template <class T>
    T on_main(asio::awaitable<T> a) {
        // Blocks the calling thread until the coroutine is done, so it is meant for the test
        // thread and not for code already running on the runtime.
        return runtime.handle().block_on(std::move(a));
    }

    recovering::NotHeard guardian(const Key32& persona, std::optional<Key32> person = std::nullopt) const {
        return {hex(persona), hex(space), person ? std::optional(hex(*person)) : std::nullopt};
    }
    // Starts from an empty record on each call, so nothing of an earlier one is carried over. The
    // identity and root are just two distinct keys.
    void record(std::vector<recovering::NotHeard> guardians, std::optional<std::uint16_t> port = std::nullopt) {
        recovering::Recovered r;
        r.finished_ms = 1;
        r.handing = recovering::Handing{hex(filled(0x11)), hex(filled(0x22)), port, std::move(guardians)};
        recovering::save_recovered(paths, r);
    }
    // Reads the file anew each time, so it shows what the task has written so far. Nothing comes
    // back both when there is no record and when the record has no hand-over.
    std::optional<recovering::Handing> handing() {
        const auto r = recovering::load_recovered(paths);
        return r ? r->handing : std::nullopt;
    }
    std::shared_ptr<helper::Helper> in_slot() {
        // The slot is copied under the hub's lock. The copy is a reference of its own and keeps
        // the helper alive while the caller holds it.
        auto held = velkarond::daemon::lock(hub->helper_mutex);
        return hub->recovery_helper;
    }
    std::uint16_t helper_port() const { return kept_helper->hub->endpoint.udp_addr()->port; }
    // Raises the main hub's counter until `done`, so the rounds come at once.
    bool rounds_until(std::chrono::seconds limit, const std::function<bool()>& done) {
        return within(limit, [&] {
            // Bump first, then a short pause, then the check: the task gets time for a round
            // before `done` looks at the result.
            hub->bump();
            std::this_thread::sleep_for(5ms);
            return done();
        });
    }

    // Members are built in this order and destroyed in reverse. `paths` needs `dir`, and the hub
    // and helper must be gone before the runtime and the directory.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "keep-test"};
    std::shared_ptr<Daemon> hub;
    std::shared_ptr<helper::Helper> kept_helper;
    Key32 space{};
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(RecoveringKeep, AFailedPersonaIsNotTriedAgainWithinThirtySeconds) {
    velkarond_test::LogCapture lines({"velkarond::recovering"}, spdlog::level::debug, 256, true);
    const Key32 persona = filled(0x31);
    script->add(*kept_helper->hub, persona, unreachable());
    record({guardian(persona)});
    recovering::keep(hub);
    ASSERT_TRUE(within(20s, [&] { return script->seen->lines.load() == 1; }));
    EXPECT_TRUE(within(10s, [&] {
        return !lines.containing("a guardian's device did not take the recovery's end: the session is closed").empty();
    }));

    // Rounds come at every change, and the persona is passed over in each.
    const int before = script->asked_for(persona);
    // Five more requests for the persona prove that rounds really ran. Without that, a line count
    // still at 1 could just mean that the task was idle.
    ASSERT_TRUE(rounds_until(20s, [&] { return script->asked_for(persona) >= before + 5; }));
    EXPECT_EQ(script->seen->lines.load(), 1);
    ASSERT_TRUE(handing());
    EXPECT_EQ(handing()->guardians.size(), 1u) << "not taken: still waited for";

    // Once the wait has passed it is tried again.
    hub->sync->timing.divide = 300;
    EXPECT_TRUE(rounds_until(20s, [&] { return script->seen->lines.load() >= 2; }));
}

TEST_F(RecoveringKeep, KeepTwiceLeavesOneTaskAndRecordsThePortAgain) {
    velkarond_test::LogCapture lines({"velkarond::recovering"}, spdlog::level::info, 256, true);
    script->add(*kept_helper->hub, filled(0x31), unreachable());
    // Port 1 is not the helper's port, so the change to the real one shows that the task wrote it.
    // The unreachable guardian stays in the record and gives the task a reason to go on.
    record({guardian(filled(0x31))}, 1);
    const std::string kept_line = "the recovery helper is kept for the guardians who have not heard of this device";
    recovering::keep(hub);
    ASSERT_TRUE(within(20s, [&] { return !lines.containing(kept_line).empty(); }));
    EXPECT_TRUE(within(10s, [&] { return handing() && handing()->port == helper_port(); }));

    // A wrong port is put back so that the second `keep` has something visible to correct.
    ASSERT_TRUE(recovering::update_recovered(paths, recovering::change::SetPort{7}));
    recovering::keep(hub);
    EXPECT_TRUE(within(10s, [&] { return handing() && handing()->port == helper_port(); }));
    const int rounds = script->asked_for(filled(0x31));
    // Three further rounds give a second task, if there were one, time to log its own line before
    // the lines are counted.
    ASSERT_TRUE(rounds_until(20s, [&] { return script->asked_for(filled(0x31)) >= rounds + 3; }));
    EXPECT_EQ(lines.containing(kept_line).size(), 1u);
    EXPECT_TRUE(kept_helper->once_done.load());
}

TEST_F(RecoveringKeep, GuardiansInTouchOrUnreadableAreDroppedWithoutATry) {
    const Key32 odd = filled(0x41), in_touch = filled(0x42), waited = filled(0x43), person = filled(0x52);
    // The guardian person's own devices are in session with the main hub.
    script->add(*hub, person, unreachable());
    // This guardian could be reached from the helper, so a count of 0 below means it was dropped
    // before any try and not that a session was lacking.
    script->add(*kept_helper->hub, in_touch, unreachable());
    script->add(*kept_helper->hub, waited, unreachable());
    auto unreadable = guardian(odd);
    // Three hex digits cannot make a key, so the entry names no space that could be handed over.
    unreadable.space = "abc";
    record({unreadable, guardian(in_touch, person), guardian(waited)});
    recovering::keep(hub);
    ASSERT_TRUE(within(20s, [&] {
        const auto h = handing();
        return h && h->guardians.size() == 1 && h->guardians.front().persona == hex(waited);
    }));
    EXPECT_EQ(script->asked_for(in_touch), 0) << "no try for a guardian in touch";
    EXPECT_EQ(script->asked_for(odd), 0);
    EXPECT_TRUE(within(10s, [&] { return script->seen->lines.load() == 1; })) << "the one waited for is tried";
}

TEST_F(RecoveringKeep, NobodyWaitedForLetsTheHelperGoUnlessARecoveryIsUnderWay) {
    velkarond_test::LogCapture lines({"velkarond::recovering"}, spdlog::level::debug, 256, true);
    for (const bool under_way : {true, false}) {
        SCOPED_TRACE(under_way ? "a recovery under way" : "none under way");
        if (under_way) std::ofstream(paths.recovering()) << R"({"words":"some words"})";
        record({guardian(filled(0x31))});
        // The flag may still be set from the pass before. Clearing it makes the wait below depend
        // on the task started here.
        kept_helper->once_done = false;
        recovering::keep(hub);
        ASSERT_TRUE(within(20s, [&] { return kept_helper->once_done.load(); }));
        // Nobody but the task holds the helper, so its directory can go.
        std::weak_ptr<helper::Helper> running = kept_helper;
        if (!under_way) kept_helper.reset();
        // This empties the list but leaves the hand-over itself in the record. That `handing()`
        // then turns empty is the task's own doing.
        ASSERT_TRUE(recovering::update_recovered(paths, recovering::change::DropGuardians{{filled(0x31)}}));
        ASSERT_TRUE(rounds_until(20s, [&] { return !handing(); }));
        if (under_way) {
            // The record's hand-over goes, the helper stays for the recovery.
            ASSERT_TRUE(within(20s, [&] { return !lines.containing("the recovery helper stays for it").empty(); }));
            EXPECT_EQ(in_slot(), kept_helper);
            EXPECT_TRUE(fs::exists(paths.recovery_helper()));
            fs::remove(paths.recovering());
            continue;
        }
        EXPECT_TRUE(within(20s, [&] { return !in_slot() && !fs::exists(paths.recovery_helper()); }));
        EXPECT_TRUE(within(20s, [&] { return running.expired(); }));
    }
}

TEST_F(RecoveringKeep, AtStartUpTheHelperComesBackOnItsRecordedPort) {
    const auto port = helper_port();
    record({guardian(filled(0x31))}, port);
    // The fixture's reference goes first, then the helper is stopped. The empty slot checked next
    // shows that whatever `resume` puts there is a new helper.
    kept_helper.reset();
    on_main(helper::stop(hub));
    ASSERT_FALSE(in_slot());
    recovering::resume(hub);
    ASSERT_TRUE(within(20s, [&] {
        auto running = in_slot();
        return running && running->once_done.load();
    }));
    // Must come before the port is compared, because `helper_port` reads it from `kept_helper`.
    kept_helper = in_slot();
    EXPECT_EQ(helper_port(), port);
    EXPECT_TRUE(fs::exists(paths.recovery_helper()));
}

TEST_F(RecoveringKeep, AHandOverWithoutObjectsOpensNoStream) {
    // The device is an ordinary one that would answer, so the zero counts below come from the
    // empty space 0x99. The call itself succeeds, with false as its value.
    script->add(*kept_helper->hub, filled(0x31), std::make_shared<Device>());
    auto call = kept_helper->on([](std::shared_ptr<Daemon> there) { return handed(std::move(there), filled(0x31), filled(0x99)); });
    const auto taken = on_main(std::move(call));
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    EXPECT_EQ(script->seen->lines.load(), 0);
    EXPECT_EQ(script->seen->opens.load(), 0);
}

TEST_F(RecoveringKeep, OfTwoDevicesOneNeverAnswersAndTheOtherTakesIt) {
    velkarond_test::LogCapture lines({"velkarond::recovering"}, spdlog::level::warn, 64, true);
    // Set on the helper's hub, where `hand_over` runs, not on the main hub as in the test of the
    // thirty seconds.
    kept_helper->hub->sync->timing.divide = 10;  // a second a device
    auto silent = std::make_shared<Device>();
    silent->silent = true;
    script->add(*kept_helper->hub, filled(0x31), silent);
    script->add(*kept_helper->hub, filled(0x31), std::make_shared<Device>());
    // The helper's own services (its mailbox's records among them) may
    // add to the space while the hand-over runs.
    const auto before = kept_helper->hub->core()->set(space).size();
    auto call = kept_helper->on([space = space](std::shared_ptr<Daemon> there) { return handed(std::move(there), filled(0x31), space); });
    const auto taken = on_main(std::move(call));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    EXPECT_EQ(lines.containing("a guardian's device did not take the recovery's end in time").size(), 1u);
    const auto held = kept_helper->hub->core()->set(space).size();
    // The count is the total over both devices. The space may grow during the call, so it is held
    // between the size before and the size after; with 5 objects before and 7 after, 5, 6 or 7
    // sends would pass.
    EXPECT_GE(script->seen->sends.load(), static_cast<int>(before)) << "every object to the device that answers";
    EXPECT_LE(script->seen->sends.load(), static_cast<int>(held));
}

}  // namespace recovering_keeping

}  // namespace
