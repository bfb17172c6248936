// The stream enumerations: watch events, call-media frames and the bridge's messages, each
// kind written and read back (from bytes and from a decoded record), and the edge cases of
// writing and reading stream messages.
#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "interface/tests/schema_fill.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using namespace velkaron_interface::table::tests;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Takes one alternative of E through both readers: straight from bytes, and from a Record decoded
// out of the same bytes. The ASSERTs leave only this function, so one failing kind does not stop
// the others from running.
template <class E, std::size_t I>
void kind_reads_back() {
    using T = std::variant_alternative_t<I, typename E::Payload>;
    // Chooses the kind by its position in the variant, not by the payload's type.
    const E value = E::template at<I>(filled<T>());
    SCOPED_TRACE(std::string(value.entry().name));
    const Bytes bytes = value.message();
    auto read = E::read(bytes);
    // A read has two layers: the outer one holds an error, the inner one is empty for a kind that
    // is not known. Both are checked before the value is used.
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->kind(), value.kind());
    EXPECT_TRUE(**read == value);
    auto record = Record::decode(bytes);
    ASSERT_TRUE(record.has_value());
    auto tree = E::read_tree(*record);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    ASSERT_TRUE(tree->has_value());
    EXPECT_TRUE(**tree == value);
}

// Expands to one call for each index, in order; the overload below supplies the indices from the
// variant's size, so a new alternative is tested without being listed.
template <class E, std::size_t... I>
void every_kind_reads_back(std::index_sequence<I...>) {
    (kind_reads_back<E, I>(), ...);
}
template <class E>
void every_kind_reads_back() {
    every_kind_reads_back<E>(std::make_index_sequence<std::variant_size_v<typename E::Payload>>{});
}

TEST(SchemaEvents, EveryKindReadsBackFromBytesAndFromARecord) {
    every_kind_reads_back<Event>();
    every_kind_reads_back<Frame>();
    every_kind_reads_back<BridgeAsks>();
    every_kind_reads_back<BridgeSays>();
}

TEST(SchemaEvents, ChangedIsKindAndCounter) {
    // Key 0 holds the kind, 1 for changed, and the record's own fields follow under their numbers,
    // so the message is {0: 1, 1: 5}.
    EXPECT_EQ(Event(Changed{5}).message(), Record().with(0, 1u).with(1, 5u).encode());
    EXPECT_EQ(typed::Streamed<Changed>::message(Changed{5}), Event(Changed{5}).message());
}

TEST(SchemaEvents, ACounterTheEncodingCannotCarryIsLeftOutAndTheReadMissesIt) {
    // Writing reports no error for a number this large: the field is dropped and only {0: 1}
    // remains. The loss shows at the reader, which misses a required field.
    const Bytes m = Event(Changed{std::uint64_t{1} << 60}).message();
    EXPECT_EQ(m, Record().with(0, 1u).encode());
    auto read = Event::read(m);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "changed.seq is missing");
    auto record = Record::decode(m);
    ASSERT_TRUE(record.has_value());
    auto tree = Event::read_tree(*record);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), "changed.seq is missing");
}

TEST(SchemaEvents, OptionalFieldsLeftOutAndTheKeyFrameOfTheDaemon) {
    const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes contact = Event(NewContact{id, "ana", {}, {}}).message();
    auto decoded = Record::decode(contact);
    ASSERT_TRUE(decoded.has_value());
    // The kind, the id and the name; the two empty members take no key.
    EXPECT_EQ(decoded->size(), 3u);
    // The absent first member leaves no trace, so the message goes from key 0 straight to key 4.
    EXPECT_EQ(typed::Streamed<KeyFrame>::message(KeyFrame{std::nullopt, 5}),
              Record().with(0, 6u).with(4, 5u).encode());
}

// Separates two outcomes: a kind with an unknown number is read successfully as nothing, so a
// reader can pass over it, while a message whose key 0 is absent or not a number is an error.
TEST(SchemaEvents, UnknownKindsAndMissingKinds) {
    auto unknown = Frame::read(Record().with(0, 9u).with(1, "x").encode());
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->has_value());
    Record r = Record().with(0, 9u);
    auto unknown_tree = Frame::read_tree(r);
    ASSERT_TRUE(unknown_tree.has_value());
    EXPECT_FALSE(unknown_tree->has_value());

    auto keyless = Frame::read(Record().with(1, 2u).encode());
    ASSERT_FALSE(keyless.has_value());
    EXPECT_EQ(keyless.error(), "key 0 of a stream's message says what it is");
    Record text_kind = Record().with(0, "audio");
    auto keyless_tree = Frame::read_tree(text_kind);
    ASSERT_FALSE(keyless_tree.has_value());
    EXPECT_EQ(keyless_tree.error(), "key 0 of a stream's message says what it is");

    auto wrong = Frame::read(Record().with(0, 7u).with(1, 2u).encode());
    ASSERT_FALSE(wrong.has_value());
    // The error names the message kind first and the field second; here both are called camera.
    EXPECT_EQ(wrong.error(), "camera.camera should be 0 or 1");
    // {0: 7} and a byte after the record.
    auto trailing = Frame::read(Bytes{0x0d, 0x00, 0x38, 0x00});
    ASSERT_FALSE(trailing.has_value());
    // Only the start is compared, since the rest of the text depends on the decoder.
    EXPECT_TRUE(trailing.error().starts_with("not one record: ")) << trailing.error();
}

TEST(SchemaEvents, BridgeTables) {
    ASSERT_EQ(BRIDGE_ASKS.size(), 9u);
    ASSERT_EQ(BRIDGE_SAYS.size(), 10u);
    // Asks take the numbers 33 to 41 and says 1 to 10, without gaps or overlap. The position
    // therefore gives the number: at<6> below is 33 + 6 = 39.
    for (std::size_t i = 0; i < BRIDGE_ASKS.size(); ++i) EXPECT_EQ(BRIDGE_ASKS[i].number, 33 + i);
    for (std::size_t i = 0; i < BRIDGE_SAYS.size(); ++i) EXPECT_EQ(BRIDGE_SAYS[i].number, 1 + i);
    EXPECT_EQ(BRIDGE_CONNECT.name, "connect");
    EXPECT_EQ(BRIDGE_LISTEN_FAILED.name, "listen-failed");
    // A message without fields is its kind alone.
    EXPECT_EQ(BridgeAsks::at<6>().message(), Record().with(0, 39u).encode());
    auto scan = BridgeAsks::read(Record().with(0, 39u).encode());
    ASSERT_TRUE(scan.has_value() && scan->has_value());
    EXPECT_EQ((*scan)->entry().name, "scan");
    auto state = BridgeSays::read(Record().with(0, 4u).encode());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), "state.extended is missing");
}

}  // namespace
