#pragma once
// Pat's recovery through three guardians, live on loopback: g1 to g3 take
// office through the control sockets (threshold 2, delay 2 s), then pat's
// devices P1 and P2 stop and their data is removed, and a fresh hub N with
// no identity serves its control socket. The steps of a recovery are here
// as requests over the sockets: N starts it with g1's recovery invitation,
// g2 accepts the helper's invitation for pat, the guardians tend, endorse
// and confirm; and the reads of what the helper and the guardians hold.
// The guardians' clock stands still from the start of the recovery until a
// test moves it, so the delay is waited out exactly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "identity/guardians.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/tend.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/recovering/choosing.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/under.hpp"
#include "velkarond/tests/guardian_people.hpp"

namespace {

namespace recovery_three_guardians {

using namespace guardian_people;

class RecoveryThreeGuardians : public GuardianPeopleOf<3> {
  protected:
    using Base = GuardianPeopleOf<3>;
    using Refused = std::expected<table::GuardingReply, SocketRefusal>;

    void SetUp() override {
        Base::SetUp();
        if (HasFatalFailure()) return;
        three_take_office();
        if (HasFatalFailure()) return;
        // Each guardian's main instance keeps pat's log under the policy.
        for (std::size_t i = 1; i <= GUARDS; ++i) {
            ASSERT_TRUE(own_devices::until([&] { return velkarond::guardians::guarded(g(i)).size() == 1; }, 30s))
                << name(i);
        }
        before_pats_devices_stop();
        if (HasFatalFailure()) return;
        pats_keys = keys_in_effect();
        stop_pats_devices();
        start_n();
    }

    // N over its data directory, serving its control socket.
    void start_n() {
        auto started = start_hub(runtime, pn, sync_config());
        ASSERT_TRUE(started) << started.error().message();
        n = *started;
        n->sync->timing.divide = DIVIDE;
        (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(n));
        auto served = velkarond::control::serve(n);
        ASSERT_TRUE(served) << served.error().message();
        n_server = std::move(*served);
    }

    void TearDown() override {
        if (n_server.listener) n_server.listener->close();
        n_server = {};
        if (n) {
            runtime.handle().block_on(velkarond::helper::stop_all(n));
            n->endpoint.close();
        }
        n.reset();
        Base::TearDown();
    }

    // What a test has pat's devices do while they still run.
    virtual void before_pats_devices_stop() {}

    // P1 and P2 stop; what they kept is removed.
    void stop_pats_devices() {
        for (std::size_t d : {0u, 1u}) {
            auto& device = devices[d];
            if (device.server.listener) device.server.listener->close();
            device.server = {};
            if (!device.hub) continue;
            device.hub->endpoint.close();
            const std::weak_ptr<Daemon> gone = device.hub;
            device.hub.reset();
            // Tasks of the hub let it go a moment after its link closed.
            (void)own_devices::until([&] { return gone.expired(); }, 10s);
            for (const auto& item : std::filesystem::directory_iterator(device.dir.path())) {
                std::error_code ec;
                std::filesystem::remove_all(item.path(), ec);
            }
        }
    }

    // The keys holding a power in pat's log as g1 keeps it, root included.
    std::size_t keys_in_effect() {
        auto core = g(1).core();
        const auto* log = velkarond::guardians::other_log(*core, pat->log.id());
        if (!log) return 0;
        const auto state = log->state();
        std::size_t count = 0;
        for (const auto& [key, info] : state->keys) count += info.power > 0;
        for (const auto& [key, info] : state->roots) count += info.power > 0;
        return count;
    }

    std::shared_ptr<velkarond::helper::Helper> helper_of_n() {
        auto slot = velkarond::daemon::lock(n->helper_mutex);
        return n->recovery_helper;
    }

    // Guardian i's recovery invitation for pat, made by its persona.
    std::optional<std::string> invitation_of(std::size_t i) {
        table::GuardingInviteArgs args;
        args.who = ref("pat");
        auto made = ask<table::GuardingInviteReply>(g(i), args);
        if (!made) {
            ADD_FAILURE() << name(i) << ": " << made.error().second;
            return std::nullopt;
        }
        return made->code;
    }

    // N starts the recovery with g1's invitation; the guardians' clock
    // stands still from here.
    std::optional<table::RecoverStartReply> start_recovery() {
        const auto code = invitation_of(1);
        if (!code) return std::nullopt;
        clock_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
        velkarond::guardians::set_clock([this] { return std::optional<std::uint64_t>(clock_ms.load()); });
        table::RecoverStartArgs args;
        args.code = *code;
        auto started = ask<table::RecoverStartReply>(*n, args);
        if (!started) {
            ADD_FAILURE() << started.error().second;
            return std::nullopt;
        }
        return std::move(*started);
    }

    // Guardian i accepts the helper's recovery invitation for pat.
    std::optional<table::AcceptReply> accepts_helper(std::size_t i) {
        auto invited = ask<table::RecoverInviteReply>(*n, table::RecoverInviteArgs{});
        if (!invited) {
            ADD_FAILURE() << invited.error().second;
            return std::nullopt;
        }
        table::AcceptArgs args;
        args.code = invited->code;
        args.for_ = ref("pat");
        auto accepted = ask<table::AcceptReply>(g(i), args);
        if (!accepted) {
            ADD_FAILURE() << name(i) << ": " << accepted.error().second;
            return std::nullopt;
        }
        return std::move(*accepted);
    }

    // Every guardian tends one pass after another until `done`.
    bool tended_until(std::chrono::seconds limit, const std::function<bool()>& done) {
        return within(limit, [&] {
            for (std::size_t i = 1; i <= GUARDS; ++i) runtime.handle().block_on(velkarond::guardians::tend(hub_of(g(i))));
            return done();
        });
    }

    // Guardian i's row of the recovery with this fingerprint, as its
    // guarding listing shows it.
    std::optional<table::RecoveryShown> shown(std::size_t i, const std::string& fingerprint) {
        const auto listed = guarding(i);
        if (!listed || listed->guarding.size() != 1) return std::nullopt;
        for (const auto& row : listed->guarding[0].recoveries) {
            if (row.fingerprint == fingerprint) return row;
        }
        return std::nullopt;
    }

    Refused endorse(std::size_t i, const std::string& fingerprint) {
        table::GuardingEndorseArgs args;
        args.who = ref("pat");
        args.fingerprint = fingerprint;
        args.understood = true;
        return ask<table::GuardingReply>(g(i), args);
    }
    Refused confirm(std::size_t i, const std::string& fingerprint) {
        table::GuardingConfirmArgs args;
        args.who = ref("pat");
        args.fingerprint = fingerprint;
        args.understood = true;
        return ask<table::GuardingReply>(g(i), args);
    }

    // g1 and g2 endorse; true once each counts both endorsements, the
    // other's carried through the helper.
    bool two_endorse(const std::string& fingerprint) {
        for (std::size_t i : {1u, 2u}) {
            const auto endorsed = endorse(i, fingerprint);
            if (!endorsed) {
                ADD_FAILURE() << name(i) << ": " << endorsed.error().second;
                return false;
            }
        }
        return tended_until(60s, [&] {
            const auto one = shown(1, fingerprint);
            const auto two = shown(2, fingerprint);
            return one && two && one->endorsed == 2 && two->endorsed == 2;
        });
    }

    // The guardians' clock moves on.
    void clock_passes(std::chrono::milliseconds by) { clock_ms += static_cast<std::uint64_t>(by.count()); }

    // Pat's log as the helper gathers it from every guardian, with the
    // recover entry N recorded.
    std::optional<IdentityLog> helpers_log() {
        const auto helper = helper_of_n();
        const auto record = velkarond::recovering::load(*n);
        if (!helper || !record) return std::nullopt;
        const auto entry = velkarond::recovering::entry_of(*record);
        if (!entry) return std::nullopt;
        const auto found = velkarond::recovering::gathered(*helper->hub, pat->log.id());
        const Bytes recover = entry->encode();
        return velkarond::recovering::working_log(found.carried, pat->log.id(), &recover);
    }

    // The personas of the guardians who confirmed the recovery in a log.
    static std::set<Key32> confirmed_in(const IdentityLog& log, const Key32& recovery) {
        const auto r = velkaron_identity::guardians::recovery(log, recovery);
        const auto policy = r ? velkaron_identity::guardians::policy(log, r->policy) : std::nullopt;
        if (!policy) return {};
        return velkaron_identity::guardians::confirmed_by(log, r->entry, *policy);
    }

    TempDir dn;
    velkarond::paths::Paths pn = velkarond::paths::Paths::inside(dn.path());
    std::shared_ptr<Daemon> n;
    velkarond::control::Server n_server;
    std::size_t pats_keys = 0;
    std::atomic<std::uint64_t> clock_ms{0};
};

}  // namespace recovery_three_guardians

}  // namespace
