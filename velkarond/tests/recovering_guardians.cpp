// A recovery through a guardian, live on loopback: bob guards alice
// through a persona; a fresh hub N starts a recovery with the persona's
// recovery invitation. The helper on N becomes the persona's contact, the
// persona proposes and carries alice's log, and the helper's loop builds
// the recover entry, records it and carries it back: bob's side sees the
// fingerprint that N showed. Then the races of the record's writers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "identity/guardians.hpp"
#include "velkarond/guardians/change.hpp"
#include "velkarond/guardians/tend.hpp"
#include "crypto/derive.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/requests.hpp"
#include "velkarond/tests/guarding_people.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace recovering_guardians {

namespace guardians = velkarond::guardians;
namespace recovering = velkarond::recovering;
namespace ig = velkaron_identity::guardians;

// `hand_over` as work for `Helper::on`.
asio::awaitable<std::expected<bool, velkarond::Error>> handed_over(std::shared_ptr<Daemon> there, Key32 persona,
                                                                   Key32 space) {
    co_return co_await recovering::hand_over(std::move(there), persona, space);
}

class RecoveringGuardians : public GuardingPeople {
  protected:
    void SetUp() override {
        GuardingPeople::SetUp();
        persona = bob_guards_alice();
        n = start(pn);
        ASSERT_TRUE(n);
        // Bob's main instance keeps alice's log; the persona holds none of
        // it, so what the helper gets of it comes from the main instance.
        const auto instance = guardians::service(*b, persona);
        ASSERT_TRUE(instance);
        auto core = instance->hub->core();
        ASSERT_FALSE(guardians::other_log(*core, alice->log.id()));
    }
    void TearDown() override {
        recovering::set_round_hook({});
        if (n) runtime.handle().block_on(velkarond::helper::stop_all(n));
        if (n) n->endpoint.close();
        n.reset();
        GuardingPeople::TearDown();
    }

    std::shared_ptr<velkarond::helper::Helper> helper_of_n() {
        auto slot = velkarond::daemon::lock(n->helper_mutex);
        return n->recovery_helper;
    }

    // Starts the recovery on N with the persona's invitation for alice.
    recovering::Started start_with_invitation() {
        auto made = runtime.handle().block_on(guardians::invite(b, someone(), std::nullopt));
        EXPECT_TRUE(made) << made.error().message();
        if (!made) return {};
        auto started = runtime.handle().block_on(recovering::start(n, made->code, std::nullopt));
        EXPECT_TRUE(started) << started.error().message();
        if (!started) return {};
        EXPECT_EQ(started->identity, alice->log.id());
        return *started;
    }

    // Bob's side tends its personas until `done`.
    bool tended_until(std::chrono::seconds limit, const std::function<bool()>& done) {
        return within(limit, [&] {
            runtime.handle().block_on(guardians::tend(b));
            return done();
        });
    }

    // The fingerprints of the recoveries of alice that bob's hub holds.
    std::set<std::string> seen_by_bob() {
        std::set<std::string> out;
        auto core = b->core();
        if (const auto* log = guardians::other_log(*core, alice->log.id())) {
            for (const auto& r : ig::recoveries(*log)) out.insert(r.fingerprint());
        }
        return out;
    }

    std::string what_helper_has() {
        const auto helper = helper_of_n();
        if (!helper) return "no helper";
        std::string out;
        for (const auto& c : helper->hub->core()->contacts()) {
            out += "contact marker " + std::string(c.marker ? (*c.marker == alice->log.id() ? "alice" : "other") : "none");
            auto core = helper->hub->core();
            const auto* space = guardians::readable(*core, c.relationship);
            out += space ? " space held" : " space not held";
            if (space) {
                out += " proposals " + std::to_string(velkaron_space::relationship::proposals(*space).size());
                out += " carried " + std::to_string(velkaron_space::relationship::carried(*space).size());
            }
            out += "; ";
        }
        const auto g = recovering::gathered(*helper->hub, alice->log.id());
        out += "gathered " + std::to_string(g.carried.size()) + "/" + std::to_string(g.proposals.size());
        return out;
    }

    // The keys in effect in alice's log as bob holds it: what the recovery removes.
    std::size_t alice_keys() {
        auto core = b->core();
        const auto* held = guardians::other_log(*core, alice->log.id());
        if (!held) return 0;
        const auto state = held->state();
        std::size_t count = 0;
        for (const auto& [k, info] : state->keys) count += info.power > 0;
        for (const auto& [k, info] : state->roots) count += info.power > 0;
        return count;
    }

    // Whether the two hubs come to hold a contact's session with each
    // other, neither dialled by the test.
    bool sessions_between(Daemon& one, Daemon& other) {
        return within(60s, [&] {
            return !sessions_with(one, peer_key(other)).empty() && !sessions_with(other, peer_key(one)).empty();
        });
    }

    Key32 persona{};
    TempDir dn;
    velkarond::paths::Paths pn = velkarond::paths::Paths::inside(dn.path());
    std::shared_ptr<Daemon> n;
};

TEST_F(RecoveringGuardians, TheRoundBuildsTheEntryOnceAndTheGuardianSeesTheSameFingerprint) {
    velkarond_test::LogCapture lines({"velkarond::recovering"}, spdlog::level::debug, 256, true);
    const auto started = start_with_invitation();
    ASSERT_FALSE(started.fingerprint.empty());
    auto helper = helper_of_n();
    ASSERT_TRUE(helper);
    const auto asked = "recovery asked for, removing all " + std::to_string(alice_keys()) +
                       " of the person's devices; fingerprint " + started.fingerprint;
    ASSERT_TRUE(tended_until(60s, [&] { return !lines.containing(asked).empty(); }))
        << "lines: " << ::testing::PrintToString(lines.lines()) << " " << what_helper_has();
    const auto record = recovering::load(*n);
    ASSERT_TRUE(record && record->entry);
    EXPECT_EQ(record->forgotten.size(), alice_keys());
    EXPECT_TRUE(tended_until(60s, [&] { return seen_by_bob().contains(started.fingerprint); }));

    // Once everything is carried, rounds carry and log nothing more.
    const auto carried = [&] { return lines.containing("carried ").size(); };
    std::size_t settled = 0;
    ASSERT_TRUE(within(20s, [&] {
        const auto before = carried();
        const auto mark = helper->last_change.load();
        std::this_thread::sleep_for(300ms);
        settled = carried();
        return before == settled && helper->last_change.load() == mark &&
               helper->hub->changes.get() == mark;
    }));
    EXPECT_EQ(lines.containing(asked).size(), 1u) << "the entry is built once";
    const auto entry = recovering::entry_of(*record);
    ASSERT_TRUE(entry);
    {
        auto held = velkarond::daemon::lock(helper->seen_mutex);
        ASSERT_EQ(helper->seen.size(), 1u);
        EXPECT_TRUE(helper->seen.begin()->second.contains(entry->id()));
    }
    EXPECT_EQ(recovering::load(*n)->entry, record->entry);

    // The cancel ends the loop within a round and leaves nothing behind
    // (the helper's hub holds its directory's lock while anyone holds it).
    helper.reset();
    EXPECT_EQ(runtime.handle().block_on(recovering::cancel(n)), started.fingerprint);
    EXPECT_FALSE(fs::exists(pn.recovering()));
    EXPECT_FALSE(fs::exists(pn.recovery_helper()));
    EXPECT_FALSE(helper_of_n());
}

TEST_F(RecoveringGuardians, AfterARestartOfEitherSideTheirInstancesDialEachOtherAgain) {
    velkarond_test::LogCapture lines({"velkarond::recovering"}, spdlog::level::debug, 256, true);
    const auto started = start_with_invitation();
    ASSERT_TRUE(tended_until(60s, [&] { return !lines.containing("recovery asked for").empty(); }));

    // The helper's side restarts: the same helper comes back on a new port.
    const auto identity = helper_of_n()->identity();
    runtime.handle().block_on(velkarond::helper::stop(n));
    recovering::resume(n);
    ASSERT_TRUE(within(20s, [&] { return helper_of_n() != nullptr; }));
    auto helper = helper_of_n();
    EXPECT_EQ(helper->identity(), identity);
    auto instance = guardians::service(*b, persona);
    ASSERT_TRUE(instance);
    ASSERT_TRUE(sessions_between(*helper->hub, *instance->hub));
    // A new helper carries everything again.
    ASSERT_TRUE(within(30s, [&] {
        auto held = velkarond::daemon::lock(helper->seen_mutex);
        return !helper->seen.empty();
    }));

    // The persona's side restarts, on a new port too.
    instance.reset();
    runtime.handle().block_on(velkarond::helper::stop_persona(b, persona, false));
    auto again = runtime.handle().block_on(velkarond::helper::start_persona(b, persona));
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(sessions_between(*helper->hub, *(*again)->hub));
    EXPECT_TRUE(tended_until(30s, [&] { return seen_by_bob().contains(started.fingerprint); }));
}

TEST_F(RecoveringGuardians, ARoundHeldBetweenItsLoadAndItsSaveLosesNothingToAStartOrACancel) {
    // A start while the round that builds the entry is held.
    std::atomic<bool> holding{false};
    std::atomic<bool> other_began{false};
    std::atomic<int> holds{0};
    recovering::set_round_hook([&] {
        if (holds++ > 0) return;
        holding = true;
        // The other writer is on its way to the record before this round saves.
        within(10s, [&] { return other_began.load(); });
    });
    const auto started = start_with_invitation();
    std::thread again;
    ASSERT_TRUE(tended_until(60s, [&] { return holding.load(); }));
    std::expected<recovering::Started, velkarond::Error> second(std::unexpect, velkarond::Error(""));
    again = std::thread([&] {
        other_began = true;
        second = runtime.handle().block_on(recovering::start(n, std::nullopt, std::nullopt));
    });
    again.join();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->fingerprint, started.fingerprint);
    ASSERT_TRUE(within(20s, [&] { return recovering::load(*n)->entry.has_value(); }));
    const auto record = recovering::load(*n);
    EXPECT_FALSE(record->forgotten.empty()) << "the start kept the round's entry and keys";

    // A cancel while a round is held before its save.
    recovering::Under forced = recovering::Under::with_words(record->words.view());
    forced.identity = record->identity;
    {
        auto held = velkarond::daemon::lock(recovering::RECOVERING);
        ASSERT_TRUE(recovering::save(*n, forced));
    }
    holds = 0;
    holding = false;
    other_began = false;
    ASSERT_TRUE(tended_until(60s, [&] { return holding.load(); }));
    std::thread cancelling([&] {
        other_began = true;
        (void)runtime.handle().block_on(recovering::cancel(n));
    });
    cancelling.join();
    EXPECT_FALSE(fs::exists(pn.recovering()));
    EXPECT_FALSE(helper_of_n()) << "no loop is left to put it back";
}

TEST_F(RecoveringGuardians, TheHandOverGivesThePersonaWhatItLacksOfTheRelationship) {
    start_with_invitation();
    auto helper = helper_of_n();
    ASSERT_TRUE(helper);
    auto instance = guardians::service(*b, persona);
    ASSERT_TRUE(instance);
    ASSERT_TRUE(sessions_between(*helper->hub, *instance->hub));
    Key32 space{};
    for (const auto& c : helper->hub->core()->contacts()) {
        if (c.identity == persona) space = c.relationship;
    }
    ASSERT_NE(space, Key32{});
    const auto persona_holds = [&](const Key32& id) { return instance->hub->core()->set(space).contains_id(id); };
    ASSERT_TRUE(within(30s, [&] { return instance->hub->core()->set(space).size() > 0; }));

    // An entry the helper writes and tells nobody of: only the hand-over brings it.
    Key32 unpushed{};
    {
        auto core = helper->hub->core();
        const auto* held = guardians::readable(*core, space);
        ASSERT_TRUE(held);
        const auto conversation = velkaron_space::relationship::the_conversation(*held);
        ASSERT_TRUE(conversation);
        auto written = core->write_entry(space, {velkaron_space::relationship::create_message(*conversation, "hi")});
        ASSERT_TRUE(written) << written.error().message();
        unpushed = velkaron_crypto::derive::hash(written->bytes);
    }
    EXPECT_FALSE(persona_holds(unpushed));
    auto call = helper->on([persona = persona, space](std::shared_ptr<Daemon> there) {
        return handed_over(std::move(there), persona, space);
    });
    const auto taken = runtime.handle().block_on(std::move(call));
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(*taken);
    EXPECT_TRUE(within(20s, [&] { return persona_holds(unpushed); }));
    const auto all = helper->hub->core()->set(space);
    for (const auto& id : all.ids(0, all.size())) EXPECT_TRUE(persona_holds(id));
}

}  // namespace recovering_guardians

}  // namespace
