// The recovery's requests through the control socket of a hub that
// belongs to nobody yet: recover-start, recover-invite and recover-cancel,
// their refusals capitalised and their replies as the table has them.

#include <gtest/gtest.h>

#include "contact/invitation.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/recovering/under.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace {

namespace control_recovering {

using velkaron_interface::typed::read_reply_into;

// Sends the recovery requests to a control hub and checks each reply together with the files a
// recovery leaves under paths. Each test uses one connection for all its requests in turn, and the
// order is part of what is tested: what is refused before recover-start is answered after it. A
// started recovery can leave helpers running, so they are stopped before the base fixture takes
// the hub down.
class RecoveringControl : public ControlHub {
  protected:
    void TearDown() override {
        // The hub is checked because gtest calls TearDown after a failed SetUp too. Blocking here
        // lets the helpers end while the runtime and the hub still exist.
        if (hub) runtime.handle().block_on(velkarond::helper::stop_all(hub));
        ControlHub::TearDown();
    }
};

TEST_F(RecoveringControl, StartInviteAndCancelOverTheSocket) {
    auto c = client();
    table::RecoverStartArgs unreadable;
    unreadable.code = "no invitation";
    table::RecoverStartArgs named;
    named.identity = velkaron_interface::typed::Reference::text("alice");
    const std::vector<std::pair<Bytes, Replied>> refusals = {
        {request(table::RecoverInviteArgs{}), {1, "No recovery is under way here: start one first"}},
        {request(unreadable), {1, "That is not an invitation"}},
        {request(named), {1, "Alice is not an identity id (64 hex digits)"}},
    };
    for (const auto& [message, expected] : refusals) EXPECT_EQ(ask(c, message), expected);
    // Refused requests must leave nothing on disc, or a later start would find a recovery already
    // there.
    EXPECT_FALSE(fs::exists(paths.recovering()));

    send(c, request(table::RecoverCancelArgs{}));
    auto none = read_reply_into<table::RecoverCancelReply>("recover-cancel", message(c));
    ASSERT_TRUE(none);
    // Cancelling when nothing is under way is not refused; it succeeds with no fingerprint.
    EXPECT_FALSE(none->fingerprint);

    send(c, request(table::RecoverStartArgs{}));
    auto started = read_reply_into<table::RecoverStartReply>("recover-start", message(c));
    ASSERT_TRUE(started);
    // Four spaces, so the fingerprint is written in five groups.
    EXPECT_EQ(std::ranges::count(started->fingerprint, ' '), 4);
    EXPECT_FALSE(started->identity);

    send(c, request(table::RecoverInviteArgs{}));
    auto invited = read_reply_into<table::RecoverInviteReply>("recover-invite", message(c));
    ASSERT_TRUE(invited);
    // The same fingerprint shows that the invitation belongs to the recovery just started and not
    // to a new one.
    EXPECT_EQ(invited->fingerprint, started->fingerprint);
    const auto code = velkaron_contact::invitation::Invitation::from_text(invited->code);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->recovery, velkarond::recovering::Key32{});

    send(c, request(table::RecoverCancelArgs{}));
    auto cancelled = read_reply_into<table::RecoverCancelReply>("recover-cancel", message(c));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->fingerprint, started->fingerprint);
    EXPECT_FALSE(fs::exists(paths.recovering()));
    // Cancelling removes the helper's path as well as the recovery's own.
    EXPECT_FALSE(fs::exists(paths.recovery_helper()));
}

TEST_F(RecoveringControl, StatusAndFinishOverTheSocket) {
    auto c = client();
    EXPECT_EQ(ask(c, request(table::RecoverFinishArgs{})),
              (Replied{1, "No recovery is under way here; start one with a guardian's invitation"}));
    send(c, request(table::RecoverArgs{}));
    auto none = read_reply_into<table::RecoverReply>("recover", message(c));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->under_way);
    ASSERT_TRUE(none->pair_again);
    // The list is sent even when it has no entries, so a client can tell empty from absent.
    EXPECT_TRUE(none->pair_again->empty());

    send(c, request(table::RecoverStartArgs{}));
    auto started = read_reply_into<table::RecoverStartReply>("recover-start", message(c));
    ASSERT_TRUE(started);
    send(c, request(table::RecoverArgs{}));
    auto under_way = read_reply_into<table::RecoverReply>("recover", message(c));
    ASSERT_TRUE(under_way);
    EXPECT_TRUE(under_way->under_way);
    EXPECT_EQ(under_way->fingerprint, started->fingerprint);
    EXPECT_EQ(under_way->helper, true);
    // Compared with false, not tested with EXPECT_FALSE, so that an absent field fails too.
    EXPECT_EQ(under_way->asked, false);
    table::RecoverFinishArgs without;
    without.without_account = true;
    // The refusal differs from the first one because a recovery now exists; going without the
    // account still needs a guardian to have been reached.
    EXPECT_EQ(ask(c, request(without)), (Replied{1, "No guardian has been reached yet"}));
}

}  // namespace control_recovering

}  // namespace
