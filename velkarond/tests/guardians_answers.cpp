// A guardian answering: alice (hub A) names bob (hub B) her guardian
// through his persona; bob's device then takes up recovery invitations for
// her, makes them, and checks the chain of its decisions before
// confirming.

#include <gtest/gtest.h>

#include "contact/endpoint.hpp"
#include "identity/guardians.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/accept.hpp"
#include "velkarond/guardians/answer.hpp"
#include "velkarond/guardians/change.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/helper/work.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace guardians_answers {

namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
using velkaron_identity::entry::IdentityOp;
using velkaron_interface::Ref;

class GuardianAnswers : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        b = start(pb);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(connect(*a, *b));
    }
    void TearDown() override {
        guardians::set_clock({});
        if (b) runtime.handle().block_on(velkarond::helper::stop_all(b));
        PeopleHubs::TearDown();
    }

    static Ref someone() { return Ref::Name{"someone"}; }

    // Bob guards alice through a persona of his; the persona's id.
    Key32 bob_guards_alice() {
        auto accepted = runtime.handle().block_on(guardians::accept_role(b, someone()));
        if (!accepted) {
            ADD_FAILURE() << accepted.error().message();
            return {};
        }
        EXPECT_TRUE(within(20s, [&] {
            auto shown = guardians::show(*a);
            return shown && shown->ready == std::vector<std::string>{"someone"};
        }));
        auto named = guardians::set(*a, {someone()}, 1, 2, alice->phrase.to_words());
        EXPECT_TRUE(named) << (named ? "" : velkarond::recovery::message(named.error()));
        EXPECT_TRUE(within(30s, [&] { return guardians::guarded(*b).size() == 1; }));
        return accepted->persona;
    }

    // A recovery of alice under her policy in effect resting on `parents`
    // (her log's recovery parents when empty), taken in by bob's hub.
    Key32 recovery_on_b(std::vector<Key32> parents = {}) {
        std::vector<Bytes> encoded;
        {
            auto core = b->core();
            const auto* log = guardians::other_log(*core, alice->log.id());
            if (!log) {
                ADD_FAILURE() << "bob's hub holds no log of alice";
                return {};
            }
            auto copy = *log;
            const auto policy = ig::current_policy(copy);
            const auto root = velkaron_crypto::sign::SigningKey::generate();
            if (parents.empty()) parents = ig::recovery_parents(copy);
            auto entry = ig::recover_entry(copy, parents, root, {}, std::nullopt, policy->entry, std::nullopt);
            if (!entry) {
                ADD_FAILURE() << entry.error().message();
                return {};
            }
            encoded.push_back(entry->encode());
        }
        const auto id = *velkaron_identity::entry::IdentityEntry::decode(encoded.front());
        auto taken = b->sessions->ingest(velkaron_sync::identity_log_label(alice->log.id()), encoded, {});
        EXPECT_TRUE(taken) << (taken ? "" : taken.error().message());
        return id.id();
    }

    // The persona signs the op into its own log.
    void persona_writes(const Key32& persona, IdentityOp op) {
        auto instance = guardians::service(*b, persona);
        ASSERT_TRUE(instance);
        auto done = runtime.handle().block_on(
            instance->on([op](auto hub) { return velkarond::helper::append_own(std::move(hub), op); }));
        ASSERT_TRUE(done) << done.error().message();
    }
};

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
    const auto g = guardians::guarded(*b).front();
    const Key32 first = recovery_on_b();
    const Key32 sibling = recovery_on_b();
    const Key32 child = recovery_on_b({first});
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
        ig::Recovery decision;
        decision.entry = c.decision;
        auto checked = guardians::check_chain(*b, g, decision);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message(), c.refusal) << c.what;
        }
    }
    // Without the persona's log here at all.
    auto stranger = g;
    stranger.persona.second.fill(0x42);
    stranger.persona.third.reset();
    auto missing = guardians::check_chain(*b, stranger, ig::Recovery{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "your persona for someone is not here");
}

TEST_F(GuardianAnswers, OnlyAGuardianAnswersARecoveryInvitation) {
    const Key32 nobody{0x31};
    EXPECT_EQ(guardians::helper_petname(*b, alice->log.id()), "recovery for someone");
    EXPECT_EQ(guardians::helper_petname(*b, nobody), "recovery for " + velkaron_space::account::short_key(nobody));

    // Alice guards nobody: refused whole, before anything is dialled.
    velkarond::contacts::AcceptArgs args;
    args.text = invitation_for(bob->log.id(), nobody);
    auto refused = runtime.handle().block_on(velkarond::contacts::accept_for(a, args));
    ASSERT_FALSE(refused);
    EXPECT_EQ(velkarond::contacts::message(refused.error()), guardians::NOT_GUARDIAN);
    EXPECT_EQ(a->core()->contacts().size(), 1u);

    const Key32 persona = bob_guards_alice();
    EXPECT_TRUE(guardians::may_answer(*b, alice->log.id()));
    EXPECT_FALSE(guardians::may_answer(*b, nobody));

    // The persona makes the invitation that names her.
    auto made = runtime.handle().block_on(guardians::invite(b, someone(), std::nullopt));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->name, "someone");
    const auto read = velkaron_contact::invitation::Invitation::from_text(made->code);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->recovery, alice->log.id());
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

}  // namespace guardians_answers

}  // namespace
