// Mesh frames, their signatures under each kind's context, mesh words and
// the replay window of one sender.

#include <gtest/gtest.h>

#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/mesh_seen.hpp"
#include "velkarond/calls/mesh_word.hpp"
#include "velkarond/tests/mesh_names.hpp"

namespace mesh_codec_tests {

using namespace velkarond::mesh;
// Checks the byte layout of mesh frames and words, and the replay window, against sizes and bytes
// worked out by hand. Frames are built and signed by frame or frame_of, read back by Frame::parse
// and only then checked by signed_by or signed_as, since parsing and checking a signature are
// separate steps. The window tests call Seen directly and pass the instants in; only the test of
// first_number reads the system clock. Keys and ids come from fixed bytes, and the tests share no
// state.
MESH_TEST_NAMES;
using velkaron_crypto::sign::SigningKey;

// The seed is one byte repeated, so a number names the same signer wherever it is used, and
// another number stands for another device.
SigningKey key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(b);
    return SigningKey::from_seed(seed);
}

TEST(MeshFrame, ParsesFromTheHeadOnAndWritesIdCounterSignaturePayload) {
    const auto key = key_of(1);
    const auto me = voice_of(key.public_key());
    const Bytes payload{1, 2, 3};
    const auto bytes = frame(key, call_of(7), me, 0x01020304, payload);
    // 79 is 8 bytes of id, 4 of counter, 64 of signature and 3 of payload.
    ASSERT_EQ(bytes.size(), 79u);
    EXPECT_TRUE(std::equal(me.begin(), me.end(), bytes.begin()));
    // The counter is written high byte first, so 0x01020304 reads 1, 2, 3, 4 in the frame.
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), (Bytes{1, 2, 3, 4}));
    const auto f = Frame::parse(bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, me);
    EXPECT_EQ(f->counter, 0x01020304u);
    EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), payload);
    EXPECT_TRUE(signed_by(*f, call_of(7), key.public_key()));

    // The head is 8 + 4 + 64 = 76 bytes: 75 cannot hold it, and 76 give an empty payload. Parsing
    // does not look at the signature, as these bytes carry none that was made by a key.
    EXPECT_FALSE(Frame::parse(Bytes(75, 0)));
    const auto empty = Frame::parse(Bytes(76, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->payload.empty());
}

TEST(MeshFrame, ThePayloadLimitIsTheLinkDatagramLessTheHead) {
    const auto key = key_of(2);
    const auto me = voice_of(key.public_key());
    EXPECT_EQ(largest_payload, 1064u);
    const Bytes largest(1064, 0x55), over(1065, 0x55);
    EXPECT_EQ(frame(key, call_of(1), me, 9, largest).size(), largest_frame);
    // frame does not enforce the limit: 1065 bytes of payload still give a frame, of 76 + 1065 =
    // 1141 bytes, so a caller has to compare with largest_payload first.
    EXPECT_GT(frame(key, call_of(1), me, 9, over).size(), largest_frame);
    const auto back = Frame::parse(frame(key, call_of(1), me, 9, largest));
    EXPECT_EQ(back->payload.size(), 1064u);
}

TEST(MeshFrame, ASignatureHoldsOnlyForItsContextCallKeyAndBytes) {
    const auto key = key_of(3);
    const auto me = voice_of(key.public_key());
    const Bytes payload{9, 9};
    const auto bytes = frame(key, call_of(1), me, 5, payload);
    const auto f = *Frame::parse(bytes);
    EXPECT_TRUE(signed_as(frame_context, f, call_of(1), key.public_key()));
    // The context is part of what is signed, so that a voice frame cannot be passed off as a
    // picture, camera or viewport frame of the same call and counter.
    for (auto context : {picture_context, camera_context, viewport_context})
        EXPECT_FALSE(signed_as(context, f, call_of(1), key.public_key())) << context;
    EXPECT_FALSE(signed_by(f, call_of(2), key.public_key()));
    EXPECT_FALSE(signed_by(f, call_of(1), key_of(4).public_key()));
    // A small-order key is refused, not an error.
    DeviceKey small{};
    small[0] = 1;
    EXPECT_FALSE(signed_by(f, call_of(1), small));
    auto changed = bytes;
    // Byte 9 lies in the counter (bytes 8 to 11), so this turns counter 5 into 0x00010005 and
    // leaves id, signature and payload as they were.
    changed[9] ^= 1;
    EXPECT_FALSE(signed_by(*Frame::parse(changed), call_of(1), key.public_key()));
    const auto picture = frame_of(picture_context, key, call_of(1), me, 5, payload);
    EXPECT_TRUE(signed_as(picture_context, *Frame::parse(picture), call_of(1), key.public_key()));
}

TEST(MeshFrame, SignedBytesAreContextCallIdCounterPayload) {
    // 2 + 16 + 8 + 4 + 1 = 31 bytes, joined without lengths or separators. Signer and checker must
    // build the same run of bytes, so a change of order here breaks every signature between old
    // and new builds.
    const auto bytes = signed_in("ab", call_of(1), id_of(2), 0x0a0b0c0d, Bytes{7});
    Bytes expected{'a', 'b'};
    expected.insert(expected.end(), 16, 1);
    expected.insert(expected.end(), 8, 2);
    expected.insert(expected.end(), {0x0a, 0x0b, 0x0c, 0x0d, 7});
    EXPECT_EQ(bytes, expected);
}

TEST(MeshFrame, FirstNumberIsTwentiethsOfUnixMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto n = first_number();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto lo = static_cast<std::uint32_t>(static_cast<std::uint64_t>(before) / 20);
    const auto hi = static_cast<std::uint32_t>(static_cast<std::uint64_t>(after) / 20);
    // Milliseconds divided by 20 no longer fit 32 bits and are cut down, so the values can wrap
    // between the two readings. Distances from lo survive that: with lo 0xffffffff, n 0 and hi 0
    // this compares 1 with 1.
    EXPECT_LE(static_cast<std::uint32_t>(n - lo), static_cast<std::uint32_t>(hi - lo));
}

TEST(MeshWord, DecodesOnlyItsThreeShapes) {
    const auto sized = [](std::uint8_t kind, std::size_t n) {
        Bytes b(n, 0);
        if (n > 0) b[0] = kind;
        return b;
    };
    // Kinds 1 and 2 are exactly a kind byte and one id, 9 bytes. Kind 3 is a kind byte and up to
    // 64 entries of 12 bytes (id and counter): 769 is 1 + 64 * 12, 770 leaves a remainder, and 781
    // would be 65 entries. Entries with equal ids are kept, as the 64 zero ids show.
    const struct {
        Bytes bytes;
        bool word;
        std::size_t voices;
    } cases[] = {
        {{}, false, 0},
        {sized(1, 9), true, 1},
        {sized(2, 9), true, 1},
        {sized(1, 8), false, 0},
        {sized(2, 10), false, 0},
        {sized(3, 1), true, 0},
        {sized(3, 9), false, 0},
        {sized(3, 13), true, 1},
        {sized(3, 769), true, 64},
        {sized(3, 770), false, 0},
        {sized(3, 781), false, 0},
        {sized(4, 9), false, 0},
        {sized(0, 9), false, 0},
    };
    for (const auto& c : cases) {
        const auto w = Word::decode(c.bytes);
        EXPECT_EQ(w.has_value(), c.word) << c.bytes.size() << " bytes, kind " << int(c.bytes.empty() ? 0 : c.bytes[0]);
        if (w) {
            EXPECT_EQ(w->voices().size(), c.voices);
            EXPECT_EQ(w->encode(), c.bytes);
        }
    }
}

TEST(MeshWord, EncodesAtMostSixtyFourHavesAndNarrowsToKnownIds) {
    std::vector<Have> seventy;
    for (std::uint8_t i = 0; i < 70; ++i) seventy.push_back({id_of(i), 1000u + i});
    const auto bytes = Word::have(seventy).encode();
    // The first 64 entries are kept in the order given and the last six are dropped, which makes 1
    // + 64 * 12 bytes.
    EXPECT_EQ(bytes.size(), 769u);
    const auto back = Word::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->haves, std::vector<Have>(seventy.begin(), seventy.begin() + 64));
    EXPECT_EQ(back->haves[1].latest, 1001u);

    const std::map<Id, DeviceKey> ids{{id_of(1), {}}, {id_of(3), {}}};
    const auto haves = Word::have({{id_of(3), 5}, {id_of(2), 6}, {id_of(1), 7}});
    // The order is that of the word, 3 before 1, not that of the map. A have word may end up empty
    // and is still a word, while a stop or resume word for an unknown id gives nothing.
    EXPECT_EQ(haves.only(ids)->haves, (std::vector<Have>{{id_of(3), 5}, {id_of(1), 7}}));
    EXPECT_EQ(Word::have({{id_of(2), 6}}).only(ids), Word::have({}));
    EXPECT_EQ(Word::stop(id_of(1)).only(ids), Word::stop(id_of(1)));
    EXPECT_FALSE(Word::resume(id_of(2)).only(ids));
    EXPECT_EQ(Word::stop(id_of(4)).encode(), (Bytes{1, 4, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(Word::stop(id_of(4)).voices(), std::vector<Id>{id_of(4)});
}

TEST(MeshSeen, KeepsFiveHundredTwelveCountersBehindTheLatest) {
    const Instant t0 = Clock::time_point(std::chrono::seconds(100));
    auto s = Seen::first(1000, t0);
    s.mark(1001, t0);
    EXPECT_EQ(s.latest, 1001u);
    EXPECT_FALSE(s.is_new(1000));
    EXPECT_FALSE(s.is_new(1001));
    EXPECT_FALSE(s.is_new(489));  // 512 behind
    EXPECT_TRUE(s.is_new(490));   // 511 behind
    s.mark(490, t0);
    EXPECT_FALSE(s.is_new(490));
    EXPECT_TRUE(s.is_new(491));
    EXPECT_TRUE(s.is_new(1002));
    // 2^31 ahead wraps to behind.
    EXPECT_FALSE(s.is_new(1001u + (1u << 31)));
    EXPECT_TRUE(s.is_new(1001u + (1u << 31) - 1));
    // 489 is 512 behind 1001 and has no bit in the window, so marking it must change nothing,
    // least of all the bit of a counter still unseen.
    s.mark(489, t0);
    EXPECT_FALSE(s.is_new(489));
    EXPECT_TRUE(s.is_new(491));
}

// Bit i stands for the counter i behind the latest: i = 65 is bit 1 of word 1. The bound comes
// first, so that a larger i never indexes past the words.
bool marked(const Seen& s, std::uint32_t i) {
    return i < 512 && ((s.bits[i / 64] >> (i % 64)) & 1u);
}

TEST(MeshSeen, MovingAheadShiftsTheMarksAndTakesTheTime) {
    const Instant t0 = Clock::time_point(std::chrono::seconds(100));
    const Instant t1 = t0 + std::chrono::seconds(1);
    // The steps sit at the edges of the shift: inside one 64-bit word, exactly a word, a word and
    // some bits, the last step that keeps the old latest (511), and steps that empty the window.
    for (std::uint32_t step : {1u, 63u, 64u, 65u, 200u, 511u, 512u, 5000u}) {
        SCOPED_TRACE(step);
        auto s = Seen::first(0xfffffff0u, t0);  // across the wrap
        s.mark(0xfffffff0u - 3, t0);
        const std::uint32_t top = 0xfffffff0u + step;
        s.mark(top, t1);
        EXPECT_EQ(s.latest, top);
        EXPECT_EQ(s.at, t1);
        EXPECT_FALSE(s.is_new(top));
        // The old marks moved up by the step, or out of the window.
        EXPECT_EQ(marked(s, step), step < 512);
        EXPECT_EQ(marked(s, step + 3), step + 3 < 512);
        EXPECT_EQ(marked(s, step + 2), false);
        EXPECT_FALSE(s.is_new(0xfffffff0u));
        EXPECT_FALSE(s.is_new(0xfffffff0u - 3));
        // The counter two behind the start was never marked. It stays new while in the window, as
        // at step 200 (202 behind), and is refused once out of it, as at step 511 (513 behind).
        EXPECT_EQ(s.is_new(0xfffffff0u - 2), step + 2 < 512);
        // Marking behind keeps the latest and its time.
        s.mark(top - 5, t1 + std::chrono::seconds(1));
        EXPECT_EQ(s.at, t1);
        EXPECT_FALSE(s.is_new(top - 5));
    }
}

}  // namespace mesh_codec_tests
