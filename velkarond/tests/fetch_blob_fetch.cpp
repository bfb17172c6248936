// The blob fetch and the readers' fetch source between two own devices on
// loopback: objects fetched and verified, ids given up, a silent peer
// failing at the patience limit, and the statistics kept across fetches.

#include <thread>

#include "crypto/derive.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/net/blob_fetch.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

using velkarond::net::BlobEvent;
using velkarond::net::BlobFetch;
using velkarond::net::Fetched;
using velkarond::net::GivenUp;
using velkaron_link::session::Priority;

struct Outcome {
    std::map<Key32, Bytes> fetched;
    std::vector<Key32> given_up;
    std::size_t events = 0;
};

asio::awaitable<Outcome> drain(std::shared_ptr<Daemon> hub, std::vector<Key32> ids) {
    BlobFetch fetch(std::move(hub), Priority::Background);
    for (const auto& id : ids) fetch.push(id);
    Outcome out;
    for (;;) {
        auto e = co_await fetch.next();
        if (!e) break;
        ++out.events;
        if (auto* f = std::get_if<Fetched>(&*e)) {
            for (auto& [id, bytes] : f->objects) EXPECT_TRUE(out.fetched.emplace(id, std::move(bytes)).second);
        } else {
            const auto& g = std::get<GivenUp>(*e).ids;
            out.given_up.insert(out.given_up.end(), g.begin(), g.end());
        }
    }
    EXPECT_FALSE(fetch.has_work());
    co_return out;
}

class FetchBlobFetch : public TwoHubs {
  protected:
    Key32 put_on_b(const Bytes& bytes) {
        const Key32 id = velkaron_crypto::derive::hash(bytes);
        EXPECT_TRUE(b->net->objects->put(id, bytes));
        return id;
    }
    Outcome fetch(std::vector<Key32> ids) { return runtime.handle().block_on(drain(a, std::move(ids))); }
};

TEST_F(FetchBlobFetch, NothingWantedEndsAtOnceAndNoSessionGivesAllUp) {
    auto none = fetch({});
    EXPECT_EQ(none.events, 0u);
    std::vector<Key32> ids(3);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i].fill(static_cast<std::uint8_t>(i + 1));
    auto out = fetch(ids);
    EXPECT_EQ(out.events, 1u);
    EXPECT_EQ(out.given_up, ids);
}

// Many objects in many requests arrive verified and once; one the peer
// does not hold is, with no other peer, given up.
TEST_F(FetchBlobFetch, FetchesVerifiedObjectsAndGivesUpTheRest) {
    std::map<Key32, Bytes> held;
    for (int i = 0; i < 100; ++i) {
        Bytes bytes(1000 + 997 * static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
        held.emplace(put_on_b(bytes), bytes);
    }
    Key32 absent{};
    absent.fill(0x43);
    std::vector<Key32> ids;
    for (const auto& [id, _] : held) ids.push_back(id);
    ids.push_back(absent);
    ids.push_back(ids.front());  // asked twice, wanted once

    auto session = connect();
    ASSERT_TRUE(session);
    auto out = fetch(ids);
    EXPECT_EQ(out.fetched, held);
    std::sort(out.given_up.begin(), out.given_up.end());
    EXPECT_EQ(out.given_up, (std::vector<Key32>{absent}));

    // The saved bytes of the peer grow across fetches.
    const auto first = a->blob_stats.of(session->peer_key());
    EXPECT_GT(first.replies, 0u);
    std::uint64_t total = 0;
    for (const auto& [_, bytes] : held) total += bytes.size();
    EXPECT_EQ(first.bytes, total);
    auto again = fetch({held.begin()->first});
    EXPECT_EQ(again.fetched.size(), 1u);
    EXPECT_EQ(a->blob_stats.of(session->peer_key()).bytes, total + held.begin()->second.size());
}

// A peer that takes the stream and never answers: each request fails at
// the patience limit, three in a row make the peer inactive and the id is
// given up, instead of the fetch waiting for ever.
TEST_F(FetchBlobFetch, SilentPeerFailsAtTheLimit) {
    const Key32 id = put_on_b(Bytes(4000, 7));
    b->net->blob_delay = std::chrono::milliseconds(1 << 30);
    a->sync->timing.divide = 120;  // a patience of 1 s
    auto session = connect();
    ASSERT_TRUE(session);
    const auto began = std::chrono::steady_clock::now();
    auto out = fetch({id});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(out.fetched.empty());
    EXPECT_EQ(out.given_up, std::vector<Key32>{id});
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 20s);
}

// The readers' source on a thread of its own: what the peer holds comes
// back and counts as fetched; with the hub gone it delivers nothing.
TEST_F(FetchBlobFetch, FetcherBlocksItsThreadAndOutlivesTheHub) {
    const Bytes x(3000, 5);
    const Key32 ix = put_on_b(x);
    ASSERT_TRUE(connect());
    velkarond::fetch::Fetcher source(a, Priority::Interactive);
    std::expected<std::vector<std::pair<Key32, Bytes>>, velkaron_blob::error::IoError> got;
    std::thread reader([&] { got = source.fetch(std::vector<Key32>{ix}); });
    reader.join();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().second, x);
    EXPECT_EQ(a->progress.read().bytes_fetched, x.size());

    std::weak_ptr<Daemon> seen = a;
    auto orphan = velkarond::fetch::Fetcher::from_contact(a, Priority::Background, identity);
    a->endpoint.close();
    a.reset();
    ASSERT_TRUE(within(10s, [&] { return seen.expired(); }));
    auto nothing = orphan.fetch(std::vector<Key32>{ix});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

// What a request keeps of a reply, whoever sent it: only ids it asked,
// only bytes that hash to their id, each id once (a good copy after a bad
// one still counts), in reply order.
TEST(FetchBlobReplyKept, AskedVerifiedOnceInReplyOrder) {
    using velkaron_sync::blob::BlobItem;
    using velkaron_sync::blob::BlobReply;
    const Bytes x(700, 1), y(900, 2), z(1100, 3);
    const Key32 ix = velkaron_crypto::derive::hash(x), iy = velkaron_crypto::derive::hash(y),
                iz = velkaron_crypto::derive::hash(z);
    Key32 unknown{};
    unknown.fill(0x5c);
    using Kept = std::vector<std::pair<Key32, Bytes>>;
    struct Case {
        const char* what;
        std::vector<BlobItem> items;
        std::vector<Key32> asked;
        Kept kept;
    };
    const std::vector<Case> cases = {
        {"every item good, in reply order", {{iy, y}, {ix, x}}, {ix, iy}, {{iy, y}, {ix, x}}},
        {"missing and absent items are left out", {{ix, std::nullopt}, {iy, y}}, {ix, iy, iz}, {{iy, y}}},
        {"an item not asked is left out", {{iz, z}, {ix, x}}, {ix}, {{ix, x}}},
        {"bytes that do not hash to the id are left out", {{ix, y}, {iy, y}}, {ix, iy}, {{iy, y}}},
        {"an item given twice is kept once", {{ix, x}, {ix, x}, {iy, y}}, {ix, iy}, {{ix, x}, {iy, y}}},
        {"a good copy after a bad one is kept", {{ix, z}, {ix, x}}, {ix}, {{ix, x}}},
        {"an unknown id with its own bytes is left out", {{unknown, x}}, {ix}, {}},
        {"an empty reply keeps nothing", {}, {ix}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velkarond::net::verified_asked(BlobReply{c.items}, c.asked), c.kept) << c.what;
    }
}

}  // namespace
