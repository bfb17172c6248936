// The stream messages: descriptors, and each payload written and read back.
#include <gtest/gtest.h>

#include "interface/table/done.hpp"
#include "interface/table/streams.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/walk.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;

TEST(SchemaStreams, Descriptors) {
    struct Want {
        const typed::Request* entry;
        std::uint64_t number;
        std::string_view name;
        std::vector<std::uint64_t> fields;
    };
    const std::vector<Want> wants{
        {&EVENT_CHANGED, 1, "changed", {1}},
        {&EVENT_REACHED, 2, "reached", {1, 2}},
        {&EVENT_NEW_CONTACT, 3, "new contact", {1, 2, 3, 4}},
        {&FRAME_AUDIO, 1, "audio", {1, 3}},
        {&FRAME_OTHER, 2, "frame", {1, 2, 3, 4}},
        {&FRAME_VIEWPORT, 3, "viewport", {1, 2, 3}},
        {&FRAME_LEVEL, 4, "level", {1, 3}},
        {&FRAME_ASKED, 5, "asked", {1, 2}},
        {&FRAME_KEY, 6, "key", {3, 4}},
        {&FRAME_CAMERA, 7, "camera", {1}},
    };
    EXPECT_EQ(EVENTS.size(), 3u);
    EXPECT_EQ(FRAMES.size(), 7u);
    for (const auto& w : wants) {
        EXPECT_EQ(w.entry->number, w.number);
        EXPECT_EQ(w.entry->name, w.name);
        EXPECT_TRUE(w.entry->reply.empty());
        EXPECT_EQ(w.entry->paging, typed::PagingMode::None);
        EXPECT_FALSE(w.entry->stream || w.entry->retired);
        std::vector<std::uint64_t> numbers;
        for (const auto& row : w.entry->args) numbers.push_back(row.number);
        EXPECT_EQ(numbers, w.fields) << w.name;
    }
}

template <class T>
T read_back(const typed::Request& entry, const T& payload) {
    const auto bytes = typed::stream_message(entry, payload);
    typed::Cursor c(bytes);
    typed::Walk w = typed::Walk::open(c);
    auto kind = typed::kind_of(w);
    EXPECT_TRUE(kind.has_value());
    if (kind) {
        EXPECT_EQ(*kind, entry.number);
    }
    auto out = typed::read_stream_fields<T>(w, entry, bytes);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : T{};
}

TEST(SchemaStreams, PayloadsReadBackEqual) {
    const std::array<std::uint8_t, 8> from{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<std::uint8_t, 32> format{};
    format[31] = 9;
    EXPECT_EQ(read_back(EVENT_CHANGED, Changed{41}), Changed{41});
    EXPECT_EQ(read_back(EVENT_REACHED, Reached{from, "ana"}), (Reached{from, "ana"}));
    const NewContact contact{from, "bo", "bob", "work"};
    EXPECT_EQ(read_back(EVENT_NEW_CONTACT, contact), contact);
    const AudioFrame audio{{7, 7}, from};
    EXPECT_EQ(read_back(FRAME_AUDIO, audio), audio);
    const OtherFrame other{{1}, format, std::nullopt, 12};
    EXPECT_EQ(read_back(FRAME_OTHER, other), other);
    const ViewportFrame viewport{640, 480, from};
    EXPECT_EQ(read_back(FRAME_VIEWPORT, viewport), viewport);
    const LevelFrame level{3, std::nullopt};
    EXPECT_EQ(read_back(FRAME_LEVEL, level), level);
    const AskedFrame asked{true, false};
    EXPECT_EQ(read_back(FRAME_ASKED, asked), asked);
    const KeyFrame key{from, 5};
    EXPECT_EQ(read_back(FRAME_KEY, key), key);
    EXPECT_EQ(read_back(FRAME_CAMERA, CameraFrame{true}), CameraFrame{true});
}

TEST(SchemaStreams, AMissingFieldIsNamedUnderTheKind) {
    const auto bytes = typed::stream_message(EVENT_CHANGED, Done{});
    typed::Cursor c(bytes);
    typed::Walk w = typed::Walk::open(c);
    ASSERT_TRUE(typed::kind_of(w).has_value());
    auto out = typed::read_stream_fields<Reached>(w, EVENT_REACHED, bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "reached.identity is missing");
}

}  // namespace
