// A guardian answering: alice (hub A) names bob (hub B) her guardian
// through his persona; bob's device then takes up recovery invitations for
// her, makes them, and checks the chain of its decisions before
// confirming.

#include <gtest/gtest.h>

#include "contact/endpoint.hpp"
#include "identity/guardians.hpp"
#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/answer.hpp"
#include "velkarond/guardians/cautions.hpp"
#include "velkarond/guardians/change.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/give.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/one_task.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/helper/work.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/tests/guarding_people.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace guardians_answers {

namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
using velkaron_identity::entry::IdentityOp;
using velkaron_interface::Ref;

// The tests call the guardian functions on bob's hub `b`, or alice's hub `a`, and block the
// fixture's runtime on each coroutine. The two helpers plant state directly: one puts a recovery
// into bob's copy of alice's log, the other an op into a persona's own log, so that a test can set
// up decisions which the user-facing calls would refuse or delay.
class GuardianAnswers : public GuardingPeople {
  protected:
    void TearDown() override {
        // One test installs a clock that reads clock_now from this fixture. It is removed before
        // the base class tears down, so that nothing reads the member once the fixture is gone and
        // the next test does not inherit a stopped clock.
        guardians::set_clock({});
        GuardingPeople::TearDown();
    }

    // Milliseconds, as the waits checked below show. Atomic because the test thread moves it while
    // tasks on the runtime may be reading it.
    std::atomic<std::uint64_t> clock_now{0};

    // A recovery of alice under her policy in effect resting on `parents`
    // (her log's recovery parents when empty), taken in by bob's hub.
    Key32 recovery_on_b(std::vector<Key32> parents = {}) {
        std::vector<Bytes> encoded;
        {
            // The braces let go of the core handle before ingest is called on the same hub.
            auto core = b->core();
            const auto* log = guardians::other_log(*core, alice->log.id());
            if (!log) {
                // ASSERT macros need a function returning void, so here the failure is recorded by
                // hand and a value-initialised key is returned.
                ADD_FAILURE() << "bob's hub holds no log of alice";
                return {};
            }
            // The entry is built on a copy, so bob's held log changes only through the ingest
            // below.
            auto copy = *log;
            // There must be a policy in effect, so tests call bob_guards_alice() before this
            // helper.
            const auto policy = ig::current_policy(copy);
            // A new root key for each call makes each recovery a different entry, even when two of
            // them rest on the same parents.
            const auto root = velkaron_crypto::sign::SigningKey::generate();
            if (parents.empty()) parents = ig::recovery_parents(copy);
            auto entry = ig::recover_entry(copy, parents, root, {}, std::nullopt, policy->entry, std::nullopt);
            if (!entry) {
                ADD_FAILURE() << entry.error().message();
                return {};
            }
            encoded.push_back(entry->encode());
        }
        // The built entry went out of scope with the block, so its id is read back from the
        // encoded bytes.
        const auto id = *velkaron_identity::entry::IdentityEntry::decode(encoded.front());
        auto taken = b->sessions->ingest(velkaron_sync::identity_log_label(alice->log.id()), encoded, {});
        EXPECT_TRUE(taken) << (taken ? "" : taken.error().message());
        return id.id();
    }

    // The persona signs the op into its own log.
    void persona_writes(const Key32& persona, IdentityOp op) {
        // Appends straight to the persona's log, without the checks confirm_change makes. A failed
        // ASSERT here only leaves this helper; the calling test goes on.
        auto instance = guardians::service(*b, persona);
        ASSERT_TRUE(instance);
        auto done = runtime.handle().block_on(
            instance->on([op](auto hub) { return velkarond::helper::append_own(std::move(hub), op); }));
        ASSERT_TRUE(done) << done.error().message();
    }
};

// `recovery` is the identity of the person to be recovered, not the id of a recover entry. The
// address and the second key are fixed fillers, so the code serves only where accepting it is
// refused before anything is dialled.
std::string invitation_for(const Key32& maker, const Key32& recovery) {
    auto at = velkaron_contact::endpoint::EndpointAddr::make(velkaron_link::carrier::CarrierKind::Udp,
                                                             *velkarond::parse_socket_addr("127.0.0.1:9"));
    auto invitation = velkaron_contact::invitation::Invitation::make(maker, Key32{9}, at.record());
    invitation.recovery = recovery;
    return invitation.to_text();
}

TEST_F(GuardianAnswers, AConfirmationMustKnowOfEveryEarlierOne) {
    const Key32 persona = bob_guards_alice();
    // Bob has no other device: nothing to wait for.
    runtime.handle().block_on(guardians::sync_own_log(b));
    // Holds the position and salt of the policy bob guards under. A confirmation counts for that
    // policy only when it is written with both.
    const auto g = guardians::guarded(*b).front();
    const Key32 first = recovery_on_b();
    const Key32 sibling = recovery_on_b();
    // Of the three, only this one rests on `first`. `first` and `sibling` both take the default
    // parents, so neither knows of the other.
    const Key32 child = recovery_on_b({first});
    // Flipping one bit guarantees a salt different from the real one, whatever that is.
    Key32 other_salt = g.salt;
    other_salt[0] ^= 1;
    Key32 unheld{};
    unheld.fill(0x77);
    const std::string freeze = "you confirmed another decision about someone that this recovery does not know of; "
                               "confirming both would freeze their identity";
    struct Case {
        const char* what;
        std::optional<IdentityOp> written;
        Key32 decision;
        std::string refusal;  // empty: passes
    };
    // The order matters, since each written op stays in the persona's log for the cases after it.
    // Once `first` is confirmed, `sibling` is refused but `child`, which descends from it, passes.
    // Confirming `sibling` under the other salt leaves `child` passing, because that confirmation
    // belongs to another policy. The last case adds an id bob's copy lacks, and now even `child`
    // is refused: whether it descends from an unknown decision cannot be told.
    const Case cases[] = {
        {"nothing confirmed yet", std::nullopt, sibling, ""},
        {"the same decision again", IdentityOp::confirm(first, g.position, g.salt, std::nullopt), first, ""},
        {"a sibling of the one confirmed", std::nullopt, sibling, freeze},
        {"a descendant of the one confirmed", std::nullopt, child, ""},
        {"another salt is another policy", IdentityOp::confirm(sibling, g.position, other_salt, std::nullopt), child, ""},
        {"a decision not held here", IdentityOp::confirm(unheld, g.position, g.salt, std::nullopt), child,
         "you confirmed a decision about someone that this device does not hold; wait until it has their whole log"},
    };
    for (const auto& c : cases) {
        if (c.written) persona_writes(persona, *c.written);
        // Only the entry id is filled in; the chain check needs nothing more of the decision in
        // these cases.
        ig::Recovery decision;
        decision.entry = c.decision;
        auto checked = guardians::check_chain(*b, g, decision);
        if (c.refusal.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // reached on a result that passed.
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message(), c.refusal) << c.what;
        }
    }
    // Without the persona's log here at all.
    auto stranger = g;
    // An id that no persona has, with the optional third part emptied, leaves the check no log to
    // read confirmations from. That is a refusal of its own, not the same as having confirmed
    // nothing.
    stranger.persona.second.fill(0x42);
    stranger.persona.third.reset();
    auto missing = guardians::check_chain(*b, stranger, ig::Recovery{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "your persona for someone is not here");
}

TEST_F(GuardianAnswers, OnlyAGuardianAnswersARecoveryInvitation) {
    const Key32 nobody{0x31};
    // Bob has a name for alice from their relationship, before any persona exists. For an id he
    // does not know, the name falls back to the shortened key.
    EXPECT_EQ(guardians::helper_petname(*b, alice->log.id()), "recovery for someone");
    EXPECT_EQ(guardians::helper_petname(*b, nobody), "recovery for " + velkaron_space::account::short_key(nobody));

    // Alice guards nobody: refused whole, before anything is dialled.
    velkarond::contacts::AcceptArgs args;
    args.text = invitation_for(bob->log.id(), nobody);
    auto refused = runtime.handle().block_on(velkarond::contacts::accept_for(a, args));
    ASSERT_FALSE(refused);
    EXPECT_EQ(velkarond::contacts::message(refused.error()), guardians::NOT_GUARDIAN);
    // Still just the one contact alice started with: the refusal left no half-made contact behind.
    EXPECT_EQ(a->core()->contacts().size(), 1u);

    const Key32 persona = bob_guards_alice();
    EXPECT_TRUE(guardians::may_answer(*b, alice->log.id()));
    // Having a persona for alice gives no right to answer for anyone else.
    EXPECT_FALSE(guardians::may_answer(*b, nobody));

    // The persona makes the invitation that names her.
    auto made = runtime.handle().block_on(guardians::invite(b, someone(), std::nullopt));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->name, "someone");
    const auto read = velkaron_contact::invitation::Invitation::from_text(made->code);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->recovery, alice->log.id());
    // The maker named in the code is the persona, not bob's own identity.
    EXPECT_EQ(read->identity, persona);

    // Where the persona does not run, neither is made nor taken up.
    runtime.handle().block_on(velkarond::helper::stop_persona(b, persona, false));
    const std::string elsewhere =
        "your persona for someone acts from the device on which you accepted being their guardian; use that one";
    auto not_here = runtime.handle().block_on(guardians::invite(b, someone(), std::nullopt));
    ASSERT_FALSE(not_here);
    EXPECT_EQ(not_here.error().message(), elsewhere);
    args.text = invitation_for(nobody, alice->log.id());
    auto not_taken = runtime.handle().block_on(velkarond::contacts::accept_for(b, args));
    ASSERT_FALSE(not_taken);
    EXPECT_EQ(velkarond::contacts::message(not_taken.error()), elsewhere);
}

TEST_F(GuardianAnswers, ConfirmingAChangeRefusesInItsStepsTurn) {
    const std::uint64_t t0 = 1'000'000;
    // The lambda reads clock_now at each call, so assigning to the member moves the time for the
    // guardian code from then on.
    guardians::set_clock([&] { return std::optional<std::uint64_t>{clock_now}; });
    clock_now = t0;
    // By default the caller has understood the caution and the hub is bob's, so each call below
    // spells out only what it varies.
    auto confirm = [&](std::optional<std::string> print, bool understood = true, std::shared_ptr<Daemon> on = nullptr) {
        return runtime.handle().block_on(guardians::confirm_change(on ? on : b, someone(), std::move(print), understood));
    };
    const std::string not_now = "you do not guard someone under their policy now";
    // A success becomes the text "passed", so a confirmation that wrongly goes through shows up as
    // an ordinary mismatch.
    auto refused = [](const auto& got) { return got ? std::string("passed") : got.error().message(); };
    EXPECT_EQ(refused(confirm(std::nullopt)), not_now) << "before any persona";
    EXPECT_EQ(refused(confirm(std::nullopt, true, a)), not_now) << "alice guards nobody";

    const Key32 persona = bob_guards_alice();
    const auto g = guardians::guarded(*b).front();
    // The caution is asked for before changes are looked up: no change exists yet, still the
    // caution is what comes back. With it understood, the next line reaches the missing change.
    EXPECT_EQ(refused(confirm(std::nullopt, false)),
              guardians::change_caution("someone") + " (Ask again saying you understood.)");
    EXPECT_EQ(refused(confirm(std::nullopt)), "no change of someone's guardians is under way");

    // Bob accepts again for the change; alice proposes it.
    auto second = runtime.handle().block_on(guardians::accept_role(b, someone()));
    ASSERT_TRUE(second) << second.error().message();
    // This must be a new acceptance, not a repeat of the first, because the change below names the
    // persona it made.
    ASSERT_FALSE(second->already);
    // The acceptance travels from bob's hub to alice's, so her view is polled until it lists him
    // as ready.
    ASSERT_TRUE(within(20s, [&] {
        auto shown = guardians::show(*a);
        return shown && shown->ready == std::vector<std::string>{"someone"};
    }));
    auto proposed = guardians::set(*a, {someone()}, 1, 2, std::nullopt);
    ASSERT_TRUE(proposed) << velkarond::recovery::message(proposed.error());
    ASSERT_TRUE(within(30s, [&] { return guardians::changes(*b, g).size() == 1; }));
    const auto first = guardians::changes(*b, g).front();
    const std::string first_print = guardians::change_fingerprint(first.policy);
    // The clock still stands at t0, so the whole two seconds are left.
    EXPECT_EQ(refused(confirm(std::nullopt)), "the wait is not over: you can confirm in 2 seconds");
    // At 1,999 ms only 1 ms of the 2,000 is left, and it is rounded up to 1 second instead of
    // being shown as 0. Giving the fingerprint does not shorten the wait.
    clock_now = t0 + 1999;
    EXPECT_EQ(refused(confirm(first_print)), "the wait is not over: you can confirm in 1 second");

    // A second change of the same policy, signed by alice's device.
    std::vector<Bytes> encoded;
    {
        // A policy names each guardian with an encryption key, which is read from the new
        // persona's own hub. The inner braces release that core before bob's is taken.
        std::optional<velkaron_crypto::hybrid::HybridPublicKey> key;
        {
            auto instance = guardians::service(*b, second->persona);
            ASSERT_TRUE(instance);
            auto core = instance->hub->core();
            key = core->identity->log.state()->encryption_key->key;
        }
        auto core = b->core();
        auto copy = *guardians::other_log(*core, alice->log.id());
        const std::vector<ig::Guardian> named{{second->persona, *key}};
        // Signed with alice's device key and ingested on bob's hub only. Built from bob's copy of
        // her log, it leaves that copy alone until the ingest below.
        auto entry = ig::set_guardians(copy, a->keys->device.signing, named, 1, 5, false);
        ASSERT_TRUE(entry) << entry.error().message();
        encoded.push_back(entry->encode());
    }
    ASSERT_TRUE(b->sessions->ingest(velkaron_sync::identity_log_label(alice->log.id()), encoded, {}));
    ASSERT_EQ(guardians::changes(*b, g).size(), 2u);
    std::string other_print;
    Key32 other{};
    // The second change is found by excluding the first, so nothing depends on the order in which
    // changes() lists them.
    for (const auto& c : guardians::changes(*b, g)) {
        if (c.id == first.id) continue;
        other = c.id;
        other_print = guardians::change_fingerprint(c.policy);
    }
    // The clock is still at t0 + 1,999, before the first change's wait is over, yet the ambiguity
    // is what gets reported: which change is meant is settled before its wait is looked at.
    EXPECT_EQ(refused(confirm(std::nullopt)), "more than one change of someone's guardians is under way: give the "
                                               "fingerprint they read you, of the one that is theirs");

    // The persona confirmed the other one: no second under this policy.
    clock_now = t0 + 10'000;
    persona_writes(persona, IdentityOp::confirm(other, g.position, g.salt, std::nullopt));
    // Any entry appended to the persona's log would change its heads, so equal heads at the end
    // show that nothing was written.
    const auto persona_heads = [&] { return guardians::service(*b, persona)->hub->core()->identity->log.heads(); };
    const auto heads = persona_heads();
    EXPECT_EQ(refused(confirm(first_print)), "you confirmed another change of someone's guardians (" + other_print +
                                                 "), not in effect: you confirm no other under this policy");
    // Told never to confirm the other, only the first is left to pick.
    ASSERT_TRUE(guardians::never(*b, someone(), other_print));
    // With the other change ruled out, no fingerprint is needed and the ambiguity is gone. The
    // confirmation already in the persona's log still binds, so the same refusal comes back.
    EXPECT_EQ(refused(confirm(std::nullopt)), "you confirmed another change of someone's guardians (" + other_print +
                                                  "), not in effect: you confirm no other under this policy");
    EXPECT_EQ(persona_heads(), heads) << "refusals write nothing into the persona's log";
}

TEST_F(GuardianAnswers, AHelperIsGivenWhatIsHeldOnceAndRetiredWhenMoot) {
    const Key32 persona = bob_guards_alice();
    auto made = runtime.handle().block_on(guardians::invite(b, someone(), std::nullopt));
    ASSERT_TRUE(made) << made.error().message();
    // Alice's new device runs the recovery helper, which takes bob's code.
    auto helper = runtime.handle().block_on(velkarond::helper::start(a, std::nullopt));
    ASSERT_TRUE(helper) << helper.error().message();
    auto taken = runtime.handle().block_on((*helper)->on([code = made->code](auto hub) {
        velkarond::contacts::AcceptArgs args;
        args.text = code;
        return velkarond::contacts::accept_for(std::move(hub), std::move(args));
    }));
    ASSERT_TRUE(taken) << velkarond::contacts::message(taken.error());
    // The persona dials the helper again as a contact's device after the exchange.
    ASSERT_TRUE(in_touch(*(*helper)->hub, *guardians::service(*b, persona)->hub));
    const auto instance = guardians::service(*b, persona);
    ASSERT_TRUE(instance);
    const Key32 person = alice->log.id();
    // Polled on the persona's hub, since it is the persona, not bob's own identity, that has the
    // helper as a contact.
    ASSERT_TRUE(within(20s, [&] { return guardians::helpers_of(*instance->hub, person).size() == 1; }));
    const auto h = guardians::helpers_of(*instance->hub, person).front();

    const auto g = guardians::guarded(*b).front();
    const Key32 shared = relationship->id();
    // Taken before anything is given, as the number of entries the persona should end up holding
    // and the number GIVEN should record.
    const auto count = size_of(*b, shared);
    // Bob's device keeps her account once its held copy node is here.
    Key32 account{};
    ASSERT_TRUE(within(30s, [&] {
        const auto kept = b->core()->held_taken(person);
        if (!kept.empty()) account = kept.front();
        return !kept.empty();
    }));
    ASSERT_TRUE(reconcile_with(*b, person, account));
    // The log is the witness here: one line is written for each space the persona takes. took()
    // counts all lines since this capture began, so an unchanged total after the second pass means
    // that nothing was given again.
    velkarond_test::LogCapture lines({"velkarond::helper"}, spdlog::level::debug, 64, true);
    const auto took = [&] {
        std::size_t n = 0;
        for (const auto& l : lines.lines()) n += l.find("the persona holds") != std::string::npos;
        return n;
    };
    runtime.handle().block_on(guardians::give_held(b, instance, g));
    // The relationship space and her account, which bob's device keeps.
    EXPECT_EQ(took(), 2u);
    runtime.handle().block_on(guardians::give_held(b, instance, g));
    EXPECT_EQ(took(), 2u) << "the second pass gives nothing again";
    // Equal sizes show that the persona got the spaces whole, not just their first part.
    EXPECT_EQ(size_of(*instance->hub, shared), count);
    EXPECT_EQ(size_of(*instance->hub, account), size_of(*b, account));
    {
        // The space between persona and helper must list the shared space as held exactly once,
        // even after two passes. The braces release the core before the mutex below is locked.
        auto core = instance->hub->core();
        const auto* space = guardians::readable(*core, h.relationship);
        ASSERT_TRUE(space);
        const auto held = velkaron_space::relationship::held(*space);
        EXPECT_EQ(std::ranges::count(held, shared, &std::pair<Key32, Key32>::second), 1);
    }
    {
        // GIVEN is shared state, so it is read under its mutex. Its key is the helper's
        // relationship together with the space given, its value the number of entries handed over.
        // Indexing a missing key yields 0, which would fail against `count`.
        std::lock_guard given(guardians::GIVEN_MUTEX);
        EXPECT_EQ(guardians::GIVEN[std::pair(h.relationship, shared)], count);
    }

    // The helper carries a recovery of alice that bob then says never to
    // confirm: the persona retires it.
    const Key32 r = recovery_on_b();
    Bytes entry;
    std::string print;
    {
        auto core = b->core();
        const auto* log = guardians::other_log(*core, person);
        entry = log->get(r)->encode();
        // Bob rules out a recovery by its fingerprint, so the one belonging to `r` is looked up by
        // entry id.
        for (const auto& w : ig::recoveries(*log)) {
            if (w.entry == r) print = w.fingerprint();
        }
    }
    std::optional<Key32> with_persona;
    // The node has to go into the helper's space with the persona, so the relationship is found
    // from the helper's side by the persona's identity.
    for (const auto& c : (*helper)->hub->core()->contacts()) {
        if (c.identity == persona) with_persona = c.relationship;
    }
    ASSERT_TRUE(with_persona);
    ASSERT_TRUE((*helper)->hub->write_and_push(*with_persona, {velkaron_space::relationship::create_carried(person, entry)}));
    // The persona must have read `r` from the helper before bob rules it out; otherwise the
    // removal below would not show that this recovery was the cause.
    ASSERT_TRUE(within(30s, [&] {
        const auto found = guardians::helpers_with_recover(*instance->hub, person);
        return found.size() == 1 && found[0].second == r;
    }));
    ASSERT_TRUE(guardians::never(*b, someone(), print));
    // Retiring runs in the background after never() has returned, so the list is polled until it
    // is empty.
    EXPECT_TRUE(within(20s, [&] { return guardians::helpers_of(*instance->hub, person).empty(); }));
}

TEST_F(GuardianAnswers, AConfirmedChangeTakesOfficeAndTheSpentPersonaBurns) {
    const Key32 first = bob_guards_alice();
    // The policy that names the first persona is noted before bob accepts
    // again, so that he gets a second one.
    guardians::observe(*b);
    auto again = runtime.handle().block_on(guardians::accept_role(b, someone()));
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(within(20s, [&] {
        auto shown = guardians::show(*a);
        return shown && shown->ready == std::vector<std::string>{"someone"};
    }));
    ASSERT_TRUE(guardians::set(*a, {someone()}, 1, 2, std::nullopt));
    // Taken while the old policy is in effect, since changes() looks for what would replace that
    // one.
    const auto g = guardians::guarded(*b).front();
    ASSERT_TRUE(within(30s, [&] { return guardians::changes(*b, g).size() == 1; }));
    const Key32 change = guardians::changes(*b, g).front().id;
    // Confirmed once the two seconds are over.
    ASSERT_TRUE(within(30s, [&] {
        return bool(runtime.handle().block_on(guardians::confirm_change(b, someone(), std::nullopt, true)));
    }));
    // The first persona is spent only when bob's copy of the log shows the new policy in effect,
    // so burning has to wait for this.
    ASSERT_TRUE(within(30s, [&] {
        auto core = b->core();
        const auto policy = ig::current_policy(*guardians::other_log(*core, alice->log.id()));
        return policy && policy->entry == change;
    }));

    velkarond_test::LogCapture lines({"velkarond::guardians"}, spdlog::level::info, 64);
    // The directory and the seen record are noted before the burn, to be compared with what is
    // left after it.
    const auto dir = velkarond::helper::persona_paths(b->paths, first).data_dir;
    const auto seen_before = guardians::load_seen(*b);
    runtime.handle().block_on(guardians::burn_spent(b));
    EXPECT_FALSE(guardians::service(*b, first));
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The persona named by the new policy must survive, and be the only one.
    const auto left = guardians::my_personas(*b);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second, again->persona);
    // Another live persona guards her: nothing dropped, nothing noted.
    EXPECT_EQ(guardians::load_seen(*b).no_longer, seen_before.no_longer);
    EXPECT_EQ(guardians::load_seen(*b).held, seen_before.held);
    std::size_t burned = 0;
    for (const auto& l : lines.lines()) burned += l.find("burned persona") != std::string::npos;
    EXPECT_EQ(burned, 1u);
    // The capture keeps its earlier lines, so the count restarts from zero and a total of 1 still
    // means the first burn alone.
    runtime.handle().block_on(guardians::burn_spent(b));
    burned = 0;
    for (const auto& l : lines.lines()) burned += l.find("burned persona") != std::string::npos;
    EXPECT_EQ(burned, 1u) << "a burned persona is not burned again";
}

TEST_F(GuardianAnswers, OneTaskAKeyRunsOnceMoreForWhatIsAskedMeanwhile) {
    guardians::OneTask tasks;
    const Key32 person{1}, label{2};
    // `runs` counts starts, `running` the bodies now under way, and `most` the highest number
    // under way at one time.
    std::atomic<int> runs{0}, running{0}, most{0};
    std::atomic<bool> go{false};
    const auto body = [&]() -> asio::awaitable<void> {
        const int now = ++running;
        // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop
        // ends once the value is stored or another run has recorded one at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++runs;
        while (!go) co_await velkaron_platform::timer::sleep(1ms);
        --running;
    };
    // The body cannot end while `go` is false, so the other 199 starts find the label busy and
    // fold into a single later run.
    for (int i = 0; i < 200; ++i) tasks.spawn(b, person, label, body);
    ASSERT_TRUE(within(10s, [&] { return runs == 1; }));
    // Another label runs beside it.
    tasks.spawn(b, person, Key32{3}, body);
    ASSERT_TRUE(within(10s, [&] { return runs == 2; }));
    go = true;
    ASSERT_TRUE(within(10s, [&] {
        // Waits for the extra run as well, so the counts are final. The bodies also hold
        // references to this test's locals and must be done before it returns.
        return !tasks.running({b.get(), person, label}) && !tasks.running({b.get(), person, Key32{3}});
    }));
    // Two runs of the first label and one of the other make 3.
    EXPECT_EQ(runs, 3) << "the first label once, and once more for the 199 starts meanwhile";
    // The two labels overlap, which gives 2; a second body of the same label beside them would
    // have made it 3.
    EXPECT_EQ(most, 2) << "one a label at a time";
}

}  // namespace guardians_answers

}  // namespace
