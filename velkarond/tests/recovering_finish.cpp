// Finishing a recovery live on loopback: bob guards alice through a
// persona; a fresh hub N recovers alice with the persona's invitation and,
// once bob endorsed and confirmed, finishes. The finish holds one lock over
// its whole run: a second finish, a status and a cancel that come while a
// finish is held after installing wait for it and then find the recovery
// finished, so nothing is installed twice and the last carry still runs.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "identity/guardians.hpp"
#include "velkarond/guardians/change.hpp"
#include "velkarond/guardians/decide.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/tend.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/requests.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/guarding_people.hpp"
#include "velkarond/tests/recovering_disk.hpp"

namespace {

namespace recovering_finish {

namespace guardians = velkarond::guardians;
namespace recovering = velkarond::recovering;
namespace ig = velkaron_identity::guardians;

class RecoveringFinish : public GuardingPeople {
  protected:
    void SetUp() override {
        GuardingPeople::SetUp();
        persona = bob_guards_alice();
        n = start(pn);
        ASSERT_TRUE(n);
        const auto instance = guardians::service(*b, persona);
        ASSERT_TRUE(instance);
        std::vector<Bytes> log;
        {
            auto core = b->core();
            const auto* held = guardians::other_log(*core, alice->log.id());
            ASSERT_TRUE(held);
            for (const auto& e : held->entries()) log.push_back(e.encode());
        }
        ASSERT_TRUE(instance->hub->core()->ingest_other(alice->log.id(), log));
        // Alice's device is lost and bob keeps no copy of her account: the
        // guardians have nothing to give back, so the account stays away.
        a->endpoint.close();
        ASSERT_TRUE(within(20s, [&] { return sessions_with(*b, peer_key(*a)).empty(); }));
        {
            // Every copy, not only the first one a guardian hands over.
            auto core = b->core();
            for (const auto& id : core->every_copy(alice->log.id())) core->drop_held(id);
        }
    }
    void TearDown() override {
        recovering::set_finish_hook({});
        guardians::set_clock({});
        if (n) runtime.handle().block_on(velkarond::helper::stop_all(n));
        if (n) n->endpoint.close();
        n.reset();
        GuardingPeople::TearDown();
    }

    bool tended_until(std::chrono::seconds limit, const std::function<bool()>& done) {
        return within(limit, [&] {
            runtime.handle().block_on(guardians::tend(b));
            return done();
        });
    }

    velkaron_interface::table::RecoverReply status_of_n() {
        auto reply = runtime.handle().block_on(recovering::status(n));
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? std::move(*reply) : velkaron_interface::table::RecoverReply{};
    }

    // N's recovery of alice up to bob's confirmation taking effect there.
    void recovered_in_effect() {
        auto made = runtime.handle().block_on(guardians::invite(b, someone(), std::nullopt));
        ASSERT_TRUE(made) << made.error().message();
        auto started = runtime.handle().block_on(recovering::start(n, made->code, std::nullopt));
        ASSERT_TRUE(started) << started.error().message();
        fingerprint = started->fingerprint;
        // Bob's side holds the recovery and has noted when it first saw it.
        ASSERT_TRUE(tended_until(60s, [&] {
            std::optional<Key32> entry;
            {
                auto core = b->core();
                const auto* log = guardians::other_log(*core, alice->log.id());
                if (!log) return false;
                for (const auto& r : ig::recoveries(*log)) {
                    if (r.fingerprint() == fingerprint) entry = r.entry;
                }
            }
            return entry && guardians::load_seen(*b).first.contains(guardians::hex(*entry));
        }));
        // The wait after endorsing is over at once.
        guardians::set_clock([] { return std::optional<std::uint64_t>(velkarond::core::now_ms() + 3'600'000); });
        auto endorsed = runtime.handle().block_on(guardians::endorse(b, someone(), fingerprint, true));
        ASSERT_TRUE(endorsed) << endorsed.error().message();
        ASSERT_TRUE(tended_until(60s, [&] { return status_of_n().endorsed == 1u; }));
        if (before_confirming) before_confirming();
        auto confirmed = runtime.handle().block_on(guardians::confirm(b, someone(), fingerprint, true));
        ASSERT_TRUE(confirmed) << confirmed.error().message();
        ASSERT_TRUE(tended_until(60s, [&] { return status_of_n().in_effect == true; }));
    }

    std::string finish_refused(bool without_account) {
        const auto before = recovering_disk::on_disk(pn);
        auto finished = runtime.handle().block_on(recovering::finish(n, without_account, 7));
        EXPECT_FALSE(finished);
        EXPECT_EQ(recovering_disk::on_disk(pn), before) << "a refused finish changes nothing";
        EXPECT_FALSE(n->core()->identity);
        return finished ? std::string() : finished.error().message();
    }

    std::expected<recovering::Finished, velkarond::Error> finish_n() {
        return runtime.handle().block_on(recovering::finish(n, true, std::nullopt));
    }

    std::function<void()> before_confirming;
    Key32 persona{};
    std::string fingerprint;
    TempDir dn;
    velkarond::paths::Paths pn = velkarond::paths::Paths::inside(dn.path());
    std::shared_ptr<Daemon> n;
};

TEST_F(RecoveringFinish, ASecondFinishAStatusAndACancelWaitForAHeldFinishAndFindItDone) {
    recovered_in_effect();
    const auto words = std::string(recovering::load(*n)->words.view());
    const auto entry = recovering::entry_of(*recovering::load(*n));
    ASSERT_TRUE(entry);

    std::atomic<bool> holding{false};
    std::atomic<int> others{0};
    std::atomic<bool> release{false};
    recovering::set_finish_hook([&] {
        holding = true;
        within(30s, [&] { return release.load(); });
    });
    std::expected<recovering::Finished, velkarond::Error> first(std::unexpect, velkarond::Error(""));
    std::thread finishing([&] { first = finish_n(); });
    ASSERT_TRUE(within(60s, [&] { return holding.load(); }));
    // Installed, held before the rest of the finish: the record is still there.
    EXPECT_TRUE(fs::exists(pn.recovering()));
    EXPECT_TRUE(n->core()->identity);

    std::expected<recovering::Finished, velkarond::Error> second(std::unexpect, velkarond::Error(""));
    velkaron_interface::table::RecoverReply shown;
    std::optional<std::string> cancelled{"not yet"};
    std::thread again([&] {
        ++others;
        second = finish_n();
    });
    std::thread looking([&] {
        ++others;
        shown = status_of_n();
    });
    std::thread cancelling([&] {
        ++others;
        cancelled = runtime.handle().block_on(recovering::cancel(n));
    });
    ASSERT_TRUE(within(10s, [&] { return others.load() == 3; }));
    release = true;
    finishing.join();
    again.join();
    looking.join();
    cancelling.join();

    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->words.view(), words);
    EXPECT_FALSE(first->account) << "no guardian held the account; a new one was made";
    ASSERT_FALSE(second) << "one identity is installed, once";
    EXPECT_EQ(second.error().message(), "this device already belongs to someone. Nothing was changed.");
    EXPECT_FALSE(shown.under_way);
    EXPECT_FALSE(shown.words) << "the status did not take up what the finish had taken up";
    EXPECT_FALSE(cancelled) << "the cancel found no recovery under way";
    EXPECT_FALSE(fs::exists(pn.recovering()));
    EXPECT_EQ(recovering::new_root_entries(*n, entry->signer()).size(), 2u)
        << "this device's key and one identity key set";
    const auto record = recovering::load_recovered(pn);
    ASSERT_TRUE(record);
    // Bob's persona confirmed and is in touch: the finish hands over to it,
    // so nobody is waited for and the helper goes with its directory.
    EXPECT_FALSE(record->handing);
    EXPECT_TRUE(first->not_heard.empty());
    {
        auto slot = velkarond::daemon::lock(n->helper_mutex);
        EXPECT_FALSE(n->recovery_helper);
    }
    EXPECT_FALSE(fs::exists(pn.data_dir / "recovery-helper"));
    EXPECT_EQ(record->forgotten.size(), 2u) << "alice's two keys in effect were removed";
    EXPECT_EQ(record->pair_again, record->forgotten) << "no account came back: the removed keys are to pair again";
}

TEST_F(RecoveringFinish, RefusedUntilConfirmedAndUntilTheAccountIsBackThenFinished) {
    before_confirming = [&] {
        EXPECT_EQ(finish_refused(true),
                  "your guardians have not all confirmed yet: 1 endorsed, 0 confirmed, of 1 needed. Try again later.");
    };
    recovered_in_effect();
    EXPECT_TRUE(finish_refused(false).starts_with("your guardians have not given back your account yet: "));
    const auto words = std::string(recovering::load(*n)->words.view());

    auto finished = finish_n();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_FALSE(finished->account);
    EXPECT_EQ(finished->words.view(), words);
    EXPECT_EQ(finished->pair_again.size(), 2u) << "the removed keys, with no account back";
    EXPECT_TRUE(finished->not_heard.empty()) << "bob's persona is in touch and took the hand-over";
    EXPECT_FALSE(fs::exists(pn.recovering()));
    {
        auto core = n->core();
        ASSERT_TRUE(core->identity);
        EXPECT_EQ(core->identity->log.id(), alice->log.id());
    }
    EXPECT_EQ(recovering_disk::secrets_named(*n, "discovery").size(), 1u);
    EXPECT_EQ(finish_n().error().message(), "this device already belongs to someone. Nothing was changed.");
    const auto shown = status_of_n();
    EXPECT_FALSE(shown.under_way);
    ASSERT_TRUE(shown.pair_again);
    EXPECT_EQ(shown.pair_again->size(), 2u);
}

}  // namespace recovering_finish

}  // namespace
