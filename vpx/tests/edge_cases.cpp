// The interface's edge cases, one row each.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vpx/tests/pattern.hpp"
#include "vpx/velkaron_vpx.h"

namespace {

// Runs the C interface through its refusals and limits, using small real frames made by the
// encoder itself. The helpers build encoders, frames and decoders that already hold a picture;
// each check is a plain function, and a table turns the checks into separately named tests.
// Buffers and output arguments start with marker values, so the checks can tell what a call left
// untouched. A new case needs a function and a row in the table.
constexpr std::int32_t width = 160;
constexpr std::int32_t height = 120;

using Encoder = std::unique_ptr<cv_encoder, decltype(&cv_enc_free)>;
using Decoder = std::unique_ptr<cv_decoder, decltype(&cv_dec_free)>;

// The key frame distance of 300 is far beyond the few frames encoded here, so it brings no key
// frame of its own into the checks.
Encoder encoder() {
    return {cv_enc_new(width, height, 30, 500, 300), &cv_enc_free};
}

Decoder decoder() {
    return {cv_dec_new(), &cv_dec_free};
}

struct Frame {
    std::int32_t result;
    std::int32_t key;
    std::vector<std::uint8_t> bytes;
};

// t selects the drawn pattern and is also the timestamp, so it must rise with each call on the
// same encoder.
Frame encode(cv_encoder* enc, int t, std::int32_t capacity, bool force = false) {
    Picture picture(width, height);
    draw_pattern(picture, t);
    // The key starts at 7, neither of the values the encoder writes. The extra byte keeps the
    // buffer non-empty at capacity 0 and lies beyond the capacity the encoder is told.
    Frame f{0, 7, std::vector<std::uint8_t>(std::size_t(std::max(capacity, 0)) + 1, 0xcd)};
    f.result = cv_enc_encode(enc, picture.bytes.data(), t, force ? 1 : 0, f.bytes.data(),
                             capacity, &f.key);
    // A refused frame leaves the whole buffer as it was.
    if (f.result >= 0) f.bytes.resize(std::size_t(f.result));
    return f;
}

// The first frame of a new encoder is a key frame, and 1 MiB is ample beside the 28800 bytes of
// the raw picture.
std::vector<std::uint8_t> key_frame() {
    auto enc = encoder();
    return encode(enc.get(), 0, 1 << 20).bytes;
}

// A decoder holding the picture of a key frame.
Decoder decoder_with_picture() {
    const auto key = key_frame();
    auto dec = decoder();
    std::int32_t w = 0, h = 0;
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
    EXPECT_EQ(cv_dec_decode(dec.get(), key.data(), std::int32_t(key.size()), &w, &h), 1);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    return dec;
}

std::int32_t picture_into(cv_decoder* dec, std::vector<std::uint8_t>& out) {
    return cv_dec_picture(dec, out.data(), std::int32_t(out.size()));
}

void version() { EXPECT_EQ(cv_version(), 1); }

void capacity_below_the_frame() {
    auto enc = encoder();
    const Frame small = encode(enc.get(), 0, 16);
    ASSERT_LT(small.result, -1);
    // The encoder clears the flag before it finds that the frame does not fit, so the 7 has become
    // 0.
    EXPECT_EQ(small.key, 0);
    EXPECT_TRUE(std::all_of(small.bytes.begin(), small.bytes.end(),
                            [](std::uint8_t b) { return b == 0xcd; }));
    // A refusal is coded as -(size + 2), which keeps -1 free for encoder errors: a frame of 3000
    // bytes gives -3002.
    const std::int32_t needed = -small.result - 2;
    EXPECT_GT(needed, 16);
    // The refused frame is not handed out again; this call encodes a new picture, which must fit
    // in the room the key frame needed.
    const Frame next = encode(enc.get(), 1, needed);
    EXPECT_GT(next.result, 0);
    EXPECT_LE(next.result, needed);
}

void first_and_forced_frames_are_key_frames() {
    auto enc = encoder();
    std::vector<std::int32_t> keys;
    for (int t = 0; t < 4; ++t) keys.push_back(encode(enc.get(), t, 1 << 20, t == 3).key);
    EXPECT_EQ(keys, (std::vector<std::int32_t>{1, 0, 0, 1}));
}

void bytes_that_are_not_vp8() {
    // Starting with a picture held makes the last check meaningful: the failed decode must have
    // dropped it.
    auto dec = decoder_with_picture();
    // The first byte, 'n', has its low bit clear and so claims a key frame, but the VP8 start code
    // is missing from bytes 3 to 5.
    const std::uint8_t junk[] = "not a compressed frame at all";
    std::int32_t w = -5, h = -5;
    EXPECT_EQ(cv_dec_decode(dec.get(), junk, sizeof junk, &w, &h), -1);
    EXPECT_EQ(w, -5);
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    EXPECT_EQ(picture_into(dec.get(), out), -1);
}

void capacity_of_exactly_the_picture() {
    auto dec = decoder_with_picture();
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4 - 1, 0xab);
    EXPECT_EQ(picture_into(dec.get(), out), -1);
    // A refusal must come before any pixel is written, not part way through.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xab; }));
    out.push_back(0xab);
    EXPECT_EQ(picture_into(dec.get(), out), 0);
    // The last byte is the alpha of the last pixel, so 255 in place of the marker shows that the
    // conversion reached the end.
    EXPECT_EQ(out.back(), 255);
    // The same picture converts again.
    EXPECT_EQ(picture_into(dec.get(), out), 0);
}

void null_frees() {
    cv_enc_free(nullptr);
    cv_dec_free(nullptr);
}

// A well-formed key frame with a negative length: handed on as an unsigned
// size, it would be read some 4 GiB past its end.
void negative_length() {
    auto dec = decoder_with_picture();
    const auto key = key_frame();
    std::int32_t w = -5, h = -5;
    EXPECT_EQ(cv_dec_decode(dec.get(), key.data(), -1, &w, &h), -1);
    // INT32_MIN has no positive counterpart in 32 bits, so it covers the far end of the negative
    // range.
    EXPECT_EQ(cv_dec_decode(dec.get(), key.data(), INT32_MIN, &w, &h), -1);
    EXPECT_EQ(w, -5);
    EXPECT_EQ(h, -5);
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    EXPECT_EQ(picture_into(dec.get(), out), -1);
}

void null_data_with_a_length() {
    auto dec = decoder_with_picture();
    std::int32_t w = -5, h = -5;
    EXPECT_EQ(cv_dec_decode(dec.get(), nullptr, 100, &w, &h), -1);
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    EXPECT_EQ(picture_into(dec.get(), out), -1);
}

void settings_the_encoder_refuses() {
    // Each row changes one of the settings that encoder() uses successfully. Negative values are
    // turned away before libvpx is called; the zeros pass that check and must be refused by
    // libvpx's own initialisation.
    const std::int32_t refused[][5] = {
        {0, 120, 30, 500, 300},   {160, 0, 30, 500, 300},  {-160, 120, 30, 500, 300},
        {160, 120, 0, 500, 300},  {160, 120, -30, 500, 300}, {160, 120, 30, -1, 300},
        {160, 120, 30, 500, -1},
    };
    for (const auto& s : refused) {
        cv_encoder* enc = cv_enc_new(s[0], s[1], s[2], s[3], s[4]);
        EXPECT_EQ(enc, nullptr) << s[0] << " " << s[1] << " " << s[2] << " " << s[3] << " " << s[4];
        // Does nothing for the expected null, but releases an encoder that was created against
        // expectation.
        cv_enc_free(enc);
    }
}

struct EdgeCase {
    const char* name;
    void (*check)();
};

const EdgeCase edge_cases[] = {
    {"version", version},
    {"capacity_below_the_frame", capacity_below_the_frame},
    {"first_and_forced_frames_are_key_frames", first_and_forced_frames_are_key_frames},
    {"bytes_that_are_not_vp8", bytes_that_are_not_vp8},
    {"capacity_of_exactly_the_picture", capacity_of_exactly_the_picture},
    {"null_frees", null_frees},
    {"negative_length", negative_length},
    {"null_data_with_a_length", null_data_with_a_length},
    {"settings_the_encoder_refuses", settings_the_encoder_refuses},
};

// Shown by name in test listings.
void PrintTo(const EdgeCase& edge_case, std::ostream* out) { *out << edge_case.name; }

class VpxEdgeCase : public testing::TestWithParam<EdgeCase> {};

// An ASSERT that fails inside a check returns only from that function, yet still fails this test.
TEST_P(VpxEdgeCase, Holds) { GetParam().check(); }

// The names become part of the test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Interface, VpxEdgeCase, testing::ValuesIn(edge_cases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
