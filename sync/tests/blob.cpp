/*
 * Tests the request and reply messages that fetch objects by id, first as encoded bytes and then
 * against a store. Serving a request gives a reply with one item per requested id, in request
 * order, and the receiver then keeps the items whose bytes match their id. Key 0 of a record
 * carries the operation, 1 for a request and 2 for a reply, so each decoder can refuse the other's
 * message. Malformed shapes are built by hand as records and passed to the decoders.
 */
#include "sync/blob.hpp"

#include <gtest/gtest.h>

#include "blob/convergent.hpp"
#include "encoding/value.hpp"
#include "sync/tests/support.hpp"

namespace velkaron_sync::blob {
namespace {

using testing::filled;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Length and content both depend on n, so different n give different objects and ids: object(1) is
// 11 bytes of 0x01, object(2) is 12 bytes of 0x02.
Bytes object(std::uint8_t n) {
    return Bytes(10 + n, n);
}

// Fails every read of one id, answers the rest from memory.
class FlakyStore final : public velkaron_blob::store::ObjectStore {
  public:
    explicit FlakyStore(Id broken) : broken_(broken) {}
    velkaron_blob::store::MemStore inner;
    velkaron_blob::store::IoResult<bool> has(const Id& id) override { return inner.has(id); }
    velkaron_blob::store::IoResult<std::optional<Bytes>> get(const Id& id) override {
        // Only reads fail. has and put still work for the broken id, so a test can store the
        // object first and then meet the error when it is served.
        if (id == broken_) return std::unexpected(velkaron_blob::error::IoError(velkaron_blob::error::IoKind::Other, "broken disk"));
        return inner.get(id);
    }
    velkaron_blob::store::IoResult<bool> put(const Id& id, std::span<const std::uint8_t> b) override {
        return inner.put(id, b);
    }
    velkaron_blob::store::IoResult<bool> remove(const Id& id) override { return inner.remove(id); }
    velkaron_blob::store::IoResult<std::vector<velkaron_blob::store::ObjectInfo>> list() override {
        return inner.list();
    }
    velkaron_blob::store::Usage usage() override { return inner.usage(); }
    velkaron_blob::store::IoResult<void> touch(const Id& id) override { return inner.touch(id); }

  private:
    Id broken_;
};

TEST(SyncBlobRequest, DecodeLimitsAndKinds) {
    const auto ids = testing::ids_from(0, 65);
    BlobRequest full{std::vector<Id>(ids.begin(), ids.begin() + 64)};
    EXPECT_EQ(BlobRequest::decode(full.encode()).value(), full);
    // Encoding does not enforce the limit of 64, so the 65 ids reach the decoder and are refused
    // there.
    EXPECT_EQ(BlobRequest::decode(BlobRequest{ids}.encode()).error().message(),
              "sync message: more than 64 ids in a blob request");
    EXPECT_TRUE(BlobRequest::decode(BlobRequest{}.encode()).value().ids.empty());
    // A correct operation and a valid first id leave the 31-byte second id as the thing to refuse.
    const Record bad = Record().with(0, std::uint64_t{1}).with(1, Value(List{Value(ids[0]), Value(Bytes(31))}));
    EXPECT_EQ(BlobRequest::decode(bad.encode()).error().message(), "sync message: ids must be 32 bytes");
    auto wrong = BlobRequest::decode(BlobReply{}.encode());
    ASSERT_TRUE(wrong.error().is<error::SyncError::UnknownOp>());
    EXPECT_EQ(wrong.error().get_if<error::SyncError::UnknownOp>()->op, 2u);
    EXPECT_EQ(BlobReply::decode(BlobRequest{}.encode()).error().get_if<error::SyncError::UnknownOp>()->op, 1u);
    EXPECT_TRUE(BlobRequest::decode(Record().with(1, Value(List{})).encode()).error().is<error::SyncError::Schema>());
    EXPECT_TRUE(BlobRequest::decode(Bytes{0xff}).error().is<error::SyncError::Decode>());

    // 130 ids split as 64 + 64 + 2, and no ids give no batches rather than one empty batch.
    const auto batches = BlobRequest::batches(testing::ids_from(0, 130));
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].ids.size(), 64u);
    EXPECT_EQ(batches[1].ids.size(), 64u);
    EXPECT_EQ(batches[2].ids.size(), 2u);
    EXPECT_TRUE(BlobRequest::batches({}).empty());
}

TEST(SyncBlobServe, ServesHeldRepeatsAndHoldsBack) {
    const Bytes a = object(1), b = object(2), c = object(3);
    const Id ia = velkaron_blob::object_id(a), ib = velkaron_blob::object_id(b), ic = velkaron_blob::object_id(c);
    FlakyStore store(ic);
    ASSERT_TRUE(store.put(ia, a));
    ASSERT_TRUE(store.put(ib, b));
    ASSERT_TRUE(store.put(ic, c));
    HeldBack held;
    held.add(std::vector<Id>{ib});
    // One request covers a held object asked for twice, an unknown id, a held-back object and one
    // whose read fails.
    const BlobRequest req{{ia, filled(9), ia, ib, ic}};
    const BlobReply reply = req.serve(store, &held);
    // The last three cases look alike to the requester, an id without bytes, and a read error does
    // not fail the whole reply. The repeated id gets its bytes again.
    const BlobReply want{{{ia, a}, {filled(9), std::nullopt}, {ia, a}, {ib, std::nullopt}, {ic, std::nullopt}}};
    EXPECT_EQ(reply, want);
    held.remove(std::vector<Id>{ib});
    EXPECT_EQ(req.serve(store, &held).items[3].bytes, b);
    EXPECT_TRUE(BlobRequest{}.serve(store).items.empty());
}

TEST(SyncBlobReply, RoundTripAndVerify) {
    const Bytes a = object(1), b = object(2);
    const Id ia = velkaron_blob::object_id(a), ib = velkaron_blob::object_id(b);
    // The third item pairs b's id with a's bytes. It survives the round trip, as decoding does not
    // compare bytes with ids, but verified drops it along with the item that has no bytes.
    const BlobReply reply{{{ia, a}, {filled(4), std::nullopt}, {ib, a}, {ib, b}}};
    EXPECT_EQ(BlobReply::decode(reply.encode()).value(), reply);
    const auto kept = BlobReply::verified(reply);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].first, ia);
    EXPECT_EQ(kept[1], (std::pair<Id, Bytes>{ib, b}));

    // Wraps arbitrary items in an otherwise valid reply, so a refusal below comes from the item
    // itself.
    auto with_items = [](List items) { return Record().with(0, std::uint64_t{2}).with(1, Value(std::move(items))).encode(); };
    auto alone = BlobReply::decode(with_items({Value(Record().with(1, ia))}));
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->items[0].bytes);
    // When an item has both bytes under key 2 and the mark under key 3, the bytes win.
    auto both = BlobReply::decode(with_items({Value(Record().with(1, ia).with(2, a).with(3, std::uint64_t{1}))}));
    EXPECT_EQ(both->items[0].bytes, a);
    auto short_id = BlobReply::decode(with_items({Value(Record().with(1, Bytes(31)))}));
    EXPECT_EQ(short_id.error().message(), "sync message: " +
              velkaron_encoding::error::SchemaError::wrong_length(1, 32, 31).message());
    EXPECT_TRUE(BlobReply::decode(with_items({Value(std::uint64_t{1})})).error().is<error::SyncError::Schema>());
    EXPECT_TRUE(BlobReply::decode(with_items({Value(Record().with(1, ia).with(2, std::uint64_t{5}))}))
                    .error().is<error::SyncError::Schema>());
}

}  // namespace
}  // namespace velkaron_sync::blob
