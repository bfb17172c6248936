// Pat names her guardians through the control sockets of her devices: g1,
// g2 and g3 accept and take office; then she proposes g1, g2 and g4, her
// device-power device may not object, her admin device does, and the
// guardians wait twice as long.

#include <gtest/gtest.h>

#include "identity/guardians.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/tests/guardian_people.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace guardians_scenario {

using namespace guardian_people;
namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
namespace relationship = velkaron_space::relationship;
namespace table = velkaron_interface::table;

// Takes its people and hubs from GuardianPeople. Mind the indices: g(i), name(i) and personas[i]
// go by the guardian's number, from 1, while spaces, guards and guard_accounts start at 0, so g4
// is g(4) but guards[3].
class GuardiansScenario : public GuardianPeople {};

// One long body, because every stage needs the state the one before it left: a standing policy, a
// pending change to it, and an objection to that change.
TEST_F(GuardiansScenario, ThreeTakeOfficeThenAChangeIsObjectedTo) {
    three_take_office();
    // A fatal assertion inside three_take_office returns from that function alone, so the body has
    // to stop itself.
    if (HasFatalFailure()) return;
    // Pat's log: the policy and a fresh key after it; the marks, held copy
    // nodes and the applied setting in her account.
    {
        auto core = p1().core();
        const auto& log = core->identity->log;
        const auto policy = ig::current_policy(log);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->commitments.size(), 3u);
        EXPECT_EQ(policy->threshold, 2u);
        EXPECT_EQ(policy->delay, 2u);
        EXPECT_TRUE(log.dag().reaches(policy->entry, log.state()->encryption_key->entry));
        const auto settings = velkaron_space::account::settings(core->account()->space->state());
        EXPECT_TRUE(std::ranges::any_of(settings, [&](const auto& s) { return s.key == guardians::applied_key(policy->entry); }));
        // Pat has g4 as a contact but has not named him yet, so g4 is the one contact without her
        // account and, in the loop below, the one space without a held copy node.
        for (const auto& c : core->contacts()) EXPECT_EQ(c.account_given, c.display_name != "g4") << c.display_name;
        for (std::size_t i = 1; i <= GUARDS; ++i) {
            const auto* space = velkarond::core::open_in(core->holders, spaces[i - 1]);
            ASSERT_TRUE(space);
            EXPECT_EQ(relationship::held_node(*space, pat->log.id(), account).has_value(), i != 4) << name(i);
        }
    }
    for (std::size_t i = 1; i <= 3; ++i) {
        // The account is given when pat names them, which may be before the
        // guardian saw the held copy node; it pulls the account once it has.
        ASSERT_TRUE(own_devices::until([&] { return !g(i).core()->held_taken(pat->log.id()).empty(); }, 30s)) << name(i);
        // Reconciles with every device of pat's that this guardian has a session with, so the
        // account comes over now and not whenever the hub next gets to it.
        for (const auto& session : g(i).sessions->sessions_of(pat->log.id())) {
            auto pulled = runtime.handle().block_on(g(i).reconcile(session, account));
            ASSERT_TRUE(pulled) << pulled.error().message();
        }
        EXPECT_TRUE(own_devices::until([&] {
            const auto listed = guarding(i);
            return listed && listed->guarding.size() == 1 && listed->guarding[0].account_copy;
        }, 30s)) << name(i);
        const auto listed = guarding(i);
        ASSERT_TRUE(listed && listed->guarding.size() == 1);
        // row refers into listed, which has to stay in scope for as long as row is used.
        const auto& row = listed->guarding[0];
        EXPECT_EQ(row.name, "pat");
        EXPECT_EQ(row.guardians, 3u);
        EXPECT_EQ(row.threshold, 2u);
        EXPECT_EQ(row.delay_text, "2 seconds");
        EXPECT_TRUE(std::ranges::equal(row.persona, personas[i]));
    }

    // The change: g4 asked and accepting, g1 and g2 accepting again for a
    // persona that the standing set does not use.
    table::GuardiansAskArgs asking;
    asking.who = ref("g4");
    ASSERT_TRUE(ask<table::NameReply>(p1(), asking));
    // The ask must have reached g4 before he accepts; it crosses from P1 in the background.
    ASSERT_TRUE(own_devices::until([&] {
        const auto listed = guarding(4);
        return listed && listed->asked == std::vector<std::string>{"pat"};
    }));
    for (std::size_t i : {1, 2, 4}) accepts(i);
    // P1 has to see all three new personas first, or the proposal would be refused for a guardian
    // who has not accepted.
    ASSERT_TRUE(ready({"g1", "g2", "g4"}));
    // Opened before the proposal so that no guardian's notice of the change can be missed.
    velkarond_test::LogCapture seen_lines({"velkarond::guardians"}, spdlog::level::info, 256);
    const auto proposed = ask<table::GuardiansSetReply>(p1(), naming({1, 2, 4}, std::nullopt, false));
    ASSERT_TRUE(proposed) << proposed.error().second;
    // Guardians are in office now, so a new set waits for them, unlike a first naming. The
    // standing policy stays the current one meanwhile, which is why changes_of is asked below for
    // changes to its entry.
    EXPECT_TRUE(proposed->pending);
    EXPECT_EQ(proposed->threshold, 2u);

    std::string print;
    Key32 change{};
    {
        auto core = p1().core();
        const auto& log = core->identity->log;
        const auto changes = guardians::changes_of(log, ig::current_policy(log)->entry);
        ASSERT_EQ(changes.size(), 1u);
        change = changes[0].first;
        print = guardians::change_fingerprint(changes[0].second);
    }
    // Each guardian in office sees it once, 8 bytes of its id, its
    // fingerprint, and when it may be confirmed.
    const auto change_row = [&](std::size_t i) -> std::optional<table::GuardianChange> {
        const auto listed = guarding(i);
        if (!listed || listed->guarding.size() != 1 || listed->guarding[0].changes.size() != 1) return std::nullopt;
        return listed->guarding[0].changes[0];
    };
    // Reads the stored time of first sighting, kept under the hex form of the change's id; nullopt
    // when the change has not been recorded.
    const auto first_seen = [&](std::size_t i) {
        const auto seen = guardians::load_seen(g(i));
        const auto it = seen.first.find(guardians::hex(change));
        return it == seen.first.end() ? std::optional<std::uint64_t>{} : it->second;
    };
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(own_devices::until([&] { return change_row(i).has_value(); }, 30s)) << name(i);
        const auto row = *change_row(i);
        EXPECT_EQ(row.id, Bytes(change.begin(), change.begin() + 8));
        EXPECT_EQ(row.fingerprint, print);
        EXPECT_FALSE(row.objected);
        EXPECT_EQ(row.confirm_delay, 2u);
        ASSERT_TRUE(first_seen(i));
        // Measured from this guardian's own stored sighting, so the three may differ: the 2 second
        // delay adds 2000 ms to it.
        EXPECT_EQ(row.confirm_from_ms, *first_seen(i) + 2000);
        EXPECT_EQ(row.guardians, 3u);
    }
    // The hubs share this process, so one capture holds the lines of all of them. Each guardian
    // was listed several times by the polls above, and three lines in all means that listing again
    // does not log again.
    std::size_t told = 0;
    for (const auto& l : seen_lines.lines()) told += l.find("a change of pat's guardians was asked for") != std::string::npos;
    EXPECT_EQ(told, 3u) << "once on each guardian in office";
    // g4 is told that a change names him, but he guards nobody until it takes effect.
    ASSERT_TRUE(own_devices::until([&] {
        const auto listed = guarding(4);
        return listed && listed->named_in_change == std::vector<std::string>{"pat"} && listed->guarding.empty();
    }));
    {
        const auto shown = guardians_of_pat();
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->changes.size(), 1u);
        EXPECT_EQ(shown->changes[0].names, (std::vector<std::string>{"g1", "g2", "g4"}));
        EXPECT_TRUE(shown->changes[0].waits_until_ms);
        // Pat's own view carries the whole id, where a guardian's row has its first 8 bytes.
        EXPECT_EQ(shown->changes[0].id, Bytes(change.begin(), change.end()));
        EXPECT_EQ(shown->changes[0].needed, 2u);
    }
    const std::string under_way = "A change of your guardians is under way (fingerprint \"" + print +
                                  "\"): it must take effect first, or you give it up by objecting to it";
    // Even the identical set is refused while a change is pending.
    const auto again = ask<table::GuardiansSetReply>(p1(), naming({1, 2, 4}, std::nullopt, false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (SocketRefusal{1, under_way}));

    // P2, a device-power device, may not object, even to the one change
    // it knows is under way.
    ASSERT_TRUE(own_devices::until([&] {
        // Waiting for the entry to reach P2 makes sure the refusal below is about the device's
        // power and not about a change it has yet to hear of.
        auto core = p2().core();
        return core->identity->log.get(change) != nullptr;
    }));
    const auto p2_before = heads(p2());
    const auto refused = ask<table::Done>(p2(), table::GuardiansObjectArgs{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (SocketRefusal{1, "Only an admin device may object"}));
    EXPECT_EQ(heads(p2()), p2_before);

    // The admin device objects: every guardian waits twice as long, and
    // naming is open again.
    const auto objected = ask<table::Done>(p1(), table::GuardiansObjectArgs{});
    ASSERT_TRUE(objected) << objected.error().second;
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(own_devices::until([&] {
            const auto row = change_row(i);
            return row && row->objected;
        }, 30s)) << name(i);
        const auto row = *change_row(i);
        EXPECT_EQ(row.confirm_delay, 4u);
        EXPECT_EQ(row.confirm_delay_text, "4 seconds");
        // The objection doubles the delay from 2 to 4 seconds but does not restart it: the 4000 ms
        // still count from the first sighting.
        EXPECT_EQ(row.confirm_from_ms, *first_seen(i) + 4000);
    }
    const auto open_again = ask<table::GuardiansSetReply>(p1(), naming({1, 2, 4}, std::nullopt, false));
    ASSERT_TRUE(open_again) << open_again.error().second;
    EXPECT_TRUE(open_again->pending);
}

// Every refusal of the guardian and guarding requests, missing arguments
// among them, changes nothing it may not: no identity entry, no space
// entry. Each arrives with its first letter upper-cased.
TEST_F(GuardiansScenario, EveryRefusalLeavesTheHeadsAsTheyWere) {
    // Pat no longer trusts g4; g4 only hosts for pat.
    const velkaron_space::account::Change hosts_only{7, velkaron_encoding::value::Value(std::uint64_t{0})};
    // Trust is withdrawn in both accounts, as each hub judges by its own: P1 must refuse g4 as a
    // guardian, and g4's hub must refuse to accept for pat.
    for (auto [hub, person, account_id] : {std::tuple{&p1(), guards[3].log.id(), account},
                                           std::tuple{&g(4), pat->log.id(), guard_accounts[3]}}) {
        const auto ops = hub->core()->contact_ops(person, std::span(&hosts_only, 1));
        ASSERT_FALSE(ops.empty());
        ASSERT_TRUE(hub->write_and_push(account_id, ops));
    }
    const Key32 g1_id = guards[0].log.id();
    const std::string nobody = "No contact called \"nobody\"";
    // Builds a naming request that includes pat's words, so that none of these cases can be
    // refused for lacking them.
    const auto set = [&](std::vector<velkaron_interface::typed::Reference> who, std::optional<std::uint64_t> t) {
        table::GuardiansSetArgs args;
        args.who = std::move(who);
        args.threshold = t;
        args.words = pat->phrase.to_words();
        return request_of(args);
    };
    // Works for any argument type with a who field; other fields stay unset, which is how the
    // missing fingerprint is reached with who in place.
    const auto with_who = [&]<class A>(A args) {
        args.who = ref("pat");
        return request_of(args);
    };
    table::GuardiansObjectArgs no_match;
    no_match.fingerprint = "abandon ability able about above";
    table::GuardiansAskArgs ask_nobody, ask_g4;
    ask_nobody.who = ref("nobody");
    ask_g4.who = ref("g4");
    table::GuardingNeverArgs never_pat;
    never_pat.who = ref("pat");
    never_pat.fingerprint = "abandon ability able about above";
    table::GuardingEndorseArgs endorse_pat;
    endorse_pat.who = ref("pat");
    table::GuardingConfirmArgs confirm_pat;
    confirm_pat.who = ref("pat");
    table::GuardingAcceptArgs accept_nobody;
    accept_nobody.who = ref("nobody");
    const std::string none_under_way = "No recovery or change of your guardians is under way";
    const std::string missing_who = "Missing argument who";
    const std::string missing_fingerprint = "Missing argument fingerprint";
    // One request, already encoded, the hub whose socket it goes to, and the refusal expected: its
    // number and its text.
    struct Case {
        Daemon* on;
        Bytes message;
        SocketRefusal refusal;
    };
    // The cases also fix the order of the checks. P1 and P2 send the same objection, and P2 is
    // told about its power, not that nothing is under way. A missing fingerprint is reported
    // before it matters that g1 does not guard pat. More than half of 2 is 2, so a threshold of 1
    // is too low there; of 3 it is 2, which makes 4 too high.
    const std::vector<Case> cases{
        {&p1(), request_of(table::GuardiansSetArgs{}), {1, "Name at least one guardian"}},
        {&p1(), set({ref("nobody")}, std::nullopt), {1, nobody}},
        {&p1(), set({ref("g1"), velkaron_interface::typed::Reference::id(Bytes(g1_id.begin(), g1_id.end()))}, std::nullopt),
         {1, "G1 is named twice"}},
        {&p1(), set({ref("g4")}, std::nullopt), {1, "G4 is not someone you trust: a guardian must be"}},
        {&p1(), set({ref("g1"), ref("g2")}, 1), {1, "With 2 guardians the threshold is between 2 and 2: more than half of them"}},
        {&p1(), set({ref("g1"), ref("g2"), ref("g3")}, 4),
         {1, "With 3 guardians the threshold is between 2 and 3: more than half of them"}},
        {&p1(), request_of(table::GuardiansObjectArgs{}), {1, none_under_way}},
        {&p1(), request_of(no_match), {1, none_under_way}},
        {&p2(), request_of(table::GuardiansObjectArgs{}), {1, "Only an admin device may object"}},
        {&p1(), request_of(table::GuardiansAskArgs{}), {1, missing_who}},
        {&p1(), request_of(ask_nobody), {1, nobody}},
        {&p1(), request_of(ask_g4), {1, "G4 is not someone you trust: a guardian must be"}},
        {&g(1), request_of(table::GuardingAcceptArgs{}), {1, missing_who}},
        {&g(1), request_of(accept_nobody), {1, nobody}},
        {&g(4), with_who(table::GuardingAcceptArgs{}), {1, "Pat is not someone you trust: trust them first"}},
        {&g(1), request_of(table::GuardingNeverArgs{}), {1, missing_who}},
        {&g(1), with_who(table::GuardingNeverArgs{}), {1, missing_fingerprint}},
        {&g(1), request_of(never_pat), {1, "You do not guard pat"}},
        {&g(1), request_of(table::GuardingCautionArgs{}), {1, missing_who}},
        {&g(1), with_who(table::GuardingCautionArgs{}), {1, "You do not guard pat"}},
        {&g(1), request_of(table::GuardingInviteArgs{}), {1, missing_who}},
        {&g(1), request_of(table::GuardingConfirmChangeArgs{}), {1, missing_who}},
        {&g(1), request_of(table::GuardingEndorseArgs{}), {1, missing_who}},
        {&g(1), request_of(endorse_pat), {1, missing_fingerprint}},
        {&g(1), request_of(table::GuardingConfirmArgs{}), {1, missing_who}},
        {&g(1), request_of(confirm_pat), {1, missing_fingerprint}},
    };
    // Until P2 holds pat's account as P1 wrote it.
    const auto account_heads = [&](Daemon& d) { return d.core()->heads(account); };
    // The trust change above was written on P1. If it reached P2 during P2's case, the heads would
    // move there and the case would fail for a write the refusal did not make.
    ASSERT_TRUE(own_devices::until([&] {
        const auto written = account_heads(p1());
        return account_heads(p2()) == written;
    }));
    for (const auto& c : cases) {
        // Taken anew for each case, so that a change is reported against the request that made it.
        const auto before = heads(*c.on);
        EXPECT_EQ(status_of(c.on->runtime, c.on->paths.socket, c.message), c.refusal);
        EXPECT_EQ(heads(*c.on), before) << c.refusal.second;
    }

    // The must-accept refusal keeps the request it wrote, once; nothing
    // else changes.
    const auto identity_and_account = [&] {
        auto core = p1().core();
        return std::pair{core->identity->log.heads(), core->heads(account)};
    };
    const auto before = identity_and_account();
    const std::string must = "G1 must accept being your guardian first. They have been asked; once they have "
                             "accepted, and your devices have been in touch with theirs, try again.";
    EXPECT_EQ(status_of(p1().runtime, p1().paths.socket, set({ref("g1")}, std::nullopt)), (SocketRefusal{1, must}));
    // Read after the first refusal, which wrote the request. The second one finds it there, so
    // these heads must stay as they are.
    const auto asked = p1().core()->heads(spaces[0]);
    EXPECT_EQ(status_of(p1().runtime, p1().paths.socket, set({ref("g1")}, std::nullopt)), (SocketRefusal{1, must}));
    EXPECT_EQ(p1().core()->heads(spaces[0]), asked) << "asked once";
    EXPECT_EQ(identity_and_account(), before);
}

}  // namespace guardians_scenario

}  // namespace
