// The guardian and guarding requests through the control socket of a hub
// that belongs to nobody yet: refusals arrive with a capital first letter.

#include <gtest/gtest.h>

#include "velkarond/tests/control_hub.hpp"

namespace {

namespace control_guardians {

// Adds nothing to the shared fixture; its own name keeps these tests apart as a suite.
class GuardiansControl : public ControlHub {};

// One connection carries all the requests in table order. A refusal must therefore leave the
// connection open, or the next request would throw instead of being compared.
TEST_F(GuardiansControl, RefusalsArriveCapitalised) {
    auto c = client();
    // With who filled in, the refusal can only move on to the next missing argument. The reply
    // about the fingerprint also shows that "someone" need not name a known person to get that
    // far.
    table::GuardingNeverArgs without_fingerprint;
    without_fingerprint.who = velkaron_interface::typed::Reference::text("someone");
    table::GuardingEndorseArgs endorse_without_fingerprint;
    endorse_without_fingerprint.who = velkaron_interface::typed::Reference::text("someone");
    // Set so that the fingerprint is the argument left to complain about.
    endorse_without_fingerprint.understood = true;
    table::GuardingConfirmArgs confirm_without_fingerprint;
    confirm_without_fingerprint.who = velkaron_interface::typed::Reference::text("someone");
    // The reverse gap: a fingerprint but no who. It is refused in the same words as the request
    // with neither, so who is reported first.
    table::GuardingConfirmArgs confirm_without_who;
    confirm_without_who.fingerprint = "one two three four five";
    // Status 1 goes with the exact refusal text. The last entry is the one success: GuardingArgs
    // is answered even though the hub has no owner.
    const std::vector<std::pair<Bytes, Replied>> cases = {
        {request(table::GuardiansArgs{}), {1, "This device does not belong to anyone"}},
        {request(table::GuardiansSetArgs{}), {1, "Name at least one guardian"}},
        {request(table::GuardiansAskArgs{}), {1, "Missing argument who"}},
        {request(table::GuardingInviteArgs{}), {1, "Missing argument who"}},
        {request(table::GuardingConfirmChangeArgs{}), {1, "Missing argument who"}},
        {request(table::GuardiansObjectArgs{}), {1, "This device does not belong to anyone"}},
        {request(table::GuardingAcceptArgs{}), {1, "Missing argument who"}},
        {request(table::GuardingNeverArgs{}), {1, "Missing argument who"}},
        {request(without_fingerprint), {1, "Missing argument fingerprint"}},
        {request(table::GuardingCautionArgs{}), {1, "Missing argument who"}},
        {request(table::GuardingEndorseArgs{}), {1, "Missing argument who"}},
        {request(endorse_without_fingerprint), {1, "Missing argument fingerprint"}},
        {request(table::GuardingConfirmArgs{}), {1, "Missing argument who"}},
        {request(confirm_without_who), {1, "Missing argument who"}},
        {request(confirm_without_fingerprint), {1, "Missing argument fingerprint"}},
        {request(table::GuardingArgs{}), {0, ""}},
    };
    // Status and text are both compared, so a refusal starting with a small letter fails here.
    for (const auto& [message, expected] : cases) EXPECT_EQ(ask(c, message), expected);
}

}  // namespace control_guardians

}  // namespace
