/*
 * Checks how sync messages are read from records and bytes, and how they are written. The reading
 * tests build a record field by field, change something in it and compare the exact error text or
 * kind. The writing tests send typed messages through encode and decode, then check how the
 * packers split ids and objects over messages. Field numbers depend on the op: field 5 holds ids
 * on a turn but the last mark on an answer.
 */
#include "sync/message.hpp"

#include <gtest/gtest.h>

#include <map>

#include "sync/tests/support.hpp"

namespace velkaron_sync::message {
namespace {

using testing::filled;
using testing::id_of;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Value;

const Id LABEL = filled(0x22);

// Keeps order and repeats as given, so that a test can write a list the reader must refuse.
Value ids_value(std::initializer_list<Id> ids) {
    List l;
    for (const Id& id : ids) l.emplace_back(id);
    return Value(std::move(l));
}

// A turn that is accepted even with no ids, because the list is present though empty. Tests break
// it by replacing or removing one field.
Record turn_ids(std::initializer_list<Id> ids) {
    return Record().with(0, OP_TURN).with(1, LABEL).with(2, std::uint64_t{3}).with(5, ids_value(ids));
}

// Holds one packed symbol with first index 0, the counterpart of turn_ids for turns that carry
// symbols.
Record turn_symbols() {
    riblt::Symbol s;
    s.count = 3;
    std::vector<riblt::Symbol> v{s};
    return Record().with(0, OP_TURN).with(1, LABEL).with(2, std::uint64_t{3}).with(3, std::uint64_t{0})
        .with(4, riblt::pack(v));
}

// Leaves out the last mark in field 5, so a case about some other fault has to add it where the
// status needs one.
Record answer(std::uint64_t status) {
    return Record().with(0, OP_ANSWER).with(1, LABEL).with(2, status);
}

// Folds both outcomes into one string, so that a record wrongly accepted shows up as a text
// mismatch.
std::string text_of(const Record& r) {
    auto m = Message::from_record(r);
    return m ? std::string("accepted") : m.error().message();
}

TEST(SyncMessageRead, RefusalsOfTurnsAndAnswers) {
    const Id a = filled(1), b = filled(2);
    struct Case {
        Record record;
        std::string_view text;
    };
    const std::string pre = "malformed exchange: ";
    // Presence counts, not content: an empty id list beside symbols is still "both symbols and
    // ids". Forty bytes are a symbol's sum and check with its count missing, hence "not whole". A
    // stripe's index must be below its count, so 3 of 3 is refused, and so are counts of 0 and
    // 257. An empty list of ids is refused on an answer, though a turn may hold one.
    const Case cases[] = {
        {turn_ids({}).with(1, std::vector<std::uint8_t>(31)), "a field of the wrong type"},
        {turn_ids({}).with(2, "three"), "a field of the wrong type"},
        {turn_symbols().with(5, ids_value({})), "both symbols and ids"},
        {turn_symbols().with(4, std::vector<std::uint8_t>{}), "no symbols"},
        {turn_symbols().with(4, std::vector<std::uint8_t>(40)), "symbols are not whole"},
        {turn_symbols().without({3}), "symbols with no first index"},
        {turn_ids({}).with(3, std::uint64_t{0}), "a first index with no symbols"},
        {turn_ids({b, a}), "ids that are not ascending"},
        {turn_ids({a, a}), "ids that are not ascending"},
        {turn_ids({}).with(5, std::uint64_t{4}), "ids that are not 32 bytes"},
        {turn_ids({}).without({5}), "neither symbols nor ids"},
        {turn_symbols().with(7, std::uint64_t{3}).with(8, std::uint64_t{3}), "a stripe out of range"},
        {turn_symbols().with(7, std::uint64_t{0}).with(8, std::uint64_t{257}), "a stripe out of range"},
        {turn_symbols().with(7, std::uint64_t{0}).with(8, std::uint64_t{0}), "a stripe out of range"},
        {turn_symbols().with(8, std::uint64_t{2}), "a stripe out of range"},
        {turn_symbols().with(7, std::uint64_t{0}).with(8, std::uint64_t{2}).with(9, std::uint64_t{0}),
         "push at most nothing"},
        {turn_symbols().with(9, "x"), "push at most with no stripe"},
        {turn_symbols().with(6, std::uint64_t{2}), "a mark that is not true"},
        {answer(5), "an unknown status"},
        {answer(1).with(5, std::uint64_t{1}), "more with no number"},
        {answer(1).with(3, std::uint64_t{0}).with(5, std::uint64_t{1}), "more for no symbols"},
        {answer(1).with(3, std::uint64_t{5}).with(4, ids_value({a})).with(5, std::uint64_t{1}),
         "ids with a status that has none"},
        {answer(0).with(3, std::uint64_t{5}), "more with another status"},
        {answer(3).with(4, ids_value({a})).with(5, std::uint64_t{1}), "ids with a status that has none"},
        {answer(2).with(4, ids_value({})), "an empty list of ids"},
        {answer(4), "a push me that names nothing"},
        {answer(0).with(5, std::uint64_t{2}), "a mark that is not true"},
        {answer(3), "an answer of one message not marked last"},
        {answer(1).with(3, std::uint64_t{5}), "an answer of one message not marked last"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.record), pre + std::string(c.text)) << c.record;

    // The unchanged base is accepted, which shows that the refusals above come from the changed
    // fields.
    EXPECT_EQ(text_of(turn_ids({})), "accepted");
    // Index 2 of 3 is the last one in range, next to the refused 3 of 3.
    EXPECT_EQ(text_of(turn_symbols().with(7, std::uint64_t{2}).with(8, std::uint64_t{3})), "accepted");
}

TEST(SyncMessageRead, SizeLimitComesFirst) {
    // Pad a turn with an unread field until its encoding is exactly 64 KiB.
    Record r = turn_ids({}).with(20, std::vector<std::uint8_t>{});
    // Measured with an empty pad. A longer pad may need more bytes to write its own length, so
    // 65536 - base can overshoot, and the loop then steps down until the record fits.
    const std::size_t base = r.encoded_len();
    std::size_t pad = 65536 - base;
    while (r.with(20, std::vector<std::uint8_t>(pad)).encoded_len() > 65536) --pad;
    Record exact = r.with(20, std::vector<std::uint8_t>(pad));
    // Stops the test if the search stepped past the exact size, since the limit would then not be
    // tested at its edge.
    ASSERT_EQ(exact.encoded_len(), 65536u);
    EXPECT_EQ(text_of(exact), "accepted");
    // Field 2 is broken too and would be refused as a wrong type by itself. Getting the size
    // message instead proves that the size is checked before the fields.
    Record over = exact.with(20, std::vector<std::uint8_t>(pad + 1)).with(2, "bad");
    EXPECT_GT(over.encoded_len(), 65536u);
    EXPECT_EQ(text_of(over), "malformed exchange: a message over 64 KiB");
}

TEST(SyncMessageRead, OtherOpsAndSchemaErrors) {
    const Record good = Record().with(0, std::uint64_t{1}).with(1, LABEL);
    // The label is valid here, so the op is the only thing left to refuse.
    for (std::uint64_t op : {1, 5}) {
        auto m = Message::from_record(good.with(0, op));
        ASSERT_FALSE(m);
        ASSERT_TRUE(m.error().is<error::SyncError::UnknownOp>());
        EXPECT_EQ(m.error().message(), "unknown sync op " + std::to_string(op));
        EXPECT_EQ(m.error().debug(), "UnknownOp(" + std::to_string(op) + ")");
    }
    // An unknown op with a bad label reports the label.
    EXPECT_TRUE(Message::from_record(Record().with(0, std::uint64_t{5}).with(1, "x")).error().is<error::SyncError::Schema>());
    // A missing op is a schema error, not an unknown op.
    EXPECT_TRUE(Message::from_record(Record().with(1, LABEL)).error().is<error::SyncError::Schema>());
    // Not yet valid: it has no list of ids in field 2, which the later check on the bare record
    // relies on.
    const Record want = Record().with(0, OP_WANT).with(1, LABEL);
    EXPECT_EQ(Message::from_record(want.with(2, Value(List{Value(std::vector<std::uint8_t>(3))}))).error().message(),
              "sync message: ids must be 32 bytes");
    EXPECT_EQ(Message::from_record(Record().with(0, OP_OBJECTS).with(1, LABEL).with(2, Value(List{Value(std::uint64_t{3})})))
                  .error()
                  .message(),
              "sync message: objects must be bytes");
    EXPECT_TRUE(Message::from_record(want).error().is<error::SyncError::Schema>());
    // Bytes that do not decode at all give a Decode error, kept apart from Schema although the
    // text has the same prefix.
    auto d = Message::decode(std::vector<std::uint8_t>{0xff});
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is<error::SyncError::Decode>());
    EXPECT_TRUE(d.error().message().starts_with("sync message: "));
}

TEST(SyncMessageWrite, RoundTripEveryOp) {
    // Sorted because a turn's ids must ascend to be read back, and one row below puts two of them
    // in a turn.
    const auto ids = testing::sorted(testing::ids_from(0, 300));
    riblt::Symbol s;
    s.count = 7;
    std::vector<riblt::Symbol> syms{s, s};
    // The Want row holds 300 ids, more than want_messages puts in one message, and must still read
    // back. Later checks pick rows 6 and 8 by position, so new rows belong at the end.
    const Message messages[] = {
        {LABEL, Want{ids}},
        {LABEL, Objects{{{1, 2, 3}, {}}}},
        {LABEL, Objects{}},
        {LABEL, IdList{{ids[0]}}},
        {LABEL, Turn{5, PackedSymbols{9, riblt::pack(syms), 2}, {}, true, Stripe{1, 4, 100}}},
        {LABEL, Turn{5, std::nullopt, {ids[0], ids[1]}, false, Stripe{0, 1, std::nullopt}}},
        {LABEL, Turn{0, std::nullopt, {}, true, std::nullopt}},
        {LABEL, Answer{Status::More, 64, {}, true}},
        {LABEL, Answer{Status::Decoded, 0, {}, false}},
        {LABEL, Answer{Status::PushMe, 0, {ids[3]}, true}},
        {LABEL, Answer{Status::YourIds, 0, {}, true}},
    };
    for (const Message& m : messages) {
        auto back = Message::decode(m.encode());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, m) << m.to_record();
    }
    // An empty id list is still written on a turn.
    EXPECT_TRUE(messages[6].to_record().contains(5));
    // An answer leaves the field out when it has no ids, since the reader refuses an empty list
    // there.
    EXPECT_FALSE(messages[8].to_record().contains(4));
    EXPECT_EQ(symbols_of(riblt::pack(syms)), syms);
    // Bytes that do not unpack give an empty list and no error, so a caller cannot tell them from
    // no symbols.
    EXPECT_TRUE(symbols_of(std::vector<std::uint8_t>(40)).empty());
}

TEST(SyncMessageWrite, WantAndObjectsPackers) {
    const auto ids = testing::ids_from(0, 300);
    const auto wants = want_messages(LABEL, ids);
    // A message takes at most 256 ids, so 300 split into 256 and 44.
    ASSERT_EQ(wants.size(), 2u);
    EXPECT_EQ(std::get<Want>(wants[0].body).ids.size(), 256u);
    EXPECT_EQ(std::get<Want>(wants[1].body).ids.size(), 44u);
    EXPECT_TRUE(want_messages(LABEL, {}).empty());

    std::map<Id, Bytes> store;
    // Reads store by reference, so the objects added or replaced below are seen by later calls.
    auto lookup = [&](const Id& id) -> std::optional<Bytes> {
        auto it = store.find(id);
        if (it == store.end()) return std::nullopt;
        return it->second;
    };
    for (std::size_t i = 0; i < ids.size(); ++i) store[ids[i]] = Bytes{static_cast<std::uint8_t>(i)};
    // All 300 objects exist, yet the answer is a single message that stops at 256; unlike
    // want_messages, it does not go on into a second.
    const auto answered = answer_want(LABEL, ids, lookup);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].objects()->objects.size(), 256u);

    const Id big = filled(0xa0), mid = filled(0xa1), small = filled(0xa2), absent = filled(0xa3);
    // 40000 + 30000 bytes pass 65536 and need two messages, while 30000 + 30000 fit in one. The
    // absent id between them is skipped.
    store[big] = Bytes(40000);
    store[mid] = Bytes(30000);
    store[small] = Bytes(30000);
    EXPECT_EQ(objects_messages(LABEL, std::vector<Id>{big, absent, mid}, lookup).size(), 2u);
    const auto one = objects_messages(LABEL, std::vector<Id>{mid, small}, lookup);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].objects()->objects.size(), 2u);
    // An object over the limit by itself is not dropped: it still gets a message.
    store[big] = Bytes(70000);
    EXPECT_EQ(objects_messages(LABEL, std::vector<Id>{big}, lookup).size(), 1u);
    // When nothing is found there is no message at all, not an empty one.
    EXPECT_TRUE(objects_messages(LABEL, std::vector<Id>{absent}, lookup).empty());
}

}  // namespace
}  // namespace velkaron_sync::message
