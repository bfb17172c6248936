// A lost identity comes back. Ada (two devices) knows Cid, Dee and Eve
// (one device each), writes to Cid, and names the three her guardians:
// threshold 2, a delay of 2 seconds. Both of her devices are lost:
// stopped, their data folders deleted. On a new device she starts a
// recovery with Cid's invitation and asks Dee and Eve through invitations
// of its own; the guardians endorse and, once the delay is over, confirm;
// the finish gives her back her identity with its contacts and
// conversations, and her old devices' keys are out of it. A recovery that
// two of the three refuse for good never comes into effect and cannot be
// finished.

#include <cctype>
#include <filesystem>

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/groups.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

namespace journey_recover {

using namespace testbed;

constexpr std::uint64_t DELAY_SECONDS = 2;
const std::vector<std::string> GUARDIANS{"Cid", "Dee", "Eve"};

Reference named(const std::string& name) { return Reference::text(name); }

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// What a guardian's device shows of guarding Ada, when it guards her.
std::optional<table::Guarded> guarding_ada(const Device& g) {
    auto got = g.ask<table::GuardingReply>(table::GuardingArgs{});
    if (!got) return std::nullopt;
    for (auto& row : got->guarding) {
        if (row.name == "Ada") return row;
    }
    return std::nullopt;
}

// The recovery of that fingerprint as a guardian's device shows it, with
// the guardian's own clock.
struct Shown {
    table::RecoveryShown row;
    std::uint64_t now_ms = 0;
};
std::optional<Shown> shown_on(const Device& g, const std::string& fingerprint) {
    auto got = g.ask<table::GuardingReply>(table::GuardingArgs{});
    if (!got) return std::nullopt;
    for (const auto& person : got->guarding) {
        if (person.name != "Ada") continue;
        for (const auto& r : person.recoveries) {
            if (r.fingerprint == fingerprint) return Shown{r, got->now_ms};
        }
    }
    return std::nullopt;
}

// The recovery as the new device shows it.
std::optional<table::RecoverReply> recovery_on(const Device& d) {
    auto got = d.ask<table::RecoverReply>(table::RecoverArgs{});
    if (!got) return std::nullopt;
    return *got;
}

std::string shown_text(const std::optional<table::RecoverReply>& r) {
    if (!r) return "no reply";
    return ::testing::PrintToString(std::make_tuple(r->under_way, r->endorsed.value_or(0), r->confirmed.value_or(0),
                                                    r->in_effect.value_or(false), r->held.value_or(0)));
}

template <class A>
Reply<table::GuardingReply> decide(const Device& g, const std::string& fingerprint) {
    A args;
    args.who = named("Ada");
    args.fingerprint = fingerprint;
    if constexpr (requires(A a) { a.understood; }) args.understood = true;
    return g.ask<table::GuardingReply>(args);
}

// The short keys of a contact's devices as `d` knows them from the
// contact's identity log.
std::set<ShortId> their_devices(const Device& d, const ShortId& who) {
    table::ContactStatusArgs args;
    args.who = ref_of(who);
    auto got = d.ask<table::ContactStatusReply>(args);
    std::set<ShortId> out;
    if (got) {
        for (const auto& s : got->devices) out.insert(s.key);
    }
    return out;
}

// The entries `d` holds of the space of that short id; none when it does
// not hold it.
std::optional<std::uint64_t> entries_of(const Device& d, const std::array<std::uint8_t, 8>& space) {
    auto s = d.ask<table::StatusReply>(table::StatusArgs{});
    if (!s) return std::nullopt;
    for (const auto& x : s->spaces) {
        if (x.id == space) return x.entries;
    }
    return std::nullopt;
}

std::optional<table::SpaceShown> account_of(const Device& d) {
    auto s = d.ask<table::StatusReply>(table::StatusArgs{});
    if (!s) return std::nullopt;
    for (const auto& x : s->spaces) {
        if (x.kind == "account") return x;
    }
    return std::nullopt;
}

ShortId short_of(const std::string& hex) {
    ShortId out{};
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

class JourneyRecover : public Bed {
  protected:
    // Ada on two devices, Cid, Dee and Eve on one each, all on one LAN;
    // Ada meets each and names the three her guardians.
    void SetUp() override {
        Bed::SetUp();
        if (IsSkipped() || HasFailure()) return;
        lan = lab.lan();
        ada1 = &device("ada1", lan);
        ada2 = &device("ada2", lan);
        for (const auto& name : GUARDIANS) {
            std::string lower = name;
            lower[0] = static_cast<char>(std::tolower(lower[0]));
            guards.push_back(&device(lower, lan));
        }
        ASSERT_FALSE(HasFailure());
        // Pairing over multicast DNS has journeys of its own; here the
        // laptop is found at the address it shows.
        one_person({ada1, ada2}, "Ada", &words, Find::ByAddress);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(std::ranges::count(words, ' '), 23) << "24 words: " << words;
        for (std::size_t i = 0; i < guards.size(); ++i) {
            ASSERT_EQ(set_up(*guards[i], GUARDIANS[i]), "");
            auto met = meet(*ada1, "Ada", *guards[i], GUARDIANS[i]);
            ASSERT_TRUE(met) << met.error();
            ids.push_back(met->first);
            ada = met->second;
        }
        old_keys = {short_of(own_key(*ada1)), short_of(own_key(*ada2))};
        name_the_guardians();
    }

    void name_the_guardians() {
        for (const auto& name : GUARDIANS) {
            table::GuardiansAskArgs asking;
            asking.who = named(name);
            auto asked = ada1->ask<table::NameReply>(asking);
            ASSERT_TRUE(asked) << name << ": " << asked.error();
            EXPECT_EQ(asked->name, name);
        }
        for (std::size_t i = 0; i < guards.size(); ++i) {
            ASSERT_TRUE(eventually([&] {
                auto got = guards[i]->ask<table::GuardingReply>(table::GuardingArgs{});
                return got && got->asked == std::vector<std::string>{"Ada"};
            })) << GUARDIANS[i] << " is not asked";
            table::GuardingAcceptArgs accept;
            accept.who = named("Ada");
            auto accepted = guards[i]->ask<table::GuardingAcceptReply>(accept);
            ASSERT_TRUE(accepted) << GUARDIANS[i] << ": " << accepted.error();
            EXPECT_FALSE(accepted->already);
        }
        std::vector<std::string> ready;
        ASSERT_TRUE(eventually([&] {
            auto got = ada1->ask<table::GuardiansReply>(table::GuardiansArgs{});
            if (!got) return false;
            ready = got->ready;
            std::ranges::sort(ready);
            return ready == GUARDIANS;
        })) << ::testing::PrintToString(ready);
        table::GuardiansSetArgs set;
        set.who.emplace();
        for (const auto& name : GUARDIANS) set.who->push_back(named(name));
        set.threshold = 2;
        set.delay = DELAY_SECONDS;
        set.words = velkaron_interface::typed::SecretText(std::string(words));
        auto done = ada1->ask<table::GuardiansSetReply>(set);
        ASSERT_TRUE(done) << done.error();
        EXPECT_FALSE(done->pending);
        EXPECT_EQ(done->threshold, 2u);
        EXPECT_EQ(done->delay, DELAY_SECONDS);
        for (std::size_t i = 0; i < guards.size(); ++i) {
            ASSERT_TRUE(eventually([&] {
                const auto g = guarding_ada(*guards[i]);
                return g && g->threshold == 2u && g->guardians == 3u;
            })) << GUARDIANS[i] << " does not guard Ada";
        }
    }

    // Every guardian keeps Ada's whole account as her first device holds
    // it, and holds what each of her contacts shares with her.
    void guardians_keep_the_account() {
        const auto account = account_of(*ada1);
        ASSERT_TRUE(account);
        for (std::size_t i = 0; i < guards.size(); ++i) {
            std::optional<std::uint64_t> kept;
            ASSERT_TRUE(eventually([&] {
                kept = entries_of(*guards[i], account->id);
                return kept && *kept >= account->entries;
            })) << GUARDIANS[i] << " keeps " << kept.value_or(0) << " of " << account->entries;
        }
    }

    // Ada's devices are lost: stopped, and their data folders deleted.
    void ada_loses_her_devices() {
        for (Device* d : {ada1, ada2}) {
            ASSERT_EQ(d->stop(), "") << d->name();
            std::error_code ec;
            for (const auto& item : std::filesystem::directory_iterator(d->home())) {
                if (item.path().filename() != "config.toml") std::filesystem::remove_all(item.path(), ec);
            }
            ASSERT_FALSE(ec) << ec.message();
        }
        lost_at = now_ms();
    }

    // On a new device Ada starts a recovery with Cid's invitation; Dee and
    // Eve accept invitations of the new device's own. Every guardian shows the recovery.
    void recovery_starts(Device& fresh) {
        table::GuardingInviteArgs inviting;
        inviting.who = named("Ada");
        auto invitation = guards[0]->ask<table::GuardingInviteReply>(inviting);
        ASSERT_TRUE(invitation) << invitation.error();
        EXPECT_EQ(invitation->name, "Ada");
        table::RecoverStartArgs start;
        start.code = invitation->code;
        auto started = fresh.ask<table::RecoverStartReply>(start);
        ASSERT_TRUE(started) << started.error();
        fingerprint = started->fingerprint;
        // One invitation for each: a taken invitation is spent.
        for (std::size_t i : {1u, 2u}) {
            auto own = fresh.ask<table::RecoverInviteReply>(table::RecoverInviteArgs{});
            ASSERT_TRUE(own) << own.error();
            EXPECT_EQ(own->fingerprint, fingerprint);
            table::AcceptArgs accept;
            accept.code = own->code;
            accept.for_ = named("Ada");
            auto accepted = guards[i]->ask<table::AcceptReply>(accept);
            ASSERT_TRUE(accepted) << GUARDIANS[i] << ": " << accepted.error();
            EXPECT_EQ(accepted->name, "recovery for Ada");
        }
        for (std::size_t i = 0; i < guards.size(); ++i) {
            ASSERT_TRUE(eventually([&] { return shown_on(*guards[i], fingerprint).has_value(); }))
                << GUARDIANS[i] << " is not shown the recovery";
        }
    }

    // Until the guardian counts `endorsed` endorsements, the others'
    // carried to it through the new device, and its own clock says the
    // delay is over, counted from when it first saw the recovery.
    void delay_over_for(std::size_t i, std::uint64_t endorsed) {
        std::optional<Shown> now;
        ASSERT_TRUE(eventually([&] {
            now = shown_on(*guards[i], fingerprint);
            return now && now->row.endorsed >= endorsed && now->row.confirm_from_ms &&
                   now->now_ms >= *now->row.confirm_from_ms;
        })) << GUARDIANS[i] << " counts " << (now ? now->row.endorsed : 0) << " endorsed";
    }

    // Ada loses her devices and gets her identity back on `fresh`: every
    // guardian endorses, and confirms once its wait is over; the finish.
    Reply<table::RecoverFinishReply> recovered(Device& fresh) {
        ada_loses_her_devices();
        if (HasFailure()) return std::unexpected(NoReply{0, "the devices were not lost"});
        recovery_starts(fresh);
        if (HasFailure()) return std::unexpected(NoReply{0, "no recovery started"});
        for (std::size_t i = 0; i < guards.size(); ++i) {
            auto endorsed = decide<table::GuardingEndorseArgs>(*guards[i], fingerprint);
            if (!endorsed) return std::unexpected(NoReply{0, GUARDIANS[i] + ": " + endorsed.error().text});
        }
        for (std::size_t i = 0; i < guards.size(); ++i) {
            delay_over_for(i, guards.size());
            if (HasFailure()) return std::unexpected(NoReply{0, GUARDIANS[i] + " may not confirm"});
            auto confirmed = decide<table::GuardingConfirmArgs>(*guards[i], fingerprint);
            if (!confirmed) return std::unexpected(NoReply{0, GUARDIANS[i] + ": " + confirmed.error().text});
        }
        std::optional<table::RecoverReply> status;
        const bool ready = eventually([&] {
            status = recovery_on(fresh);
            return status && status->in_effect == true && status->held.value_or(0) >= 1u && status->confirmed >= 2u;
        });
        EXPECT_TRUE(ready) << "(under way, endorsed, confirmed, in effect, held) " << shown_text(status);
        if (!ready) return std::unexpected(NoReply{0, "the recovery did not come into effect"});
        EXPECT_EQ(status->threshold, 2u);
        EXPECT_EQ(status->fingerprint, fingerprint);
        table::RecoverFinishArgs finish;
        finish.lost_at = lost_at;
        return fresh.ask<table::RecoverFinishReply>(finish);
    }

    // Once every guardian keeps her account, Ada loses her devices and
    // gets her identity back on a new one, `ada3`.
    Reply<table::RecoverFinishReply> kept_then_recovered() {
        guardians_keep_the_account();
        if (HasFailure()) return std::unexpected(NoReply{0, "the guardians do not keep the account"});
        ada3 = &device("ada3", lan);
        if (HasFailure()) return std::unexpected(NoReply{0, "no new device"});
        return recovered(*ada3);
    }

    // Ada, with a group and a conversation with Cid and Dee, gets her
    // identity back on a new device, which then talks with them again
    // both ways in each.
    void talks_again() {
        Device& cid = *guards[0];
        Device& dee = *guards[1];
        const GroupId walk = a_walk_with_cid_and_dee();
        ASSERT_FALSE(HasFailure());
        auto finished = kept_then_recovered();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(finished) << finished.error();
        Device& fresh = *ada3;

        EXPECT_TRUE(eventually([&] { return group_texts(fresh, walk).contains(WALK_TEXT); })) << "the group is back";
        const std::string after = "Back again";
        ASSERT_TRUE(say(fresh, ids[0], after));
        EXPECT_TRUE(eventually([&] { return texts(messages(cid, ada)).contains(after); }));
        ASSERT_TRUE(say_in(fresh, walk, "Ada: yes"));
        EXPECT_TRUE(eventually([&] { return group_texts(dee, walk).contains("Ada: yes"); }));
        // Cid answers once Ada's message reached him: until the new device's
        // keep of the group has, what her lost devices began there waits, and
        // with no host between them it may come after Dee has it.
        EXPECT_TRUE(eventually([&] { return group_texts(cid, walk).contains("Ada: yes"); }));
        ASSERT_TRUE(say_in(cid, walk, "Cid: welcome back"));
        EXPECT_TRUE(eventually([&] { return group_texts(fresh, walk).contains("Cid: welcome back"); }));
    }

    // A group Ada makes on her first device with Cid and Dee, who join it;
    // Dee writes in it.
    GroupId a_walk_with_cid_and_dee() {
        table::GroupCreateArgs create;
        create.name = "Walk";
        create.people = std::vector<Reference>{ref_of(ids[0]), ref_of(ids[1])};
        auto made = ada1->ask<table::GroupCreateReply>(create);
        EXPECT_TRUE(made) << made.error();
        if (!made) return {};
        const GroupId walk = made->group;
        for (Device* d : {guards[0], guards[1]}) {
            EXPECT_TRUE(eventually([&] { return offered(*d, walk); })) << d->name();
            auto got = join_group(*d, walk);
            EXPECT_TRUE(got) << d->name() << ": " << got.error();
        }
        EXPECT_TRUE(say_in(*guards[1], walk, WALK_TEXT));
        EXPECT_TRUE(eventually([&] {
            return group_texts(*ada1, walk).contains(WALK_TEXT) && group_texts(*guards[0], walk).contains(WALK_TEXT);
        }));
        return walk;
    }
    static inline const std::string WALK_TEXT = "Dee: Sunday?";

    int lan = 0;
    Device* ada1 = nullptr;
    Device* ada2 = nullptr;
    Device* ada3 = nullptr;
    std::vector<Device*> guards;  // Cid, Dee, Eve
    std::vector<ShortId> ids;     // each guardian as Ada's devices list them
    ShortId ada{};                // Ada as her guardians list her
    std::vector<ShortId> old_keys;
    std::string words;
    std::string fingerprint;
    std::uint64_t lost_at = 0;
};

}  // namespace journey_recover

using namespace journey_recover;

TEST_F(JourneyRecover, TheGuardiansGiveBackTheIdentityWithItsContactsAndSpaces) {
    Device& cid = *guards[0];
    // Before the loss: a conversation with Cid.
    const std::string before = "Written before the loss";
    ASSERT_TRUE(say(*ada2, ids[0], before));
    ASSERT_TRUE(eventually([&] { return texts(messages(cid, ada)).contains(before); }));
    auto finished = kept_then_recovered();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(finished) << finished.error();
    Device& fresh = *ada3;
    EXPECT_TRUE(finished->account) << "the guardians gave the account back";
    EXPECT_EQ(std::ranges::count(finished->words.view(), ' '), 23) << "new words, 24 of them";
    std::set<std::pair<ShortId, std::string>> again;
    for (const auto& p : finished->pair_again) again.emplace(p.key, p.name.value_or(""));
    EXPECT_EQ(again, (std::set<std::pair<ShortId, std::string>>{{old_keys[0], "ada1"}, {old_keys[1], "ada2"}}));

    // She is Ada again, with the new words, her contacts and what she shared.
    auto own = fresh.ask<table::StatusReply>(table::StatusArgs{});
    ASSERT_TRUE(own) << own.error();
    ASSERT_TRUE(own->identity);
    EXPECT_EQ(*own->identity, ada);
    table::RecoveryCheckArgs check;
    check.words = velkaron_interface::typed::SecretText(std::string(finished->words.view()));
    auto checked = fresh.ask<table::Done>(check);
    EXPECT_TRUE(checked) << checked.error();
    for (std::size_t i = 0; i < guards.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return all_list({&fresh}, GUARDIANS[i]); })) << GUARDIANS[i];
    }
    EXPECT_TRUE(eventually([&] { return texts(messages(fresh, ids[0])).contains(before); }))
        << "the conversation with Cid is back";

    // Her old devices' keys are out of her identity, as every guardian
    // sees it and as her new device lists its own.
    const std::set<ShortId> now_hers{short_of(own_key(fresh))};
    for (std::size_t i = 0; i < guards.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return their_devices(*guards[i], ada) == now_hers; })) << GUARDIANS[i];
    }
    EXPECT_EQ(devices(fresh).size(), 1u);

    // The hand-over ends: nobody is waited for and the helper goes.
    std::optional<table::RecoverReply> status;
    EXPECT_TRUE(eventually([&] {
        status = recovery_on(fresh);
        return status && !status->under_way;
    })) << shown_text(status);
}

// Cid and Dee host themselves, as always-on devices do: the new device
// also finds them through the hosts their spaces name, and its keeps bring
// the conversation and the group back on their side.
TEST_F(JourneyRecover, TheRecoveredDeviceTalksAgainInItsGroupAndConversations) {
    for (Device* d : {guards[0], guards[1]}) {
        table::HostArgs host;
        host.addresses = std::vector<std::string>{ip_of(*d, lan) + ":" + std::to_string(PORT)};
        auto hosted = d->ask<table::HostReply>(host);
        ASSERT_TRUE(hosted) << d->name() << ": " << hosted.error();
    }
    talks_again();
}

// No host anywhere: once the recovery is in effect on Cid's and Dee's side,
// everything Ada's lost devices began there waits for the new device's
// keeps, which come only when they meet; they still show themselves to her
// on the network, so the new device finds them there.
TEST_F(JourneyRecover, TheRecoveredDeviceTalksAgainOnTheLocalNetworkAlone) { talks_again(); }

TEST_F(JourneyRecover, ARecoveryTwoGuardiansRefuseForGoodNeverFinishes) {
    guardians_keep_the_account();
    ASSERT_FALSE(HasFailure());
    ada_loses_her_devices();
    ASSERT_FALSE(HasFailure());
    auto& fresh = device("ada3", lan);
    ASSERT_FALSE(HasFailure());
    recovery_starts(fresh);
    ASSERT_FALSE(HasFailure());

    // Dee and Eve say never to confirm it; Cid endorses it, and once the
    // delay is over may still not confirm it alone.
    for (std::size_t i : {1u, 2u}) {
        auto never = decide<table::GuardingNeverArgs>(*guards[i], fingerprint);
        ASSERT_TRUE(never) << GUARDIANS[i] << ": " << never.error();
        EXPECT_TRUE(eventually([&] {
            const auto g = guarding_ada(*guards[i]);
            return g && g->never == std::vector<std::string>{fingerprint};
        })) << GUARDIANS[i];
    }
    auto endorsed = decide<table::GuardingEndorseArgs>(*guards[0], fingerprint);
    ASSERT_TRUE(endorsed) << endorsed.error();
    std::optional<table::RecoverReply> status;
    ASSERT_TRUE(eventually([&] {
        status = recovery_on(fresh);
        return status && status->endorsed == 1u;
    })) << "Cid's endorsement reaches the new device: " << shown_text(status);
    delay_over_for(0, 1);
    ASSERT_FALSE(HasFailure());
    auto alone = decide<table::GuardingConfirmArgs>(*guards[0], fingerprint);
    ASSERT_FALSE(alone) << "Cid confirmed a recovery only one guardian endorsed";
    EXPECT_EQ(alone.error().text, "1 of 3 guardians have endorsed this recovery; it waits for 2");
    for (std::size_t i : {1u, 2u}) {
        for (const bool confirming : {false, true}) {
            auto again = confirming ? decide<table::GuardingConfirmArgs>(*guards[i], fingerprint)
                                    : decide<table::GuardingEndorseArgs>(*guards[i], fingerprint);
            ASSERT_FALSE(again) << GUARDIANS[i] << " acted on what they refused for good";
            EXPECT_EQ(again.error().text, "You told this device never to confirm that recovery of Ada");
        }
    }

    // So it stays short of its guardians, not in effect, and the finish is
    // refused with the device still no one's.
    status = recovery_on(fresh);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->under_way);
    EXPECT_NE(status->in_effect, true);
    EXPECT_EQ(status->confirmed.value_or(0), 0u);
    table::RecoverFinishArgs finish;
    finish.lost_at = lost_at;
    auto finished = fresh.ask<table::RecoverFinishReply>(finish);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text,
              "Your guardians have not all confirmed yet: 1 endorsed, 0 confirmed, of 2 needed. Try again later.");
    auto own = fresh.ask<table::StatusReply>(table::StatusArgs{});
    ASSERT_TRUE(own) << own.error();
    EXPECT_FALSE(own->identity) << "the new device belongs to no one";
    EXPECT_TRUE(recovery_on(fresh).value_or(table::RecoverReply{}).under_way);
}

}  // namespace
