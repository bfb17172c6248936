// Pat's recovery from start to finish, live on loopback, every request over
// N's control socket: her devices D1 and D2 are named, D1 writes, and they
// are lost; g1 and g2 endorse and confirm, g3 stays silent. The status shows
// 2 of 2 in effect with the account back, and the finish gives pat her
// identity, her account with its contacts and spaces, new words, the
// devices to pair again by name; D1 and D2 hold no power, the discovery
// secret is new, D1 is out of the reach records, what D1 wrote before the
// time of loss stays, both guardians take the hand-over and the helper goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/recovering_disk.hpp"
#include "velkarond/tests/recovery_three_guardians.hpp"

namespace {

namespace recovering_end_to_end {

using namespace recovery_three_guardians;
namespace account_ops = velkaron_space::account;
namespace relationship_ops = velkaron_space::relationship;

constexpr std::string_view D1_WROTE = "written on D1 before it was lost";

std::array<std::uint8_t, 8> first_eight(const Key32& key) {
    std::array<std::uint8_t, 8> out{};
    std::copy_n(key.begin(), 8, out.begin());
    return out;
}

class RecoveringEndToEnd : public RecoveryThreeGuardians {
  protected:
    // Both of pat's devices are named in her account, D1 writes, and one of
    // her relationships names D1 as a host of her reach; every guardian's
    // copy of the account holds all of it before the devices are lost.
    void before_pats_devices_stop() override {
        for (std::size_t d : {0u, 1u}) device_keys[d] = devices[d].hub->keys->device.signing.public_key();
        d1_link = p1().keys->link->public_key().x25519();
        std::vector<velkaron_space::entry::SpaceOp> ops;
        {
            const auto names = p1().core()->device_names();
            for (std::size_t d : {0u, 1u}) {
                if (!names.contains(device_keys[d])) {
                    ops.push_back(account_ops::create_device(device_keys[d], d == 0 ? "D1" : "D2", false, false));
                }
            }
        }
        ops.push_back(account_ops::create_setting(D1_WROTE));
        auto written = p1().write_and_push(account, std::move(ops));
        ASSERT_TRUE(written) << written.error().message();
        relationship_ops::Reach reach;
        reach.host = d1_link;
        auto reached = p1().write_and_push(spaces[0], {relationship_ops::set_reach(pat->log.id(), std::vector<relationship_ops::Reach>{reach})});
        ASSERT_TRUE(reached) << reached.error().message();
        ASSERT_TRUE(own_devices::until(
            [&] {
                const auto names = p1().core()->device_names();
                return names.contains(device_keys[0]) && names.contains(device_keys[1]);
            },
            10s));
        {
            const auto names = p1().core()->device_names();
            for (std::size_t d : {0u, 1u}) device_names[d] = names.at(device_keys[d]);
        }
        old_discovery = recovering_disk::secrets_named(p1(), "discovery");
        const auto pats = p1().core()->set(account);
        p1_account_entries = pats.size();
        for (std::size_t i = 1; i <= GUARDS; ++i) {
            ASSERT_TRUE(own_devices::until(
                [&] {
                    const auto theirs = g(i).core()->set(account);
                    return std::ranges::all_of(pats.ids(0, pats.size()), [&](const Key32& id) { return theirs.contains_id(id); });
                },
                30s))
                << name(i) << " keeps all of pat's account";
        }
        ASSERT_TRUE(own_devices::until(
            [&] {
                auto core = g(1).core();
                const auto list = core->reach_of(spaces[0], pat->log.id());
                return std::ranges::any_of(list, [&](const auto& r) { return r.host == d1_link; });
            },
            30s))
            << "g1's copy of their relationship names D1 in pat's reach";
        lost_at = velkarond::core::now_ms() + 1;
    }

    std::optional<table::RecoverReply> status_of_n() {
        auto got = ask<table::RecoverReply>(*n, table::RecoverArgs{});
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // The recovery up to g1's and g2's confirmations in effect as N's
    // status shows them, with the account given back.
    void confirmed_by_two() {
        const auto started = start_recovery();
        ASSERT_TRUE(started);
        fingerprint = started->fingerprint;
        ASSERT_TRUE(accepts_helper(2));
        ASSERT_TRUE(tended_until(90s, [&] {
            const auto now = status_of_n();
            return now && now->asked == true && shown(1, fingerprint) && shown(2, fingerprint);
        })) << "the recover entry reaches both";
        ASSERT_TRUE(two_endorse(fingerprint));
        clock_passes(2000ms);
        for (std::size_t i : {1u, 2u}) {
            const auto confirmed = confirm(i, fingerprint);
            ASSERT_TRUE(confirmed) << name(i) << ": " << confirmed.error().second;
        }
        std::string last;
        ASSERT_TRUE(tended_until(90s, [&] {
            const auto now = status_of_n();
            if (!now) return false;
            last = ::testing::PrintToString(std::make_tuple(now->endorsed, now->confirmed, now->threshold,
                                                            now->in_effect, now->held));
            return now->in_effect == true && now->held == 1u && now->confirmed == 2u;
        })) << "(endorsed, confirmed, threshold, in effect, held) " << last;
        const auto shown_now = status_of_n();
        ASSERT_TRUE(shown_now);
        EXPECT_EQ(shown_now->endorsed, 2u);
        EXPECT_EQ(shown_now->confirmed, 2u);
        EXPECT_EQ(shown_now->threshold, 2u);
        EXPECT_EQ(shown_now->guardians, 2u) << "g3 never met the helper";
        EXPECT_TRUE(shown_now->under_way);
        EXPECT_EQ(shown_now->fingerprint, fingerprint);
        words = std::string(velkarond::recovering::load(*n)->words.view());
    }

    std::expected<table::RecoverFinishReply, SocketRefusal> finish_over_socket() {
        table::RecoverFinishArgs args;
        args.lost_at = lost_at;
        return ask<table::RecoverFinishReply>(*n, args);
    }

    // The power a key holds in N's identity, 0 when it holds none.
    std::uint8_t power_on_n(const Key32& key) {
        auto core = n->core();
        if (!core->identity) return 0;
        const auto state = core->identity->log.state();
        if (const auto it = state->keys.find(key); it != state->keys.end()) return it->second.power;
        return 0;
    }

    bool names_d1_as_host() {
        auto core = n->core();
        for (const auto& [id, holder] : core->holders) {
            const auto list = core->reach_of(id, pat->log.id());
            if (std::ranges::any_of(list, [&](const auto& r) { return r.host == d1_link; })) return true;
        }
        return false;
    }

    bool account_holds_d1s_setting() {
        auto core = n->core();
        const auto* holder = core->account();
        if (!holder || !holder->space) return false;
        const auto listed = account_ops::settings(holder->space->state());
        return std::ranges::any_of(listed, [](const auto& s) { return s.key == D1_WROTE; });
    }

    // Guardian i's persona stops, so the helper cannot reach it; the
    // guardian's tending starts no persona again.
    void persona_offline(std::size_t i) {
        runtime.handle().block_on(velkarond::helper::stop_persona(hub_of(g(i)), personas[i], false));
    }
    void persona_back(std::size_t i) {
        auto started = runtime.handle().block_on(velkarond::helper::start_persona(hub_of(g(i)), personas[i]));
        ASSERT_TRUE(started) << started.error().message();
    }

    // N stops and starts again over the same data, as after a restart.
    void restart_n() {
        if (n_server.listener) n_server.listener->close();
        n_server = {};
        // The keep task lets the hub go once its stop is asked for.
        n->stop();
        runtime.handle().block_on(velkarond::helper::stop_all(n));
        n->endpoint.close();
        const std::weak_ptr<Daemon> gone = n;
        n.reset();
        ASSERT_TRUE(own_devices::until([&] { return gone.expired(); }, 20s)) << "N let go";
        start_n();
        if (HasFatalFailure()) return;
        velkarond::recovering::resume(n);
    }

    static std::optional<std::uint16_t> port_of_helper(const velkarond::helper::Helper& helper) {
        if (const auto& udp = helper.hub->endpoint.udp_addr()) return udp->port;
        return std::nullopt;
    }

    std::array<Key32, 2> device_keys{};
    std::array<std::string, 2> device_names;
    Key32 d1_link{};
    std::vector<std::string> old_discovery;
    std::uint64_t lost_at = 0;
    std::size_t p1_account_entries = 0;
    std::string fingerprint;
    std::string words;
};

TEST_F(RecoveringEndToEnd, WhatAGuardianGivesBackCountsBeforeAnyoneConfirms) {
    // Before the finish the helper takes in every copy its guardians keep
    // for pat, and the status counts the account as back.
    const auto started = start_recovery();
    ASSERT_TRUE(started);
    const auto helper = helper_of_n();
    ASSERT_TRUE(helper);
    std::string last;
    ASSERT_TRUE(tended_until(60s, [&] {
        const auto now = status_of_n();
        last = now ? ::testing::PrintToString(now->held) : "no reply";
        return now && now->held == 1u;
    })) << "held " << last;
    const auto given = [&] {
        auto core = helper->hub->core();
        return velkarond::recovering::copies_in(*core, pat->log.id());
    }();
    const auto account_copy = std::ranges::find_if(given, [&](const auto& c) { return c.first == account; });
    ASSERT_NE(account_copy, given.end()) << "the account is among what was given back";
    EXPECT_GE(account_copy->second.size(), p1_account_entries);
    EXPECT_TRUE(own_devices::until(
        [&] {
            auto core = helper->hub->core();
            const auto now = velkarond::recovering::copies_in(*core, pat->log.id());
            return std::ranges::any_of(now, [&](const auto& c) { return c.first == spaces[0] && !c.second.empty(); });
        },
        30s))
        << "so is g1's relationship with pat";
}

TEST_F(RecoveringEndToEnd, TwoOfThreeGuardiansGiveBackTheIdentityAndTheAccount) {
    confirmed_by_two();
    if (HasFatalFailure()) return;
    ASSERT_EQ(std::ranges::count(words, ' '), 23) << "24 words";

    const auto finished = finish_over_socket();
    ASSERT_TRUE(finished) << finished.error().second;
    EXPECT_TRUE(finished->account) << "the guardians' copy brought the account back";
    EXPECT_EQ(finished->words.view(), words);
    std::vector<std::pair<std::array<std::uint8_t, 8>, std::optional<std::string>>> again;
    for (const auto& p : finished->pair_again) again.emplace_back(p.key, p.name);
    std::ranges::sort(again);
    decltype(again) expected{{first_eight(device_keys[0]), device_names[0]}, {first_eight(device_keys[1]), device_names[1]}};
    std::ranges::sort(expected);
    EXPECT_EQ(again, expected) << "D1 and D2, by name";
    EXPECT_TRUE(!finished->not_heard || finished->not_heard->empty()) << "both guardians took the hand-over";
    const auto d1_row = std::ranges::find_if(finished->lost_devices,
                                             [&](const auto& l) { return l.key == first_eight(device_keys[0]); });
    ASSERT_NE(d1_row, finished->lost_devices.end()) << "D1 is a lost device";

    // Pat is back on N, and her old devices hold no power.
    {
        auto core = n->core();
        ASSERT_TRUE(core->identity);
        EXPECT_EQ(core->identity->log.id(), pat->log.id());
        EXPECT_EQ(core->account_id(), account) << "her own account, not a new one";
        std::set<Key32> contacts;
        for (const auto& c : core->contacts()) contacts.insert(c.identity);
        for (const auto& guard : guards) EXPECT_TRUE(contacts.contains(guard.log.id())) << "her contacts are back";
    }
    EXPECT_EQ(power_on_n(device_keys[0]), 0u);
    EXPECT_EQ(power_on_n(device_keys[1]), 0u);
    EXPECT_TRUE(own_devices::until(
        [&] {
            auto core = n->core();
            return velkarond::core::open_in(core->holders, spaces[0]) && velkarond::core::open_in(core->holders, spaces[1]);
        },
        30s))
        << "her relationships with g1 and g2 are back";

    const auto discovery = recovering_disk::secrets_named(*n, "discovery");
    ASSERT_EQ(discovery.size(), 1u) << "one discovery secret";
    EXPECT_EQ(std::ranges::count(old_discovery, discovery.front()), 0) << "and a new one";
    EXPECT_TRUE(own_devices::until([&] { return !names_d1_as_host(); }, 10s)) << "D1 is out of the reach records";
    EXPECT_TRUE(account_holds_d1s_setting()) << "what D1 wrote before the time of loss stays";
    EXPECT_EQ(d1_row->set_aside.value_or(0), 0u);

    // The hand-over is done: nobody is waited for and the helper is gone.
    const auto record = velkarond::recovering::load_recovered(pn);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->handing);
    EXPECT_FALSE(helper_of_n());
    EXPECT_FALSE(std::filesystem::exists(pn.recovery_helper()));
    EXPECT_FALSE(std::filesystem::exists(pn.recovering()));
    const auto after = status_of_n();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->under_way);
}


TEST_F(RecoveringEndToEnd, AGuardianOfflineAtTheFinishIsWaitedForAcrossARestartAndReachedWhenBack) {
    velkarond_test::LogCapture kept({"velkarond::recovering"}, spdlog::level::info, 4096, true);
    confirmed_by_two();
    if (HasFatalFailure()) return;
    persona_offline(2);

    const auto finished = finish_over_socket();
    ASSERT_TRUE(finished) << finished.error().second;
    EXPECT_TRUE(finished->account);
    ASSERT_TRUE(finished->not_heard);
    EXPECT_EQ(*finished->not_heard, std::vector<std::string>{"g2"}) << "g1 took the hand-over, g2 is waited for";
    const auto record = velkarond::recovering::load_recovered(pn);
    ASSERT_TRUE(record && record->handing);
    ASSERT_EQ(record->handing->guardians.size(), 1u);
    EXPECT_EQ(record->handing->guardians[0].persona, velkaron_encoding::text::hex(personas[2]));
    const auto port = record->handing->port;
    ASSERT_TRUE(port);
    ASSERT_TRUE(helper_of_n()) << "the helper stays for g2";
    EXPECT_EQ(port_of_helper(*helper_of_n()), port);
    EXPECT_TRUE(std::filesystem::exists(pn.recovery_helper()));

    // Across a restart of N the helper comes back on the port it had.
    restart_n();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(within(30s, [&] { return helper_of_n() != nullptr; })) << "the keep task starts the helper again";
    EXPECT_EQ(port_of_helper(*helper_of_n()), port);
    EXPECT_TRUE(std::filesystem::exists(pn.recovery_helper()));
    const auto still = velkarond::recovering::load_recovered(pn);
    ASSERT_TRUE(still && still->handing);
    EXPECT_EQ(still->handing->guardians.size(), 1u) << "g2 is still waited for";

    // Once g2 is back its persona meets the helper, a hand round reaches
    // it, and the helper goes with its directory.
    persona_back(2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(tended_until(120s, [&] {
        return !helper_of_n() && !std::filesystem::exists(pn.recovery_helper());
    })) << ::testing::PrintToString(kept.lines());
    EXPECT_FALSE(kept.containing("a guardian who confirmed now knows this device").empty());
    const auto after = velkarond::recovering::load_recovered(pn);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->handing) << "nobody is waited for";
}

}  // namespace recovering_end_to_end

}  // namespace
