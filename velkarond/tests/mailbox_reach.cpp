// Writing this person's reach records on one running hub: what the space
// tells decides what is written.

#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/mailbox_reach_hub.hpp"

namespace mailbox_reach_test {

using namespace mailbox_reach_hub;

// Runs reach passes on the hub that the MailboxReach fixture starts, then compares alice's list in
// the relationship space with the tokens still active in the own store. The table varies who
// serves and who is trusted; the other tests change the list or the pending set around a pass. The
// starting hub may still be writing, so a list that must name a host is first reached through
// reach_until, which repeats the pass until the list has the wanted size.
struct HostCase {
    const char* what;
    Shape setup;
    bool named;
};

class MailboxReachHosts : public MailboxReach, public ::testing::WithParamInterface<HostCase> {};

TEST_P(MailboxReachHosts, AnUnsetRecordNamesEachUsableHost) {
    start(GetParam().setup);
    if (GetParam().named) {
        ASSERT_TRUE(reach_until(1));
    }
    ASSERT_TRUE(write_reach());
    const auto list = reach();
    if (!GetParam().named) {
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(active().empty()) << "no token is made for a host left out";
        return;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].host, a.link());
    EXPECT_EQ(active(), std::vector<mb::Token>{list[0].token}) << "the token is the own store's";
    // Named already: a second pass writes nothing and makes no token.
    const auto before = a.hub()->core()->list_set_by(spaces.relationship);
    ASSERT_TRUE(write_reach());
    EXPECT_EQ(a.hub()->core()->list_set_by(spaces.relationship), before);
    EXPECT_EQ(active().size(), 1u);
}

// Trust decides only when service 6 is missing: the second and third shapes differ in trusted
// alone and end differently.
INSTANTIATE_TEST_SUITE_P(
    Table, MailboxReachHosts,
    ::testing::Values(HostCase{"host with service 6", {}, true},
                      HostCase{"no service 6, every member trusted", {.restore_point = false}, true},
                      HostCase{"no service 6, a member not trusted", {.restore_point = false, .trusted = false}, false},
                      HostCase{"no mailbox host", {.host = false}, false}),
    CaseName());

TEST_F(MailboxReach, AChangedDecisionIsNotWrittenAndItsFreshTokensGoBack) {
    start({});
    auto hub = a.hub();
    const auto space = spaces.relationship;
    // The decision is captured before reach_here makes a token, so that the write below can notice
    // that the list was set in between.
    const auto decided = mb::Decided::now(*hub->core(), space);
    auto given = hub->runtime.block_on(mb::reach_here(*hub, space, {}, false, true));
    ASSERT_EQ(given.entries.size(), 1u);
    ASSERT_EQ(given.fresh.size(), 1u);
    EXPECT_EQ(active().size(), 1u);
    // Another device of alice's names a host meanwhile.
    relationship::Reach other;
    other.host.fill(7);
    other.token.fill(8);
    ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(alice_->id(), std::vector{other})}));
    EXPECT_FALSE(decided.still(*hub->core(), space));
    velkarond_test::LogCapture logged({"velkarond::mailbox"}, spdlog::level::debug, 256, true);
    // The result has two layers: the call itself succeeds, and the bool inside is false because
    // nothing was written.
    auto wrote = hub->runtime.block_on(mb::set_as_decided(*hub, space, given.entries, given.fresh, decided));
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(logged.containing("the list was set meanwhile: it is looked at again").size(), 1u);
    EXPECT_TRUE(active().empty()) << "the fresh own-store token was revoked";
    EXPECT_EQ(reach(), std::vector{other});
    EXPECT_FALSE(mb::is_put_off(*hub, space)) << "a changed decision is not a failure";
    // Decided again, the own store's entry goes after the existing one.
    ASSERT_TRUE(reach_until(2));
    const auto list = reach();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], other);
    EXPECT_EQ(list[1].host, a.link());
}

TEST_F(MailboxReach, APendingNoIsWrittenAndTheSpaceLeavesTheSet) {
    start({});
    auto hub = a.hub();
    const auto space = spaces.relationship;
    ASSERT_TRUE(reach_until(1));
    ASSERT_EQ(active().size(), 1u);
    // This only queues the no. The write_reach pass below carries it out: it empties the list,
    // revokes the token and takes the space off the pending set.
    mb::pending_no(*hub, space, true);
    ASSERT_TRUE(write_reach());
    EXPECT_TRUE(reach().empty());
    EXPECT_TRUE(hub->mailbox->pending().empty());
    EXPECT_TRUE(active().empty()) << "the own store's token given in the space is revoked";
    {
        auto core = hub->core();
        // An empty list that was written and a list never set both come back empty from reach();
        // reach_is_set tells them apart.
        EXPECT_TRUE(relationship::reach_is_set(velkarond::core::open_in(core->holders, space)->state(), alice_->id()));
        EXPECT_TRUE(mb::record_here(*core, space)) << "the no rests on an account entry held here";
        EXPECT_EQ(relationship::rests_on(velkarond::core::open_in(core->holders, space)->state(), alice_->id()).size(), 1u);
    }
    EXPECT_EQ(mb::local_name(*hub, space), "Bob");
}

TEST_F(MailboxReach, TokensLeftInASpaceAreRevokedOnlyOnceItNamesNoHost) {
    start({});
    auto hub = a.hub();
    const auto space = spaces.relationship;
    ASSERT_TRUE(reach_until(1));
    mb::revoke_left(*hub, space);
    EXPECT_EQ(active().size(), 1u) << "the list names a host and alice is in the space";
    // Setting the list straight through the hub skips the revoking that a reach pass does, so the
    // token is still there for revoke_left to find.
    ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(alice_->id(), {})}));
    mb::revoke_left(*hub, space);
    EXPECT_TRUE(active().empty());
}

}  // namespace mailbox_reach_test
