// Encode, decode and convert 300 frames of the moving pattern, and measure
// the decoded pictures against the source through the same conversion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vpx/tests/pattern.hpp"
#include "vpx/velkaron_vpx.h"

namespace {

namespace bgra = velkaron_vpx::bgra;

struct Quality {
    std::string failure;  // empty when every frame went through
    double average = 0;
    // Starts at the value psnr gives for identical pictures, so std::min can only lower it.
    double worst = 99;
};

Quality round_trip(std::int32_t width, std::int32_t height, int frames) {
    Quality q;
    // The key distance equals the 300 frames both tests run, so frame 0 is the one key frame
    // expected.
    cv_encoder* enc = cv_enc_new(width, height, 30, 1000, 300);
    cv_decoder* dec = cv_dec_new();
    Picture picture(width, height);
    std::vector<std::uint8_t> frame(1 << 20);
    const std::size_t bgra_size = std::size_t(width) * height * 4;
    std::vector<std::uint8_t> source(bgra_size), decoded(bgra_size);
    double sum = 0;
    for (int t = 0; t < frames && q.failure.empty() && enc != nullptr && dec != nullptr; ++t) {
        draw_pattern(picture, t);
        std::int32_t key = -1;
        const std::int32_t n = cv_enc_encode(enc, picture.bytes.data(), t, 0, frame.data(),
                                             std::int32_t(frame.size()), &key);
        if (n <= 0) {
            q.failure = "frame " + std::to_string(t) + " encoded to " + std::to_string(n);
            break;
        }
        // The -1 start makes a flag left unwritten fail at frame 0. Without a break here, this
        // frame is still decoded, and the loop condition then ends the run.
        if ((t == 0) != (key == 1)) q.failure = "frame " + std::to_string(t) + " key " + std::to_string(key);
        std::int32_t w = 0, h = 0;
        // The order matters: the size is compared before the picture is written to a buffer made
        // for width * height * 4 bytes.
        if (cv_dec_decode(dec, frame.data(), n, &w, &h) != 1 || w != width || h != height ||
            cv_dec_picture(dec, decoded.data(), std::int32_t(bgra_size)) != 0) {
            q.failure = "frame " + std::to_string(t) + " did not decode";
            break;
        }
        // The fast path gives the reference's bytes (see the conversion tests).
        bgra::convert(picture.planes(), source.data(), bgra::best());
        const double db = psnr(source, decoded);
        sum += db;
        q.worst = std::min(q.worst, db);
    }
    if (enc == nullptr || dec == nullptr) q.failure = "no encoder or decoder";
    // Divides by the frames asked for, so a run that stopped early shows a lowered average beside
    // its failure text.
    q.average = sum / frames;
    cv_enc_free(enc);
    cv_dec_free(dec);
    return q;
}

void expect_quality(const Quality& q, const std::string& what) {
    EXPECT_EQ(q.failure, "") << what;
    // For scale, 35 dB is a mean squared error of about 20.6 per colour byte (255 * 255 / 10^3.5),
    // and 28 dB about 103.
    EXPECT_GT(q.average, 35.0) << what;
    EXPECT_GT(q.worst, 28.0) << what;
}

// Two pairs at once: each must keep the bound as if it were alone, since
// handles share nothing.
TEST(VpxRoundTrip, TwoPairsOnTwoThreadsAt640x480) {
    Quality a, b;
    // Each thread fills its own Quality, read only after both joins.
    std::thread first([&a] { a = round_trip(640, 480, 300); });
    std::thread second([&b] { b = round_trip(640, 480, 300); });
    first.join();
    second.join();
    expect_quality(a, "first pair");
    expect_quality(b, "second pair");
    RecordProperty("average_psnr", std::to_string(a.average));
    RecordProperty("worst_psnr", std::to_string(a.worst));
}

// The source is stored as 642 x 482 luma with 321 x 241 chroma planes, while the decoder must
// still report 641 x 481.
TEST(VpxRoundTrip, OddSizeInTheRoundedUpLayout) {
    const Quality q = round_trip(641, 481, 300);
    expect_quality(q, "641 x 481");
    RecordProperty("average_psnr", std::to_string(q.average));
    RecordProperty("worst_psnr", std::to_string(q.worst));
}

}  // namespace
