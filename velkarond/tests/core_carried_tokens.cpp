// Tokens a successor carries over from the space it succeeded: once someone
// of the earlier space is left out, they may know them, so this device's own
// entries take other tokens.

#include "velkarond/mailbox/keep_own_entry.hpp"
#include "velkarond/tests/core_succession_world.hpp"

namespace core_carried_tokens_test {

// Builds a group whose reach list for me is written twice, succeeds it with different members, and
// checks which tokens the successor's core wants replaced. The second list takes the place of the
// first, so tok(1) lives on only as a token once given in the group, while tok(2) and tok(3) are
// carried into the successor. SetUp writes both lists before a test calls device_of, so the device
// starts with them. The last test hands these tokens to kept_current through the callback that
// own_entry_due takes.
core::Token tok(std::uint8_t n) {
    core::Token t{};
    t.fill(n);
    return t;
}

class CoreCarriedTokens : public Handing {
  protected:
    const core::Id own = me.device.hybrid.public_key().x25519();
    const core::Id elsewhere_host = core::Id{9};
    // earlier and carried share the host own and differ only in the token; elsewhere has another
    // host, so its entry must come through untouched.
    relationship::Reach earlier{{}, own, tok(1), {}};
    relationship::Reach carried{{}, own, tok(2), {}};
    relationship::Reach elsewhere{{}, elsewhere_host, tok(3), {}};

    // The group with my two lists written, succeeded with the members given.
    core::Id succeeded(DataDevice& d, const core::Roles& members) {
        auto done = d->succeed(*d.store, group.id(), members);
        if (!done) {
            // ADD_FAILURE does not leave the function, and the ASSERT macros cannot be used where
            // a value is returned. The default id makes the callers' holders.contains assertion
            // end the test.
            ADD_FAILURE() << done.error().message();
            return {};
        }
        return done->successor;
    }
    void SetUp() override {
        write(group, me, {relationship::set_reach(me.id(), std::array{earlier})});
        write(group, me, {relationship::set_reach(me.id(), std::array{carried, elsewhere})});
    }
};

TEST_F(CoreCarriedTokens, OnlyASuccessorThatLeftSomeoneOutReplacesItsCarriedTokens) {
    DataDevice all = device_of(me, {&group});
    const core::Id kept = succeeded(all, both());
    ASSERT_TRUE(all->holders.contains(kept));
    EXPECT_EQ(all->reach_of(kept, me.id()), (std::vector{carried, elsewhere})) << "the carried state holds my list";
    EXPECT_TRUE(all->carried_tokens_to_replace(kept, me.id()).empty()) << "everyone came along";
    EXPECT_TRUE(all->carried_tokens_to_replace(group.id(), me.id()).empty()) << "no predecessor";

    DataDevice fewer = device_of(me, {&group});
    const core::Id next = succeeded(fewer, {{bob.id(), 1}});
    ASSERT_TRUE(fewer->holders.contains(next));
    EXPECT_EQ(fewer->carried_tokens_to_replace(next, me.id()), (std::vector{tok(2), tok(3)}))
        << "carol, left out, may know every carried token";
    // tok(3) is absent although it was in the same list, because it was given for elsewhere_host
    // and not for own.
    EXPECT_EQ(fewer->tokens_given(next, own), (std::vector{tok(1), tok(2)})) << "given in the space it succeeded";
}

TEST_F(CoreCarriedTokens, TheOwnEntryDueTakesAnotherTokenThanTheCarriedOne) {
    struct Case {
        const char* what;
        std::vector<core::Token> active;
        std::optional<core::Token> want;  // none: a fresh one
    };
    const Case cases[] = {
        {"the earlier token given here is still active", {tok(1), tok(2)}, tok(1)},
        {"only the carried token is active", {tok(2)}, std::nullopt},
        {"nothing is active", {}, std::nullopt},
    };
    DataDevice d = device_of(me, {&group});
    const core::Id next = succeeded(d, {{bob.id(), 1}});
    ASSERT_TRUE(d->holders.contains(next));
    const auto given = d->tokens_given(next, own);
    for (const Case& c : cases) {
        std::vector<core::Token> fresh;
        std::vector<core::Token> replaced;
        const core::KeptCurrent keep = [&](std::vector<relationship::Reach>& entries, const core::Id& host,
                                           std::span<const core::Token> to_replace) {
            // Copied out, because the span is only known to be valid during the callback.
            replaced.assign(to_replace.begin(), to_replace.end());
            // With tok(1) and tok(2) active, tok(2) is ruled out by to_replace, and tok(1) is left
            // because it is in given. With only tok(2) active nothing is left, so a new token is
            // made and noted in fresh.
            return velkarond::mailbox::kept_current(entries, host, std::nullopt, c.active, to_replace, given, fresh);
        };
        const auto due = d->own_entry_due(next, true, keep);
        ASSERT_TRUE(due) << c.what;
        EXPECT_EQ(replaced, (std::vector{tok(2), tok(3)})) << c.what;
        ASSERT_EQ(due->size(), 2u) << c.what;
        EXPECT_EQ((*due)[1], elsewhere) << c.what << ": another host's entry stays";
        const core::Token got = (*due)[0].token;
        EXPECT_EQ((*due)[0].host, own) << c.what;
        if (c.want) {
            EXPECT_EQ(got, *c.want) << c.what;
            EXPECT_TRUE(fresh.empty()) << c.what;
        } else {
            EXPECT_EQ(fresh, std::vector{got}) << c.what;
            EXPECT_NE(got, tok(1)) << c.what;
            EXPECT_NE(got, tok(2)) << c.what;
        }
    }
}

}  // namespace core_carried_tokens_test
