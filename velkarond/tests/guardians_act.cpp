// A guardian acting on a recovery between two people's running hubs on
// loopback: alice (hub A) names bob (hub B) her only guardian; a recovery
// of hers reaches bob's device, which endorses and then, once the wait is
// over, confirms it through his persona. And the held copies bob keeps for
// her brought in step as she writes, one reconcile a label at a time.

#include <gtest/gtest.h>

#include <atomic>

#include "identity/guardians.hpp"
#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/decide.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/held.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/tend.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace guardians_act {

namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
using velkaron_interface::Ref;

// Each test starts with bob in office: he has accepted, alice has named him, and his hub lists her
// as guarded. `persona` is the identity through which he acts for her.
class ActingGuardian : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        b = start(pb);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(connect(*a, *b));
        auto accepted = runtime.handle().block_on(guardians::accept_role(b, who()));
        ASSERT_TRUE(accepted) << accepted.error().message();
        persona = accepted->persona;
        // Bob's acceptance has to reach alice's hub before she can name him, so this waits for her
        // own view to show him ready.
        ASSERT_TRUE(within(20s, [&] {
            auto shown = guardians::show(*a);
            return shown && shown->ready == std::vector<std::string>{"someone"};
        }));
        // One guardian is enough, and the wait is 2 seconds; the 2000 ms steps and the "waits for
        // 1" text in the first test rest on these two numbers.
        auto named = guardians::set(*a, {who()}, 1, 2, alice->phrase.to_words());
        ASSERT_TRUE(named) << velkarond::recovery::message(named.error());
        // Alice's hub wrote the policy, but the tests act on bob's. recovery_on_b reads it from
        // his copy of her log, so it has to have arrived.
        ASSERT_TRUE(within(30s, [&] { return guardians::list(*b).guarding.size() == 1; }));
    }
    void TearDown() override {
        // The first test's clock captures a local of its body by reference, and that local is gone
        // by now, so the clock is dropped before anything else runs.
        guardians::set_clock({});
        // Has to come before the base TearDown, while the runtime can still carry the stop
        // through.
        if (b) runtime.handle().block_on(velkarond::helper::stop_all(b));
        PeopleHubs::TearDown();
    }

    // Both people are stored under the same name, so on alice's hub it means bob and on bob's it
    // means alice.
    static Ref who() { return Ref::Name{"someone"}; }

    // A recovery of alice under her policy, taken in on bob's hub as a peer
    // would send it.
    ig::Recovery recovery_on_b() {
        // Builds the entry from bob's copy of alice's log, then feeds its bytes to his sessions
        // under her log's label. The keys are freshly generated, so every call makes a different
        // recovery. The inner block ends the use of core before ingest works on the same hub.
        std::vector<Bytes> encoded;
        {
            auto core = b->core();
            const auto* log = guardians::other_log(*core, alice->log.id());
            if (!log) std::abort();
            const auto policy = ig::current_policy(*log);
            const auto root = velkaron_crypto::sign::SigningKey::generate();
            const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate().public_key();
            auto entry = ig::recover_entry(*log, ig::recovery_parents(*log), root, {}, link, policy->entry,
                                           std::nullopt);
            if (!entry) std::abort();
            encoded.push_back(entry->encode());
        }
        auto taken = b->sessions->ingest(velkaron_sync::identity_log_label(alice->log.id()), encoded, {});
        EXPECT_TRUE(taken) << (taken ? "" : taken.error().message());
        // Decoded from the bytes that were sent, so the tests hold the recovery as the receiving
        // hub reads it.
        auto entry = velkaron_identity::entry::IdentityEntry::decode(encoded.front());
        return *guardians::recovery_of_entry(*entry);
    }

    // Counts the entries in the log of the persona's own hub, not in bob's. Tests compare it
    // before and after a call to see whether a decision was written. 0 also stands for a persona
    // that is not running.
    std::size_t persona_log_size() {
        auto running = guardians::service(*b, persona);
        if (!running) return 0;
        auto core = running->hub->core();
        return core->identity ? core->identity->log.entries().size() : 0;
    }

    // Takes a fresh look at every call, so a test sees the endorsements and confirmations as they
    // stand now. It picks the last guarded person and the first recovery, which is unambiguous
    // only with one of each, as here.
    guardians::Wanted wanted_on_b() {
        const auto all = guardians::guarded(*b);
        if (all.empty()) std::abort();
        const auto w = guardians::wanted(*b, all.back());
        if (w.empty()) std::abort();
        return w.front();
    }

    template <class Work>
    auto on_b(Work work) {
        // Blocks the test thread until the work is done, so effects on bob's hub can be checked on
        // the next line.
        return runtime.handle().block_on(std::move(work));
    }

    Key32 persona{};
};

TEST_F(ActingGuardian, EndorsingThenConfirmingAfterTheWait) {
    const auto r = recovery_on_b();
    const auto fingerprint = r.fingerprint();
    std::optional<std::uint64_t> first;
    // The wait counts from the moment bob's hub first saw the recovery, which it records under the
    // hex of the entry's id. The test needs that exact value to place its clock.
    ASSERT_TRUE(within(10s, [&] {
        auto seen = guardians::load_seen(*b);
        auto it = seen.first.find(guardians::hex(r.entry));
        if (it != seen.first.end()) first = it->second;
        return first.has_value();
    }));
    // Atomic because the test moves the clock while the hub's threads may read it. From here time
    // stands still unless the test sets it.
    std::atomic<std::uint64_t> clock{*first};
    guardians::set_clock([&clock] { return std::optional<std::uint64_t>(clock.load()); });

    auto careless = on_b(guardians::endorse(b, who(), fingerprint, false));
    ASSERT_FALSE(careless);
    EXPECT_TRUE(careless.error().message().ends_with(" (Ask again saying you understood.)"));
    // Neither condition is met yet, as no time has passed either; the message shows that missing
    // endorsements are reported ahead of the wait.
    auto early = on_b(guardians::confirm(b, who(), fingerprint, true));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "0 of 1 guardians have endorsed this recovery; it waits for 1");

    const auto before = persona_log_size();
    auto endorsed = on_b(guardians::endorse(b, who(), fingerprint, true));
    ASSERT_TRUE(endorsed) << endorsed.error().message();
    EXPECT_EQ(persona_log_size(), before + 1);
    EXPECT_TRUE(wanted_on_b().endorsed.contains(persona));
    // Repeating an endorsement succeeds, but the log must stay at before + 1.
    auto again = on_b(guardians::endorse(b, who(), fingerprint, true));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(persona_log_size(), before + 1) << "a second endorse writes nothing";

    // One millisecond short: 1999 of 2000 have passed. The 1 ms left is shown as "1 second", so
    // the remaining time is rounded up and never reads as 0.
    clock = *first + 2000 - 1;
    auto waiting = on_b(guardians::confirm(b, who(), fingerprint, true));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), "the wait is not over: you can confirm in 1 second");
    EXPECT_EQ(persona_log_size(), before + 1);

    // Exactly 2000 ms is enough; the end of the wait is inclusive.
    clock = *first + 2000;
    auto confirmed = on_b(guardians::confirm(b, who(), fingerprint, true));
    ASSERT_TRUE(confirmed) << confirmed.error().message();
    EXPECT_EQ(persona_log_size(), before + 2);
    EXPECT_TRUE(wanted_on_b().confirmed.contains(persona));

    // Alice's device receives the recovery, as the tending pass passes it
    // on; the persona's decisions, which it delivered as it acted, then
    // join her log.
    std::vector<Bytes> recover_bytes;
    {
        auto core = b->core();
        for (const auto& e : guardians::other_log(*core, alice->log.id())->entries()) {
            if (e.id() == r.entry) recover_bytes.push_back(e.encode());
        }
    }
    ASSERT_EQ(recover_bytes.size(), 1u);
    on_b(guardians::deliver(b, alice->log.id(), recover_bytes));
    // Collects the ids of the persona's whole log, not just the endorsement and the confirmation,
    // and each must turn up under alice's log label on her hub.
    std::vector<Key32> acting;
    {
        auto running = guardians::service(*b, persona);
        ASSERT_TRUE(running);
        auto core = running->hub->core();
        for (const auto& e : core->identity->log.entries()) acting.push_back(e.id());
    }
    EXPECT_TRUE(within(20s, [&] {
        auto core = a->core();
        return std::ranges::all_of(acting, [&](const Key32& id) {
            return core->has(velkaron_sync::identity_log_label(alice->log.id()), id);
        });
    }));

    // A tending pass with nobody to meet changes nothing of this.
    on_b(guardians::tend(b));
    EXPECT_EQ(persona_log_size(), before + 2);
}

TEST_F(ActingGuardian, APersonaThatDoesNotRunHereActsNowhere) {
    const auto r = recovery_on_b();
    on_b(velkarond::helper::stop_persona(b, persona, false));
    const auto all = guardians::guarded(*b);
    ASSERT_EQ(all.size(), 1u);
    // Calls act directly with a ready-made endorsement, past the checks of endorse, so the refusal
    // is act's own. The empty set of endorsements below shows that nothing was recorded.
    auto refused = on_b(guardians::act(r.entry, b, all[0], velkaron_identity::entry::IdentityOp::endorse(
                                                              r.entry, all[0].position, all[0].salt)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "your persona for someone acts from the device on which you accepted being their guardian; use that one");
    EXPECT_TRUE(wanted_on_b().endorsed.empty());
}

TEST_F(ActingGuardian, ThePersonasTaskStartsAPersonaThatStopped) {
    on_b(velkarond::helper::stop_persona(b, persona, false));
    ASSERT_FALSE(guardians::service(*b, persona));
    // The restart happens in the background, so the service is polled for rather than expected at
    // once.
    guardians::start_personas(b);
    EXPECT_TRUE(within(20s, [&] { return guardians::service(*b, persona) != nullptr; }));
    // Once the hub stops, no pass starts a persona again.
    b->stop();
    // The task had brought the persona back, so it is stopped again; otherwise the last check
    // would find it still running. start_stopped is one awaited pass, so its result can be checked
    // straight away.
    on_b(velkarond::helper::stop_persona(b, persona, false));
    on_b(guardians::start_stopped(b));
    EXPECT_FALSE(guardians::service(*b, persona));
}

TEST_F(ActingGuardian, ABurstOfWritesLeavesOneReconcileALabel) {
    std::vector<Key32> held;
    // At least one held label is needed, as the all_of and none_of checks below would pass on an
    // empty list without testing anything.
    ASSERT_TRUE(within(30s, [&] {
        held = b->core()->held_taken(alice->log.id());
        return !held.empty();
    }));
    struct Counts {
        std::mutex mutex;
        std::map<Key32, int> running, most, runs;
    };
    // Shared, like release, because the callback stays on the hub after this test body has ended.
    auto counts = std::make_shared<Counts>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    const std::set<Key32> watched(held.begin(), held.end());
    // Stands in for the real reconcile: it counts a run and then parks until release is set. The
    // coroutine reads its captures through the closure, so b->reconcile must not be replaced while
    // a run is parked. Labels outside `watched` return at once and are not counted.
    b->reconcile = [counts, release, watched](velkarond::daemon::SessionRef,
                                              Key32 label) -> asio::awaitable<std::expected<void, velkarond::Error>> {
        if (!watched.contains(label)) co_return std::expected<void, velkarond::Error>{};
        {
            // Held only inside this block, so the lock is never kept across the co_await below.
            std::lock_guard held(counts->mutex);
            const int now = ++counts->running[label];
            counts->most[label] = std::max(counts->most[label], now);
            ++counts->runs[label];
        }
        while (!release->load()) co_await velkaron_platform::timer::sleep(5ms);
        {
            std::lock_guard held(counts->mutex);
            --counts->running[label];
        }
        co_return std::expected<void, velkarond::Error>{};
    };
    const auto runs_of = [&](const Key32& label) {
        std::lock_guard h(counts->mutex);
        return counts->runs[label];
    };
    // The first run of a label cannot finish before the release, so the calls that follow meet one
    // still in progress.
    for (int i = 0; i < 200; ++i) guardians::held_named(b, relationship->id());
    ASSERT_TRUE(within(10s, [&] { return std::ranges::all_of(held, [&](const Key32& l) { return runs_of(l) == 1; }); }));
    release->store(true);
    // Waits until no task is left for a label, which includes the follow-up run; reading the
    // counts sooner could miss it.
    ASSERT_TRUE(within(10s, [&] {
        return std::ranges::none_of(held, [&](const Key32& l) {
            return guardians::held_tasks().running({b.get(), alice->log.id(), l});
        });
    }));
    std::lock_guard h(counts->mutex);
    for (const auto& label : held) {
        EXPECT_EQ(counts->most[label], 1) << "one reconcile of a label at a time";
        // 200 requests make 2 runs: the parked one, and a single one after it that covers
        // everything asked meanwhile. A queue of all requests would give 200, and dropping those
        // made during a run would give 1 and miss the latest writes.
        EXPECT_EQ(counts->runs[label], 2) << "the burst asked for one run more";
    }
}

}  // namespace guardians_act

}  // namespace
