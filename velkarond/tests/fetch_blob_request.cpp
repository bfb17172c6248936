// One blob request between two own devices on loopback: held and missing
// objects, and the bound on the reply.

#include "crypto/derive.hpp"
#include "velkarond/net/blob_request.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

using velkaron_sync::blob::BlobItem;
using velkaron_sync::blob::BlobReply;
using velkarond::net::blob_reply_limit;

class FetchBlobRequest : public TwoHubs {
  protected:
    Key32 put_on_a(const Bytes& bytes) {
        const Key32 id = velkaron_crypto::derive::hash(bytes);
        EXPECT_TRUE(a->net->objects->put(id, bytes));
        return id;
    }
};

TEST_F(FetchBlobRequest, AnswersHeldAndMissingInOrder) {
    const Bytes x(1000, 1), y(262'160, 2);
    const Key32 ix = put_on_a(x), iy = put_on_a(y);
    Key32 absent{};
    absent.fill(0x5a);
    ASSERT_TRUE(connect() && b_session);
    auto reply = runtime.handle().block_on(velkarond::net::blob_request(b_session, {iy, absent, ix}));
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->items.size(), 3u);
    EXPECT_EQ(reply->items[0], (BlobItem{iy, y}));
    EXPECT_EQ(reply->items[1], (BlobItem{absent, std::nullopt}));
    EXPECT_EQ(reply->items[2], (BlobItem{ix, x}));
}

// A held object larger than any chunk makes the reply pass the bound: the
// request fails rather than reading it.
TEST_F(FetchBlobRequest, ReplyPastTheBoundFails) {
    const Key32 big = put_on_a(Bytes(blob_reply_limit(1), 3));
    ASSERT_TRUE(connect() && b_session);
    auto reply = runtime.handle().block_on(velkarond::net::blob_request(b_session, {big}));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find("too large"), std::string::npos) << reply.error().message();
}

// The bound holds the largest honest reply: every asked id a full chunk
// with its tag.
TEST(FetchReplyBound, HoldsTheLargestHonestReply) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{16}, std::size_t{64}}) {
        BlobReply reply;
        for (std::size_t i = 0; i < n; ++i) {
            Key32 id{};
            id.fill(static_cast<std::uint8_t>(i));
            reply.items.push_back(BlobItem{id, Bytes(262'160, 0xff)});
        }
        EXPECT_LE(reply.encode().size(), blob_reply_limit(n)) << n;
    }
    EXPECT_EQ(blob_reply_limit(16), 64u + 16u * 262'224u);
}

}  // namespace
