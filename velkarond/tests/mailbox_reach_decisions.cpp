// What one reach pass decides from what the space tells, on a running
// host: a yes kept, the rule for writing unasked, a record resting on an
// account entry, a space left, and a write that fails.

#include "velkarond/tests/mailbox_reach_hub.hpp"

namespace mailbox_reach_decisions_test {

using namespace mailbox_reach_hub;
using velkaron_space::entry::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

// What the space holds before the pass.
enum class Before {
    Unset,
    EmptyResting,         // an empty list resting on an account entry not held here
    EmptyRestingYesKept,  // the same, and a yes kept for the space
    Empty,                // an empty list, resting on nothing
    SaidNo,               // the account records a no for the space
    NotThisHost,          // the account says A is not to be used there
    NamedThenLeft,        // A named, then alice left the space
    FullList,             // another host named in a list one more entry cannot join
};

enum class Then { NamesThisDevice, NothingWritten, Cleared, PutOff };

struct DecisionCase {
    const char* what;
    Shape shape;
    Before before;
    Then then;
};

class MailboxReachDecisions : public MailboxReach, public ::testing::WithParamInterface<DecisionCase> {
  protected:
    void prepare(Before before) {
        auto hub = a.hub();
        const auto space = spaces.relationship;
        const auto& me = alice_->id();
        mb::Id32 not_held{};
        not_held.fill(0x11);
        switch (before) {
            case Before::Unset:
                break;
            case Before::EmptyResting:
            case Before::EmptyRestingYesKept:
                ASSERT_TRUE(hub->write_and_push(
                    space, {relationship::set_reach(me, {}), relationship::set_rests_on(me, not_held)}));
                ASSERT_FALSE(mb::record_here(*hub->core(), space));
                if (before == Before::EmptyRestingYesKept) {
                    hub->core()->keep_yes(space);
                    ASSERT_TRUE(kept_yes());
                }
                break;
            case Before::Empty:
                ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(me, {})}));
                break;
            case Before::SaidNo:
                ASSERT_TRUE(mb::record(*hub, mb::SayNo{space, "Bob"}));
                break;
            case Before::NotThisHost:
                ASSERT_TRUE(mb::record(*hub, mb::NotThisHost{{space}, "A", a.link()}));
                break;
            case Before::NamedThenLeft:
                ASSERT_TRUE(reach_until(1));
                ASSERT_EQ(active().size(), 1u);
                ASSERT_TRUE(hub->write_and_push(space, {SpaceOp::leave()}));
                break;
            case Before::FullList: {
                // The largest list of one entry that still seals: the pass
                // that adds A's entry cannot write it.
                relationship::Reach big;
                big.host.fill(7);
                big.token.fill(8);
                const auto fits = [&](std::size_t n) {
                    big.rest = velkaron_encoding::value::Record().with(4, Bytes(n, 0x5a));
                    return hub->write_and_push(space, {relationship::set_reach(me, std::vector{big})}).has_value();
                };
                std::size_t fit = 0, too_long = 256 * 1024;
                ASSERT_TRUE(fits(fit));
                ASSERT_FALSE(fits(too_long));
                while (too_long - fit > 1) {
                    const std::size_t mid = fit + (too_long - fit) / 2;
                    (fits(mid) ? fit : too_long) = mid;
                }
                ASSERT_EQ(reach().size(), 1u);
                ASSERT_EQ(reach()[0].rest, velkaron_encoding::value::Record().with(4, Bytes(fit, 0x5a)));
                break;
            }
        }
    }
    bool kept_yes() {
        auto core = a.hub()->core();
        return core->holders.at(spaces.relationship).kept_yes.has_value();
    }
    bool is_set() {
        auto core = a.hub()->core();
        return relationship::reach_is_set(velkarond::core::open_in(core->holders, spaces.relationship)->state(),
                                          alice_->id());
    }
};

TEST_P(MailboxReachDecisions, OnePassDecides) {
    const DecisionCase& c = GetParam();
    start(c.shape);
    if (HasFatalFailure()) return;
    prepare(c.before);
    if (HasFatalFailure()) return;
    auto hub = a.hub();
    const auto space = spaces.relationship;
    const auto before = hub->core()->list_set_by(space);
    const bool yes_was_kept = kept_yes();
    switch (c.then) {
        case Then::NamesThisDevice: {
            ASSERT_TRUE(reach_until(1));
            const auto list = reach();
            EXPECT_EQ(list[0].host, a.link());
            EXPECT_EQ(active(), std::vector{list[0].token});
            break;
        }
        case Then::NothingWritten:
            // Only a pass that decided on a state that held to its end says
            // what the decision is: one that backed out writes nothing too.
            ASSERT_TRUE(own_devices::until([&] {
                const auto decided = mb::Decided::now(*hub->core(), space);
                if (!write_reach()) return false;
                return decided.still(*hub->core(), space);
            }));
            EXPECT_EQ(hub->core()->list_set_by(space), before);
            EXPECT_TRUE(active().empty()) << "no token is made for a list not written";
            if (yes_was_kept) {
                EXPECT_FALSE(kept_yes()) << "a yes with no host to name is dropped";
            }
            break;
        case Then::Cleared:
            ASSERT_TRUE(write_reach());
            EXPECT_TRUE(reach().empty());
            EXPECT_TRUE(is_set()) << "the list is set empty, not unset";
            EXPECT_TRUE(active().empty()) << "the own store's token given there is revoked";
            EXPECT_FALSE(mb::is_put_off(*hub, space));
            break;
        case Then::PutOff: {
            // A pass that finds the starting hub's decision changed backs
            // out; the next one tries the write.
            std::string failure;
            ASSERT_TRUE(own_devices::until([&] {
                auto done = write_reach();
                if (!done) failure = done.error().message();
                return !done && mb::is_put_off(*hub, space);
            }));
            EXPECT_NE(failure.find("exceeds"), std::string::npos) << failure;
            EXPECT_EQ(hub->mailbox->put_offs.delay(space), std::optional(mb::PutOffs::first));
            EXPECT_EQ(hub->core()->list_set_by(space), before);
            EXPECT_TRUE(active().empty()) << "the fresh token was taken back";
            // Put off: the next pass does nothing and succeeds.
            ASSERT_TRUE(write_reach());
            EXPECT_EQ(hub->mailbox->put_offs.delay(space), std::optional(mb::PutOffs::first));
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MailboxReachDecisions,
    ::testing::Values(
        DecisionCase{"a yes due names the host though the record rests on an entry not held", {},
                     Before::EmptyRestingYesKept, Then::NamesThisDevice},
        DecisionCase{"a yes due with no host drops the yes", {.host = false}, Before::EmptyRestingYesKept,
                     Then::NothingWritten},
        DecisionCase{"unasked: a record resting on an account entry not held is left", {}, Before::EmptyResting,
                     Then::NothingWritten},
        DecisionCase{"unasked: a list set empty elsewhere gets this device's store", {}, Before::Empty,
                     Then::NamesThisDevice},
        DecisionCase{"unasked: nothing once the account says no", {}, Before::SaidNo, Then::NothingWritten},
        DecisionCase{"unasked: a host refused for the space is not named", {}, Before::NotThisHost,
                     Then::NothingWritten},
        DecisionCase{"unasked: no host at all", {.host = false}, Before::Unset, Then::NothingWritten},
        DecisionCase{"a space left is cleared and its tokens revoked", {}, Before::NamedThenLeft, Then::Cleared},
        DecisionCase{"a write that fails puts the space off", {}, Before::FullList, Then::PutOff}),
    CaseName());

}  // namespace mailbox_reach_decisions_test
