// The refusals of an invitation before it is dialled, each in its step's
// turn: a case that breaks several rules is refused by the first of them.

#include <gtest/gtest.h>

#include "contact/endpoint.hpp"
#include "velkarond/contacts/accept_checks.hpp"
#include "velkarond/control/accept_failure.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace contacts_accept_checks_test {

namespace contacts = velkarond::contacts;
using contacts::AcceptArgs;
using contacts::Here;
using contacts::Invitation;
using Key32 = std::array<std::uint8_t, 32>;

// The braces set only the first byte of a key and leave the other 31 zero, so the keys of these
// cases differ in that one byte.
const Key32 inviter{1};
const Key32 me{2};
const Key32 guarded{3};
const Key32 nobody{};

// With nullopt this gives an ordinary invitation, with a key a recovery invitation that carries
// the key as its target. The loopback address only has to parse, because the checks run on the
// text alone and no hub is started here.
std::string text_of(std::optional<Key32> recovery, const Key32& maker = inviter) {
    auto at = velkaron_contact::endpoint::EndpointAddr::make(velkaron_link::carrier::CarrierKind::Udp,
                                                             *velkarond::parse_socket_addr("127.0.0.1:7171"));
    auto invitation = Invitation::make(maker, Key32{9}, at.record());
    // The target is set on the finished invitation, since make is given none. It has to happen
    // before to_text, or the text would carry no recovery.
    invitation.recovery = recovery;
    return invitation.to_text();
}

// The defaults describe someone with an identity, on the main instance, using the invitation in
// person, who has refused nobody. Each case below names only what departs from that.
struct Case {
    const char* what;
    std::string text;
    bool in_person = true;
    std::optional<Key32> for_whom;
    bool has_me = true;
    bool helper = false;
    // This is the answer for every key asked about, not for the maker alone, so a case that sets
    // it would also be stopped at the step about refused makers.
    bool refused = false;
    std::string refusal;  // empty: taken
    bool needs_for = false;
    // Compared only when the invitation is taken, while needs_for is compared only when it is
    // refused.
    bool for_guardian = false;
};

// The order of the steps shows in cases that break more than one rule. "no identity here" also
// sets refused, yet the expected text is the one about the identity, so that step comes first.
// "this person's own, refused too" does the same for the step about one's own invitation.
TEST(AcceptChecks, EachRefusalComesInItsStepsTurn) {
    const std::string needs = "That invitation is to help someone recover their identity: say whom, of those you guard";
    // Designated initialisers must follow the order in which Case declares its members, and
    // members left out keep their defaults. A new member therefore belongs at the matching place
    // in both.
    const Case cases[] = {
        {.what = "not an invitation", .text = "velkaron:abc", .has_me = false, .refusal = "that is not an invitation"},
        {.what = "no target and no one named, before the identity", .text = text_of(nobody), .has_me = false, .refusal = needs,
         .needs_for = true},
        {.what = "no identity here", .text = text_of(std::nullopt), .has_me = false, .refused = true,
         .refusal = "this device does not belong to anyone"},
        {.what = "a recovery taken up by an introduction", .text = text_of(inviter), .in_person = false, .helper = true,
         .refusal = "that is an invitation to help someone recover their identity; only you, using it yourself, "
                    "can take it up. Nothing was sent."},
        {.what = "a recovery of its maker", .text = text_of(inviter), .helper = true,
         .refusal = "that recovery invitation names its own maker or you; nothing was sent"},
        {.what = "a recovery of this person, named by for", .text = text_of(nobody), .for_whom = me, .helper = true,
         .refusal = "that recovery invitation names its own maker or you; nothing was sent"},
        {.what = "a recovery on the main instance goes to the guardians", .text = text_of(guarded), .refused = true,
         .for_guardian = true},
        {.what = "an ordinary invitation on a helper", .text = text_of(std::nullopt), .helper = true, .refused = true,
         .refusal = "that is not a recovery invitation"},
        {.what = "this person's own, refused too", .text = text_of(std::nullopt, me), .refused = true,
         .refusal = "that invitation is your own"},
        {.what = "a refused maker", .text = text_of(std::nullopt), .refused = true,
         .refusal = "you have refused whoever made that invitation"},
        {.what = "an ordinary one in white space", .text = "  \n" + text_of(std::nullopt) + "\t "},
        {.what = "a recovery named by for, on a helper", .text = text_of(nobody), .for_whom = guarded, .helper = true},
    };
    for (const auto& c : cases) {
        const AcceptArgs args{.text = c.text, .connects = false, .in_person = c.in_person, .for_whom = c.for_whom};
        // The callback holds a reference to the current case, which is enough because `here` lives
        // no longer than one turn of the loop.
        Here here{.helper = c.helper, .refused = [&c](const Key32&) { return c.refused; }};
        if (c.has_me) here.me = me;
        auto checked = contacts::check_invitation(args, here);
        // An empty refusal means the case must pass. The streamed text is evaluated only when the
        // assertion fails, so error() is not read from a result that holds a value.
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked) << c.what << ": " << contacts::message(checked.error());
            EXPECT_EQ(checked->for_guardian, c.for_guardian) << c.what;
            // Without this a taken case would run on into the assertions that expect an error.
            continue;
        }
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(contacts::message(checked.error()), c.refusal) << c.what;
        // The text alone would not show which alternative of the failure holds it, so the kind is
        // checked as well.
        EXPECT_EQ(std::holds_alternative<contacts::NeedsFor>(checked.error()), c.needs_for) << c.what;
    }
}

TEST(AcceptChecks, ARecoveryOnAHelperConnectsWithoutIntroductionsForWhomItNames) {
    // The flags go in as connects false and introductions true and must both come out reversed, so
    // neither result can be the caller's value passed through.
    const AcceptArgs args{.text = text_of(nobody), .connects = false, .introductions = true, .for_whom = guarded};
    auto checked = contacts::check_invitation(args, Here{.me = me, .helper = true});
    ASSERT_TRUE(checked);
    // The target given in for_whom ends up in the returned invitation, although the text was made
    // with another one.
    EXPECT_EQ(checked->invitation.recovery, guarded);
    EXPECT_TRUE(checked->connects);
    EXPECT_FALSE(checked->introductions);
    auto plain = contacts::check_invitation({.text = text_of(std::nullopt), .connects = false}, Here{.me = me});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->connects) << "an ordinary one keeps the caller's flags";
}

TEST(AcceptChecks, AskingForWhomReachesTheControlAnswerAsItsOwnKind) {
    const contacts::NeedsFor needs{"say whom"};
    EXPECT_EQ(needs.debug(), "NeedsFor(\"say whom\")");
    // The message passes through unchanged and only the kind sets this answer apart, so a caller
    // need not compare texts to know that it should ask for whom.
    const auto failure = velkarond::control::failure_of(contacts::AcceptFailure(needs));
    EXPECT_EQ(failure.kind, velkarond::control::Failure::Kind::NeedsFor);
    EXPECT_EQ(failure.message, "say whom");
    const auto plain = velkarond::control::failure_of(contacts::AcceptFailure(velkarond::Error("they stopped answering")));
    EXPECT_EQ(plain.kind, velkarond::control::Failure::Kind::Plain);
}

}  // namespace contacts_accept_checks_test
