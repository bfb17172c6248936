// Guardians between two people's running hubs on loopback: alice (hub A)
// names bob (hub B) her guardian; bob accepts through a persona of his
// own, and his device watches her recoveries.

#include <gtest/gtest.h>

#include "identity/guardians.hpp"
#include "space/relationship.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/office.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/tests/following_people.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace guardians_hubs {

namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
namespace relationship = velkaron_space::relationship;
using velkaron_interface::Ref;

// Starts both hubs and joins them before a test body runs. The tests then act directly on hub A
// (a, alice) and hub B (b, bob) through the guardians functions. The two exchange entries in the
// background, so whatever has to cross from one to the other is polled with within() and a
// deadline; what a hub wrote itself is checked at once.
class GuardiansHubs : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        b = start(pb);
        // A fatal failure here returns before connect dereferences either hub, and gtest then
        // skips the body but still runs TearDown.
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(connect(*a, *b));
    }
    void TearDown() override {
        // set_clock takes no hub, so a clock put in by a test outlasts its fixture. Clearing it
        // here also covers a body that a fatal assertion ended early; without it the next test in
        // the process would run on a frozen clock.
        guardians::set_clock({});
        // b is null when SetUp stopped at its assertion. The helpers are stopped before the base
        // class tears down what they run on.
        if (b) runtime.handle().block_on(velkarond::helper::stop_all(b));
        PeopleHubs::TearDown();
    }

    // One name serves both directions: on hub A it resolves to bob, on hub B to alice.
    static Ref someone() { return Ref::Name{"someone"}; }

    // Bob accepts to be alice's guardian; alice sees the persona.
    Key32 bob_accepts() {
        // Blocks the test's thread until the acceptance has finished on bob's hub; alice's hub may
        // not have heard of it yet.
        auto accepted = runtime.handle().block_on(guardians::accept_role(b, someone()));
        if (!accepted) {
            ADD_FAILURE() << accepted.error().message();
            // The function returns a value, so a fatal ASSERT cannot be used in it. The failure is
            // recorded and the caller goes on with a default key in a test that has already
            // failed.
            return {};
        }
        // This helper is for the first acceptance in a test: a second call would find the persona
        // there and fail here.
        EXPECT_FALSE(accepted->already);
        // Naming bob before hub A lists him as ready would be refused with the "must accept being
        // your guardian first" message, so the helper returns after the persona has crossed.
        EXPECT_TRUE(within(20s, [&] {
            auto shown = guardians::show(*a);
            return shown && shown->ready == std::vector<std::string>{"someone"};
        }));
        return accepted->persona;
    }

    // Names bob alone with a delay of 2 seconds. Passing nullopt for the words is how a test
    // provokes the NeedsWords refusal.
    std::expected<velkaron_interface::table::GuardiansSetReply, guardians::SetRefusal> name_bob(
        std::optional<velkaron_crypto::bip39::SecretText> words, std::uint64_t threshold = 1) {
        return guardians::set(*a, {someone()}, threshold, 2, words);
    }

    velkaron_crypto::bip39::SecretText words() const { return alice->phrase.to_words(); }

    // Counts the requests in the space alice and bob share. Zero is also the answer when that
    // space is not open on hub A, so a zero means something only beside a later count above it in
    // the same test.
    std::size_t requests_on_a() {
        auto core = a->core();
        const auto* space = velkarond::core::open_in(core->holders, relationship->id());
        return space ? relationship::guardian_requests(*space).size() : 0;
    }

    // A recovery of alice under her policy in effect, as bob's hub holds
    // her log, taken in as a peer would send it; its entry id.
    Key32 recovery_on_b() {
        // Just the encoded bytes leave the block below, so core is let go before ingest is called
        // on the same hub.
        std::vector<Bytes> encoded;
        {
            auto core = b->core();
            const auto* log = guardians::other_log(*core, alice->log.id());
            if (!log) {
                ADD_FAILURE() << "bob's hub holds no log of alice";
                return {};
            }
            // The entry is built on a copy. Bob's hub gets it through ingest and no other way, so
            // it goes through the same steps as a recovery that arrives from outside.
            auto copy = *log;
            // A policy must be in effect in bob's copy of the log, as policy->entry is read below.
            // Callers first wait until hub B lists alice as guarded.
            const auto policy = ig::current_policy(copy);
            // A fresh root key for each call makes two calls yield two different recoveries, which
            // the test of a second, waiting recovery relies on.
            const auto root = velkaron_crypto::sign::SigningKey::generate();
            const auto parents = ig::recovery_parents(copy);
            auto entry = ig::recover_entry(copy, parents, root, {}, std::nullopt, policy->entry, std::nullopt);
            if (!entry) {
                ADD_FAILURE() << entry.error().message();
                return {};
            }
            encoded.push_back(entry->encode());
        }
        // The id is read back from the bytes about to be sent, so it is the id the hub will find
        // when it decodes them.
        const auto id = *velkaron_identity::entry::IdentityEntry::decode(encoded.front());
        auto taken = b->sessions->ingest(velkaron_sync::identity_log_label(alice->log.id()), encoded, {});
        EXPECT_TRUE(taken) << (taken ? "" : taken.error().message());
        return id.id();
    }
};

// Goes from acceptance to office in one pass: a refused naming without words, the naming itself,
// what it left in alice's log, account and shared space, and lastly what bob's device shows once
// those have reached it.
TEST_F(GuardiansHubs, TheFirstGuardianTakesOffice) {
    const Key32 persona = bob_accepts();
    // Asked again: the same persona, nothing made anew.
    auto again = runtime.handle().block_on(guardians::accept_role(b, someone()));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->already);
    EXPECT_EQ(again->persona, persona);
    EXPECT_TRUE(guardians::service(*b, persona));

    // Equal heads after the refusal show that it added no entry, so the naming that follows is
    // still alice's first and still needs her words.
    const auto heads = a->core()->identity->log.heads();
    auto without = name_bob(std::nullopt);
    ASSERT_FALSE(without);
    ASSERT_TRUE(std::holds_alternative<velkarond::recovery::NeedsWords>(without.error()));
    EXPECT_EQ(velkarond::recovery::message(without.error()), "your first guardians are named with your recovery words");
    EXPECT_EQ(a->core()->identity->log.heads(), heads);

    auto named = name_bob(words());
    ASSERT_TRUE(named) << velkarond::recovery::message(named.error());
    // A first set of guardians has no standing policy to wait for, so it is in effect at once and
    // not pending.
    EXPECT_FALSE(named->pending);
    EXPECT_EQ(named->delay, 2u);
    EXPECT_EQ(named->delay_text, "2 seconds");
    EXPECT_EQ(named->threshold, 1u);
    EXPECT_EQ(named->names, std::vector<std::string>{"someone"});
    Key32 account{};
    {
        auto core = a->core();
        const auto policy = ig::current_policy(core->identity->log);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->commitments.size(), 1u);
        EXPECT_EQ(core->identity->log.state()->encryption_key->entry != policy->entry, true);
        // With the line before, this shows that the encryption key was renewed by an entry of its
        // own that comes after the policy, not by the policy entry itself.
        EXPECT_TRUE(core->identity->log.dag().reaches(policy->entry, core->identity->log.state()->encryption_key->entry));
        account = *core->account_id();
        const auto settings = velkaron_space::account::settings(core->account()->space->state());
        // The setting's key is derived from the policy's entry id, so it marks this very policy as
        // applied and would not match another one.
        EXPECT_TRUE(std::ranges::any_of(settings, [&](const auto& s) { return s.key == guardians::applied_key(policy->entry); }));
        const auto contacts = core->contacts();
        ASSERT_EQ(contacts.size(), 1u);
        EXPECT_TRUE(contacts[0].account_given);
        const auto* space = velkarond::core::open_in(core->holders, relationship->id());
        ASSERT_TRUE(space);
        // The held copy node ties alice's log id to her account id, the same account id that bob's
        // hub is asked to reconcile further down.
        EXPECT_TRUE(relationship::held_node(*space, alice->log.id(), account));
    }
    auto shown = guardians::show(*a);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->names, std::vector<std::string>{"someone"});
    EXPECT_EQ(shown->guardians, 1u);
    EXPECT_EQ(shown->threshold, 1u);
    EXPECT_TRUE(shown->data);

    // Bob's device guards her now, and keeps her account once given it
    // after it saw the held copy node.
    ASSERT_TRUE(within(30s, [&] { return guardians::list(*b).guarding.size() == 1; }));
    ASSERT_TRUE(within(30s, [&] {
        auto core = b->core();
        return !core->held_taken(alice->log.id()).empty();
    }));
    // The account given from alice's side; bob's device takes it in as
    // its own reconciling with her devices brings it.
    guardians::give_account(*a, bob->log.id(), account);
    ASSERT_TRUE(reconcile_with(*b, alice->log.id(), account));
    ASSERT_TRUE(within(30s, [&] {
        const auto view = guardians::list(*b);
        return view.guarding.size() == 1 && view.guarding[0].account_copy;
    }));
    const auto view = guardians::list(*b);
    EXPECT_EQ(view.guarding[0].guardians, 1u);
    EXPECT_EQ(view.guarding[0].threshold, 1u);
    EXPECT_EQ(view.guarding[0].delay_text, "2 seconds");
    EXPECT_EQ(view.guarding[0].persona, persona);
    EXPECT_EQ(view.guarding[0].name, "someone");
    EXPECT_TRUE(view.guarding[0].persona_at);
    // Once the persona is in office it is listed under guarding and no longer among the
    // acceptances.
    EXPECT_TRUE(view.accepted.empty());
}

// Goes through the refusals in turn: bad arguments, a guardian who has not accepted, and a contact
// who is not trusted. The heads are compared once, after the first two groups, so a single check
// covers every attempt up to there.
TEST_F(GuardiansHubs, NamingRefusalsLeaveTheLogAsItWas) {
    const auto heads = a->core()->identity->log.heads();
    struct Case {
        std::vector<Ref> who;
        std::optional<std::uint64_t> threshold;
        std::string refusal;
    };
    const Key32 bob_id = bob->log.id();
    // More than half of 1 guardian is 1, and 1 is also the most there can be, so 2 and 0 lie just
    // outside the range on either side. The duplicate gives bob once by name and once by id, so it
    // is found only if references are resolved before they are compared.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "name at least one guardian"},
        {{Ref::Name{"nobody"}}, std::nullopt, ""},
        {{someone(), Ref::Id{Bytes(bob_id.begin(), bob_id.end())}}, std::nullopt, "someone is named twice"},
        {{someone()}, 2, "with 1 guardians the threshold is between 1 and 1: more than half of them"},
        {{someone()}, 0, "with 1 guardians the threshold is between 1 and 1: more than half of them"},
    };
    for (const auto& c : cases) {
        auto refused = guardians::set(*a, c.who, c.threshold, 2, words());
        ASSERT_FALSE(refused);
        if (!c.refusal.empty()) EXPECT_EQ(velkarond::recovery::message(refused.error()), c.refusal);
    }
    // Several cases name bob, who has not accepted, yet no request was written: the arguments are
    // checked before anyone is asked.
    EXPECT_EQ(requests_on_a(), 0u);
    // Not ready: asked once by set, each time by ask.
    for (int i = 0; i < 2; ++i) {
        auto refused = guardians::set(*a, {someone()}, std::nullopt, std::nullopt, words());
        ASSERT_FALSE(refused);
        EXPECT_EQ(velkarond::recovery::message(refused.error()),
                  "someone must accept being your guardian first. They have been asked; once they have accepted, and "
                  "your devices have been in touch with theirs, try again.");
    }
    EXPECT_EQ(requests_on_a(), 1u);
    ASSERT_TRUE(guardians::ask(*a, someone()));
    ASSERT_TRUE(guardians::ask(*a, someone()));
    // One request from the two calls of set, then one more from each call of ask: 1 + 1 + 1 = 3.
    // The view further down still lists the name once.
    EXPECT_EQ(requests_on_a(), 3u);
    EXPECT_EQ(a->core()->identity->log.heads(), heads);
    auto shown = guardians::show(*a);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->asked, std::vector<std::string>{"someone"});
    EXPECT_EQ(shown->guardians, 0u);
    EXPECT_EQ(shown->delay_text, "0 seconds");
    // Bob's device sees her ask.
    EXPECT_TRUE(within(20s, [&] { return guardians::list(*b).asked == std::vector<std::string>{"someone"}; }));

    // Untrusted (hosts only): refused by name.
    const velkaron_space::account::Change hosts_only{7, velkaron_encoding::value::Value(velkaron_encoding::value::Int::from_unsigned(0))};
    std::vector<velkarond::core::SpaceOp> ops;
    Key32 account{};
    {
        auto core = a->core();
        // The operations are worked out while core is held and written after it is let go.
        ops = core->contact_ops(bob_id, std::span(&hosts_only, 1));
        account = *core->account_id();
    }
    ASSERT_TRUE(a->write_and_push(account, std::move(ops)));
    // Bob has still not accepted, so this wording shows that trust is checked before readiness.
    auto untrusted = guardians::set(*a, {someone()}, std::nullopt, std::nullopt, words());
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(velkarond::recovery::message(untrusted.error()), "someone is not someone you trust: a guardian must be");
    auto not_asked = guardians::ask(*a, someone());
    ASSERT_FALSE(not_asked);
    EXPECT_EQ(not_asked.error().message(), "someone is not someone you trust: a guardian must be");
}

// Covers a naming that wrote its node in the account and then stopped before its identity entry:
// bob's persona must stay free for the next attempt.
TEST_F(GuardiansHubs, AHalfWrittenSetBindsNoPersona) {
    const Key32 persona = bob_accepts();
    // A guardians node whose identity entry never reached the log.
    Key32 never_recorded{};
    // A made-up id that no entry of alice's log has.
    never_recorded.fill(0x5a);
    const std::vector<velkaron_space::account::GuardianPair> pairs{{bob->log.id(), persona}};
    const Key32 account = *a->core()->account_id();
    ASSERT_TRUE(a->write_and_push(account, {velkaron_space::account::create_guardians(never_recorded, pairs)}));
    auto shown = guardians::show(*a);
    ASSERT_TRUE(shown);
    // If the account node alone counted as using the persona, bob would not be listed as ready and
    // would have to accept again.
    EXPECT_EQ(shown->ready, std::vector<std::string>{"someone"});
    auto named = name_bob(words());
    EXPECT_TRUE(named) << velkarond::recovery::message(named.error());
}

// Steps a set clock from no time at all to 1'000'000 ms and then 1'000'500 ms, and checks when a
// recovery's waiting time starts and how a second recovery queues behind the first.
TEST_F(GuardiansHubs, RecoveriesSeenBefore1970WaitForARealClock) {
    const Key32 persona = bob_accepts();
    ASSERT_TRUE(name_bob(words()));
    ASSERT_TRUE(within(30s, [&] { return guardians::list(*b).guarding.size() == 1; }));

    // Put in before the recovery arrives, so that its first sighting happens while no time is to
    // be had.
    guardians::set_clock([] { return std::optional<std::uint64_t>{}; });
    const Key32 first = recovery_on_b();
    auto view = guardians::list(*b);
    ASSERT_EQ(view.guarding.size(), 1u);
    ASSERT_EQ(view.guarding[0].recoveries.size(), 1u);
    EXPECT_FALSE(view.guarding[0].recoveries[0].confirm_from_ms);
    EXPECT_TRUE(view.guarding[0].recoveries[0].caution);
    // A sighting without a time is not stored, which leaves the next listing free to record a real
    // one as the first.
    EXPECT_FALSE(guardians::load_seen(*b).first.contains(guardians::hex(first)));

    guardians::set_clock([] { return std::optional<std::uint64_t>{1'000'000}; });
    view = guardians::list(*b);
    // The wait runs from the first sighting that had a time: 1'000'000 ms plus the policy's delay
    // of 2 seconds gives 1'002'000 ms.
    EXPECT_EQ(view.guarding[0].recoveries[0].confirm_from_ms, 1'002'000u);
    EXPECT_EQ(view.now_ms, 1'000'000u);

    // A second recovery: warned of once, and waiting behind the first.
    velkarond_test::LogCapture lines({"velkarond::guardians"}, spdlog::level::trace, 64);
    guardians::set_clock([] { return std::optional<std::uint64_t>{1'000'500}; });
    const Key32 second = recovery_on_b();
    (void)guardians::list(*b);
    // Listed a second time on purpose: the warning must stay in the view, while the count below
    // shows it was logged a single time.
    view = guardians::list(*b);
    EXPECT_EQ(view.guarding[0].waiting, 1u);
    ASSERT_TRUE(view.guarding[0].warning);
    EXPECT_TRUE(view.guarding[0].warning->starts_with("Another recovery of someone"));
    std::size_t warned = 0;
    for (const auto& l : lines.lines()) warned += l.find("a second recovery of someone arrived") != std::string::npos;
    EXPECT_EQ(warned, 1u);

    // Never on the first shows the second.
    std::string first_print;
    // never() takes a fingerprint, whereas recovery_on_b gives an entry id, so the fingerprint is
    // looked up in bob's copy of the log.
    for (const auto& r : ig::recoveries(*guardians::other_log(*b->core(), alice->log.id()))) {
        if (r.entry == first) first_print = r.fingerprint();
    }
    auto after = guardians::never(*b, someone(), first_print);
    ASSERT_TRUE(after) << after.error().message();
    ASSERT_EQ(after->guarding[0].recoveries.size(), 1u);
    EXPECT_EQ(after->guarding[0].never, std::vector<std::string>{first_print});
    EXPECT_EQ(after->guarding[0].waiting, 0u);
    // Refusals are kept by entry id, so turning down the first recovery leaves the second one
    // open.
    EXPECT_TRUE(guardians::nevers(*b).contains(first));
    EXPECT_FALSE(guardians::nevers(*b).contains(second));
    // Twice: one setting.
    ASSERT_TRUE(guardians::never(*b, someone(), first_print));
    (void)persona;
}

}  // namespace guardians_hubs

}  // namespace
