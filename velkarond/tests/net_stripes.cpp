// Three own devices: C lacks what A holds, and B, scripted, holds C's
// exchange open as a push that never ends. C's exchange with A then has A
// push its stripe of the two sharers, while the ids of B's push under way
// wait for that push to end, and come once it has.

#include <atomic>

#include "platform/timer.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

using velkaron_link::session::Stream;

class NetStripes : public TwoHubs {
  protected:
    NetStripes() { third = true; }

    // How many of the ids C holds.
    std::size_t held_by_c(const std::vector<Key32>& ids) {
        auto core = c->core();
        std::size_t n = 0;
        for (const auto& id : ids) n += core->has(space, id) ? 1 : 0;
        return n;
    }
};

TEST_F(NetStripes, EachSharerPushesItsStripeAndTheRestWaitsForPushEnded) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(a->write_and_push(space, {note_op(30, static_cast<std::uint8_t>(i))}));
    std::atomic<bool> holding{false}, release{false};
    script = [this, &holding, &release](Stream s) -> asio::awaitable<void> {
        auto first = co_await s.recv_message_max(1 << 20);
        if (!first || !*first) co_return;
        auto m = velkarond::net::from_value(**first);
        if (!m || !m->turn() || m->label != space) {
            s.reset(1);
            co_return;
        }
        holding = true;
        while (!release.load()) co_await velkaron_platform::timer::sleep(5ms);
        s.reset(1);
    };
    b->net->sync = std::make_shared<ScriptedSync>(b->net->sync, script);

    // C's push from B begins while B is its only sharer: B's stripe is all.
    auto to_b = dial(*c, *b);
    ASSERT_TRUE(to_b);
    ASSERT_TRUE(within(10s, [&] { return holding.load(); }));
    auto to_a = dial(*c, *a);
    ASSERT_TRUE(to_a);

    // Of the two sharers, A's stripe is its place in their ascending keys.
    const std::uint8_t a_index = to_a->peer_key() < to_b->peer_key() ? 0 : 1;
    const auto set = a->core()->set(space);
    std::vector<Key32> a_stripe, rest;
    for (const auto& id : set.ids(0, set.size())) {
        if (c->core()->has(space, id)) continue;  // the genesis
        (id[0] % 2 == a_index ? a_stripe : rest).push_back(id);
    }
    ASSERT_FALSE(a_stripe.empty());
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(within(20s, [&] { return held_by_c(a_stripe) == a_stripe.size(); }));
    // The other ids are B's to push: held back, not fetched from A.
    EXPECT_FALSE(within(500ms, [&] { return held_by_c(rest) > 0; }));
    EXPECT_EQ(held_by_c(rest), 0u);

    release = true;
    EXPECT_TRUE(within(20s, [&] { return held_by_c(rest) == rest.size(); })) << held_by_c(rest);
}

}  // namespace
