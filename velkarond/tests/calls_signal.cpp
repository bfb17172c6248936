// Call signals read from any record and written back, the format hashes and
// the labels derived from a call.

#include <gtest/gtest.h>

#include <limits>

#include "crypto/derive.hpp"
#include "velkarond/calls/signal.hpp"

namespace calls_signal_tests {

namespace value = velkaron_encoding::value;
using namespace velkarond::calls;
using velkarond::calls::CallId;
using velkarond::calls::Format;
using velkarond::calls::Formats;
using velkarond::calls::Key32;
using velkarond::calls::Label;

Key32 key32(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}
CallId call_id(std::uint8_t b) {
    CallId k;
    k.fill(b);
    return k;
}
// Builds the list form in which formats travel: one entry of raw hash bytes per format, in the
// order given.
value::Value hashes(std::initializer_list<Format> items) {
    value::List list;
    for (const auto& f : items) list.emplace_back(f);
    return value::Value(std::move(list));
}
// The smallest record that reads as a signal: kind at key 0, a 32-byte key at 1 and a 16-byte id
// at 2. Tests add to it or spoil one field at a time.
value::Record base(std::uint64_t kind) {
    return value::Record().with(0, kind).with(1, key32(1)).with(2, call_id(2));
}

TEST(CallSignal, ReadsEveryRecordAsItsRulesSay) {
    Formats ten;
    value::List ten_list;
    for (std::uint8_t i = 0; i < 10; ++i) {
        ten.push_back(key32(static_cast<std::uint8_t>(10 + i)));
        ten_list.emplace_back(ten.back());
    }
    // Ten distinct hashes are offered, so a reader that kept the last eight, or all ten, would
    // give a different list.
    const Formats first_eight(ten.begin(), ten.begin() + 8);
    // The first entry is 16 bytes, too short for a hash, and is skipped without spoiling the rest.
    // The three equal entries after it collapse into one.
    value::List short_then_voice{value::Value(value::Bytes(16, 7)), value::Value(voice()),
                                 value::Value(voice()), value::Value(voice())};
    const auto most = std::numeric_limits<std::uint64_t>::max();
    // What keys 4 and 5 mean depends on the kind. A ring has its person at 4 and its formats at 5.
    // An answer uses key 4 for either, told apart by whether it holds a list or 32 bytes. The
    // later kinds carry no formats at all. A note that is present but not a plain number becomes
    // the largest value, so it cannot pass for a missing one.
    const struct {
        const char* what;
        value::Record record;
        std::optional<std::uint64_t> note;
        std::optional<Key32> person;
        std::optional<Formats> formats;
    } cases[] = {
        {"a text note reads as the largest", base(3).with(3, "x"), most, {}, {}},
        {"a negative note reads as the largest", base(3).with(3, -1), most, {}, {}},
        {"a plain note", base(3).with(3, 3u), 3, {}, {}},
        {"ten hashes read as the first eight", base(1).with(5, value::Value(ten_list)), {}, {},
         first_eight},
        {"a short entry then three voices read as voice alone",
         base(1).with(5, value::Value(short_then_voice)), {}, {}, Formats{voice()}},
        {"a ring's formats at key 4 are a person or nothing", base(1).with(4, hashes({voice()})),
         {}, {}, {}},
        {"an end carries no formats", base(3).with(4, hashes({voice()})).with(5, hashes({voice()})),
         {}, {}, {}},
        {"a link carries no formats", base(4).with(4, hashes({voice()})), {}, {}, {}},
        {"going already carries no formats", base(5).with(5, hashes({voice()})), {}, {}, {}},
        {"declined here carries no formats", base(6).with(4, hashes({voice()})), {}, {}, {}},
        {"an answer's list at key 4 is its formats", base(2).with(4, hashes({video(), voice()})),
         {}, {}, Formats{video(), voice()}},
        {"an answer's 32 bytes at key 4 are the person", base(2).with(4, key32(9)), {}, key32(9),
         {}},
        {"an empty list gives empty formats", base(1).with(5, hashes({})), {}, {}, Formats{}},
        {"formats that are no list give none", base(1).with(5, 5u), {}, {}, {}},
        {"a ring's person", base(1).with(4, key32(4)), {}, key32(4), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = Signal::of(value::Value(c.record));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->key, key32(1));
        EXPECT_EQ(s->id, call_id(2));
        EXPECT_EQ(s->note, c.note);
        EXPECT_EQ(s->person, c.person);
        // An empty list and no list are different results: the first reads as Formats{}, the
        // second as no value.
        EXPECT_EQ(s->formats, c.formats);
    }
}

TEST(CallSignal, RefusesRecordsWithoutKindKeyOrId) {
    // Each row breaks one required field of a record that would otherwise read, so a refusal can
    // be traced to that field. Unlike a bad note or bad formats, these are not forgiven.
    const struct {
        const char* what;
        value::Value v;
    } cases[] = {
        {"not a record", value::Value(3u)},
        {"no kind", value::Value(base(1).without({0}))},
        {"a negative kind", value::Value(base(1).with(0, -1))},
        {"a text kind", value::Value(base(1).with(0, "ring"))},
        {"a short key", value::Value(base(1).with(1, value::Bytes(31, 1)))},
        {"a long id", value::Value(base(1).with(2, value::Bytes(17, 1)))},
        {"no id", value::Value(base(1).without({2}))},
    };
    for (const auto& c : cases) EXPECT_FALSE(Signal::of(c.v)) << c.what;
}

TEST(CallSignal, SignalsWrittenReadBackEqual) {
    // The answer with Formats{} must come back as an empty list and not as none, so an empty list
    // has to be written out.
    const Signal cases[] = {
        {kinds::ring, key32(1), call_id(2), {}, {}, Formats{voice(), video()}},
        {kinds::ring, key32(1), call_id(2), 1, key32(5), {}},
        {kinds::answer, key32(1), call_id(2), {}, {}, Formats{voice()}},
        {kinds::answer, key32(1), call_id(2), {}, {}, Formats{}},
        {kinds::end, key32(1), call_id(2), 3, {}, {}},
        {kinds::link, key32(1), call_id(2), 1, {}, {}},
        {kinds::going_already, key32(1), call_id(2), 0, {}, {}},
        {kinds::declined_here, key32(1), call_id(2), {}, {}, {}},
    };
    for (const auto& s : cases) {
        const auto record = s.record();
        // Receivers read with largest_signal as their limit, so a record above it could not be
        // taken in.
        EXPECT_LE(record.encoded_len(), largest_signal);
        const auto back = Signal::of(value::Value(record));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s) << record.to_string();
    }
}

TEST(CallSignal, ANoteBeyondTheEncodingIsWrittenAsItsLargestInteger) {
    // The largest unsigned value does not fit the encoding's signed integer. Writing caps it at
    // Int::MAX, so this is the one note that does not read back equal.
    Signal s{kinds::ring, key32(1), call_id(2), std::numeric_limits<std::uint64_t>::max(), {}, {}};
    const auto record = s.record();
    EXPECT_EQ(record.uint(3).value(), static_cast<std::uint64_t>(value::Int::MAX));
    // Either way it is a note no ring means.
    EXPECT_NE(Signal::of(value::Value(record))->note, std::optional<std::uint64_t>(1));
}

TEST(CallSignal, FormatHashesHashTheDraftPrefixWithTheLabel) {
    const std::string whole = "velkaron draft format: voice 1";
    // Guards the literal itself: 23 bytes of prefix and 7 of label. A changed space would
    // otherwise surface only as a puzzling hash mismatch.
    ASSERT_EQ(whole.size(), 30u);
    const auto bytes = [](std::string_view t) {
        return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    EXPECT_EQ(voice(), velkaron_crypto::derive::hash(bytes(whole)));
    // The bare label must hash to something else, which shows that the prefix is part of the
    // input.
    EXPECT_NE(voice(), velkaron_crypto::derive::hash(bytes("voice 1")));
    EXPECT_EQ(video(), velkaron_crypto::derive::hash(bytes("velkaron draft format: video vp8 1")));
    // draft_format takes the label alone and puts the prefix in front itself, so passing the whole
    // text would add it twice.
    EXPECT_EQ(draft_format("voice 1"), voice());
}

TEST(CallSignal, EachLabelIsTheFirstSixteenBytesOfItsConcatenation) {
    const auto key = key32(0xab);
    const auto id = call_id(0xcd);
    const auto first16 = [](std::vector<std::uint8_t> in) {
        const auto d = velkaron_crypto::derive::hash(in);
        Label l;
        std::copy_n(d.begin(), 16, l.begin());
        return l;
    };
    // The parts are joined with no separators or lengths, so their order and sizes are the whole
    // layout. For the channel label that is 32 + 16 = 48 bytes.
    const auto cat = [&](std::initializer_list<std::span<const std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::string_view routing = "routing", asks = "asks";
    const auto text = [](std::string_view t) {
        return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    EXPECT_EQ(channel_label(key, id), first16(cat({key, id})));
    EXPECT_EQ(routing_label(key, id), first16(cat({key, id, text(routing)})));
    EXPECT_EQ(format_label(key, id, video()), first16(cat({key, id, video()})));
    // The asks label hashes the video format before its word: 32 + 16 + 32 + 4 = 84 bytes. Leaving
    // the format out would give another label, and two sides that differ in this would not match.
    EXPECT_EQ(asks_label(key, id), first16(cat({key, id, video(), text(asks)})));
    // The call id takes part in the hash, so two calls under one key get separate labels.
    EXPECT_NE(channel_label(key, id), channel_label(key, call_id(0xce)));
}

TEST(CallSignal, TakingDedupAndTheFilters) {
    const Format other = key32(3);
    // The result follows the offered order, not the wanted one: offering other, video, voice and
    // wanting voice, other gives other, voice. With no wanted list voice alone is taken, and only
    // if it was offered.
    const struct {
        const char* what;
        Formats offered;
        std::optional<Formats> wanted;
        Formats taken;
    } cases[] = {
        {"no wanted list takes voice", {video(), voice()}, {}, {voice()}},
        {"no wanted list and no voice offered", {video(), other}, {}, {}},
        {"the offered order", {other, video(), voice()}, Formats{voice(), other}, {other, voice()}},
        {"wanted but not offered", {voice()}, Formats{video()}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(taking(c.offered, c.wanted), c.taken) << c.what;
    // The first of equal entries stays in place and later ones go, so the order of first
    // appearance is kept.
    EXPECT_EQ(dedup({voice(), video(), voice(), other, video()}), (Formats{voice(), video(), other}));
    EXPECT_EQ(other_than_voice({voice(), video(), voice(), other}), (Formats{video(), other}));
    // Repeats survive here: two voices in, two voices out. Whoever needs one entry has to run
    // dedup as well.
    EXPECT_EQ(voice_only({voice(), video(), voice()}), (Formats{voice(), voice()}));
}

}  // namespace calls_signal_tests
