// Envelope keys and mailbox tokens across a chain of successors.

#include "velkarond/tests/core_people.hpp"

namespace {

using velkaron_space::entry::Succession;

// Host and token are each one byte repeated, and the host defaults to 9, so reach(1) and reach(3)
// share a host while reach(4, 8) sits at another.
relationship::Reach reach(std::uint8_t token, std::uint8_t host = 9) {
    relationship::Reach r;
    r.host.fill(host);
    r.token.fill(token);
    return r;
}

class CoreEnvelopes : public CorePeople {
  protected:
    // Leaves the predecessor untouched: the caller must still write SpaceOp::succeed there to link
    // the two. me is the sole recipient and the one member added.
    Written successor_of(const core::Id& predecessor) {
        Succession s;
        s.predecessor = predecessor;
        std::array recipients{me.created.identity_key.public_key()};
        auto made = Space::create_successor(NodeKind::uint(4), s, velkaron_space::entry::EpochKey::generate(),
                                            velkaron_space::state::State(NodeKind::uint(4)), me.log(),
                                            me.device.signing, recipients, {SpaceOp::add_member(me.id(), 3)}, 1);
        if (!made) std::abort();
        Written w{std::move(*made), {}};
        w.entries.push_back(w.made.genesis);
        return w;
    }
    static core::Id mailbox_key(const Written& w) {
        // The epoch and its key are used unchecked, so w must have a current epoch whose key is in
        // its keyring.
        const auto key = w.made.space.keyring().get(w.made.space.epoch()->epoch)->mailbox_key();
        core::Id out{};
        std::ranges::copy(key.bytes(), out.begin());
        return out;
    }
    static core::Id bytes_of(const velkaron_crypto::secret::Secret32& key) {
        core::Id out{};
        std::ranges::copy(key.bytes(), out.begin());
        return out;
    }
};

TEST_F(CoreEnvelopes, TokensLeadToTheLastSuccessorAndKeysToTheirEpoch) {
    Written a = space(me, 4);
    Written p = space(me, 4);
    // a takes the lower id, so a lookup that stopped at the first space ever to hold token 1 would
    // give a, and the check for s would fail.
    if (p.id() < a.id()) std::swap(a, p);
    // The token is only historic in a, which comes first, and current in p.
    write(a, me, {relationship::set_reach(me.id(), std::array{reach(1)})});
    write(a, me, {relationship::set_reach(me.id(), std::array{reach(2)})});
    write(p, me, {relationship::set_reach(me.id(), std::array{reach(1)})});
    // Comes after the swap, since it names p, and before the succeed op, which needs the new id.
    Written s = successor_of(p.id());
    write(p, me, {SpaceOp::succeed(s.id())});
    write(s, me, {relationship::set_reach(me.id(), std::array{reach(3), reach(4, 8)})});
    core::Core c = with({&a, &p, &s});

    // Token 1 is current in p, and p hands on to s, so the answer is s although s itself never
    // listed that token.
    EXPECT_EQ(c.space_of_token(reach(1).token), s.id());
    EXPECT_EQ(c.space_of_token(reach(2).token), a.id());
    EXPECT_FALSE(c.space_of_token(reach(5).token));
    EXPECT_FALSE(core::Core{}.space_of_token(reach(1).token));

    auto key = c.envelope_key(s.id());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->epoch, s.made.space.epoch()->epoch);
    EXPECT_EQ(bytes_of(key->key), mailbox_key(s));
    EXPECT_FALSE(c.envelope_key(core::Id{5}));

    // An envelope sealed in the predecessor's epoch opens with its key.
    auto older = c.envelope_space(reach(1).token, p.made.space.epoch()->epoch);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->space, p.id());
    ASSERT_TRUE(older->key);
    EXPECT_EQ(bytes_of(*older->key), mailbox_key(p));
    // No space in the chain has this epoch: the answer falls back to the last successor without a
    // key, whereas an unknown token gives no answer.
    auto unknown = c.envelope_space(reach(1).token, core::EpochId{7});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->space, s.id());
    EXPECT_FALSE(unknown->key);
    EXPECT_FALSE(c.envelope_space(reach(5).token, core::EpochId{7}));

    // Tokens handed out for one host across the chain, once each, in byte order.
    core::Id host{};
    host.fill(9);
    // Token 1 comes from p and 3 from s; 4 is left out because its host is 8.
    EXPECT_EQ(c.tokens_given(s.id(), host), (std::vector<core::Token>{reach(1).token, reach(3).token}));
    EXPECT_EQ(c.tokens_given(a.id(), host), (std::vector<core::Token>{reach(1).token, reach(2).token}));
    EXPECT_EQ(c.reach_of(s.id(), me.id()).size(), 2u);
    // Nobody was left out of s, and p has no predecessor.
    EXPECT_TRUE(c.carried_tokens_to_replace(s.id(), me.id()).empty());
    EXPECT_TRUE(c.carried_tokens_to_replace(p.id(), me.id()).empty());
}

TEST_F(CoreEnvelopes, PredecessorsAreTriedSixtyFourDeep) {
    std::vector<Written> chain;
    chain.push_back(space(me, 4));
    // Makes 67 spaces, indices 0 to 66, so the last one has 66 predecessors, two more than are
    // tried.
    for (int i = 0; i < 66; ++i) {
        Written next = successor_of(chain.back().id());
        // Must precede the push_back, while back() is still the predecessor.
        write(chain.back(), me, {SpaceOp::succeed(next.id())});
        chain.push_back(std::move(next));
    }
    write(chain.back(), me, {relationship::set_reach(me.id(), std::array{reach(1)})});
    install(me);
    store(account_space);
    for (const Written& w : chain) store(w);
    core::Core c = loaded(me);
    const Written& last = chain.back();
    // 64 predecessors back is the furthest tried.
    auto reached = c.envelope_space(reach(1).token, chain[chain.size() - 65].made.space.epoch()->epoch);
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->space, chain[chain.size() - 65].id());
    // 67 - 66 = 1, and index 1 is 65 steps before index 66, one more than above. Its epoch counts
    // as unknown, so the last space is given with no key.
    auto beyond = c.envelope_space(reach(1).token, chain[chain.size() - 66].made.space.epoch()->epoch);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->space, last.id());
    EXPECT_FALSE(beyond->key);
}

}  // namespace
