// Two own devices in session: the catch-up of a new session brings a
// space and the identity log into agreement, and later writes reach the
// other device by news, which stops by itself.

#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

class NetSync : public TwoHubs {};

TEST_F(NetSync, CatchUpThenNewsBringsEveryWrite) {
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(a->write_and_push(space, {note_op(40, static_cast<std::uint8_t>(i))}));
    }
    
    ASSERT_EQ(size_of(*a, space), 1001u);
    ASSERT_EQ(size_of(*b, space), 0u);
    auto session = connect();
    ASSERT_TRUE(session);
    EXPECT_TRUE(within(60s, [&] { return same_set(space); })) << size_of(*b, space);
    EXPECT_TRUE(same_set(own_log()));

    // A small write travels inline, a larger one as heads that B fetches.
    ASSERT_TRUE(a->write_and_push(space, {note_op(10)}));
    EXPECT_TRUE(within(20s, [&] { return size_of(*b, space) == 1002; }));
    ASSERT_TRUE(a->write_and_push(space, {note_op(5000)}));
    EXPECT_TRUE(within(20s, [&] { return size_of(*b, space) == 1003; }));
    EXPECT_TRUE(same_set(space));

    // B passes what was new to it back to nobody but A's sessions, and A
    // passes on nothing it already held: both news tables empty out.
    EXPECT_TRUE(within(10s, [&] {
        std::lock_guard ga(a->sync->news_mutex);
        std::lock_guard gb(b->sync->news_mutex);
        return a->sync->news.empty() && b->sync->news.empty();
    }));
}

}  // namespace
