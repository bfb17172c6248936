// The conversion: its fixed points, every (Y, U, V) through each vector path
// against the scalar reference, and edge pixels of odd sizes.

#include "vpx/bgra.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>


namespace {

namespace bgra = velkaron_vpx::bgra;

// Checks the YUV to BGRA conversion from three sides: known colours, an exhaustive comparison of
// the vector paths with the scalar one, and odd sizes with padded planes. The single-pixel
// function is tied to the written-out formula on a spread of values, and it then serves as the
// yardstick for whole pictures. Paths the processor lacks are left out, so what a run covers
// depends on the machine.
std::vector<bgra::Path> vector_paths() {
    std::vector<bgra::Path> paths;
    for (auto path : {bgra::Path::sse2, bgra::Path::avx2})
        if (bgra::supported(path)) paths.push_back(path);
    return paths;
}

const char* path_name(bgra::Path path) {
    switch (path) {
        case bgra::Path::scalar: return "scalar";
        case bgra::Path::sse2: return "sse2";
        case bgra::Path::avx2: return "avx2";
    }
    return "?";
}

TEST(VpxBgra, FixedPoints) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint8_t blue, green, red;
    };
    // With neutral chroma only luma counts. Y 235 gives (298 * 219 + 128) >> 8 = 255 exactly,
    // while Y 255 gives 278 and so needs the clamp.
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},
        {235, 128, 128, 255, 255, 255},
        {255, 128, 128, 255, 255, 255},
    };
    for (const auto& c : cases) {
        for (auto path : vector_paths()) {
            // Wide enough for a whole vector block; every pixel the same.
            const std::int32_t w = 32;
            std::vector<std::uint8_t> y(w, c.y), u(w / 2, c.u), v(w / 2, c.v), out(w * 4);
            bgra::convert({y.data(), u.data(), v.data(), w, w / 2, w / 2, w, 1}, out.data(), path);
            for (std::int32_t x = 0; x < w; ++x) {
                // The cast to int makes the message show a number; a uint8_t would be streamed as
                // a character.
                EXPECT_EQ(out[x * 4 + 0], c.blue) << int(c.y) << " " << path_name(path);
                EXPECT_EQ(out[x * 4 + 1], c.green) << int(c.y) << " " << path_name(path);
                EXPECT_EQ(out[x * 4 + 2], c.red) << int(c.y) << " " << path_name(path);
                EXPECT_EQ(out[x * 4 + 3], 255);
            }
        }
        // Outside the path loop, so the scalar formula is checked even where no vector path is
        // supported.
        const auto p = bgra::pixel(c.y, c.u, c.v);
        EXPECT_EQ(p.blue, c.blue);
        EXPECT_EQ(p.green, c.green);
        EXPECT_EQ(p.red, c.red);
    }
}

// For each U, one 512 x 128 picture holds all 256 x 256 pairs of V and Y: V
// follows the chroma column, and the 2 x 2 pixels of the 64 chroma rows of a
// column take the 256 values of Y.
TEST(VpxBgra, EveryTripleMatchesTheReference) {
    constexpr std::int32_t w = 512, h = 128, cw = w / 2;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * h / 2),
        v(std::size_t(cw) * h / 2);
    // Row 5, column 3 gets 2 * 4 + 2 + 1 = 11, and the last row ends at 63 * 4 + 2 + 1 = 255, so
    // the byte never wraps.
    for (std::int32_t row = 0; row < h; ++row)
        for (std::int32_t x = 0; x < w; ++x)
            y[std::size_t(row) * w + x] = std::uint8_t((row / 2) * 4 + (row % 2) * 2 + x % 2);
    for (std::int32_t row = 0; row < h / 2; ++row)
        for (std::int32_t x = 0; x < cw; ++x) v[std::size_t(row) * cw + x] = std::uint8_t(x);
    std::vector<std::uint8_t> reference(std::size_t(w) * h * 4), fast(reference.size());
    const auto paths = vector_paths();
    // Without a vector path the loop below would compare nothing and still pass.
    ASSERT_FALSE(paths.empty());
    for (int value = 0; value < 256; ++value) {
        // Only U changes between rounds; the Y and V planes built above serve all 256 of them.
        std::fill(u.begin(), u.end(), std::uint8_t(value));
        const bgra::Planes planes{y.data(), u.data(), v.data(), w, cw, cw, w, h};
        bgra::convert(planes, reference.data(), bgra::Path::scalar);
        for (auto path : paths) {
            bgra::convert(planes, fast.data(), path);
            // Compares whole buffers, alpha included, and stops at the first mismatch, since later
            // rounds would add only more large dumps.
            ASSERT_EQ(fast, reference) << "U " << value << " " << path_name(path);
        }
    }
    // The reference itself is the formula, checked on a spread of triples.
    for (int yy = 0; yy < 256; yy += 17)
        for (int uu = 0; uu < 256; uu += 15)
            for (int vv = 0; vv < 256; vv += 13) {
                const int c = 298 * (yy - 16), d = uu - 128, e = vv - 128;
                const auto clamp = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
                const auto p = bgra::pixel(yy, uu, vv);
                // The shift rounds down for negative sums too: Y, U and V all 0 give -70688 >> 8 =
                // -277, which clamps to 0.
                ASSERT_EQ(p.blue, clamp((c + 516 * d + 128) >> 8));
                ASSERT_EQ(p.green, clamp((c - 100 * d - 208 * e + 128) >> 8));
                ASSERT_EQ(p.red, clamp((c + 409 * e + 128) >> 8));
            }
}

// Odd sizes, each plane with a stride wider than its row and a marked padding,
// so a sample taken from the wrong place shows.
TEST(VpxBgra, OddSizesTakeEachPixelsOwnChroma) {
    struct Size {
        std::int32_t w, h;
    };
    // The kernels take 16 pixels at a time: 641, 17 and 33 each leave one pixel to the scalar
    // code, and width 1 never fills a block.
    for (const Size size : {Size{641, 481}, Size{1, 1}, Size{17, 3}, Size{33, 2}}) {
        // Rounded up, so the last odd column and row have a chroma sample: 641 x 481 needs 321 x
        // 241.
        const std::int32_t cw = (size.w + 1) / 2, ch = (size.h + 1) / 2;
        // Three different strides, so using one plane's stride for another reads shifted samples
        // once there is more than one row.
        const std::int32_t ys = size.w + 7, us = cw + 3, vs = cw + 5;
        std::vector<std::uint8_t> y(std::size_t(ys) * size.h, 0), u(std::size_t(us) * ch, 0),
            v(std::size_t(vs) * ch, 0);
        // A fixed seed makes a failure repeatable. The bytes come from bits 16 to 23, because the
        // low bits of such a generator repeat after short periods.
        std::uint32_t seed = 12345;
        const auto next = [&seed] {
            seed = seed * 1103515245 + 12345;
            return std::uint8_t(seed >> 16);
        };
        for (std::int32_t r = 0; r < size.h; ++r)
            for (std::int32_t x = 0; x < size.w; ++x) y[std::size_t(r) * ys + x] = next();
        for (std::int32_t r = 0; r < ch; ++r) {
            for (std::int32_t x = 0; x < cw; ++x) {
                u[std::size_t(r) * us + x] = next();
                v[std::size_t(r) * vs + x] = next();
            }
        }
        const bgra::Planes planes{y.data(), u.data(), v.data(), ys, us, vs, size.w, size.h};
        std::vector<std::uint8_t> expected(std::size_t(size.w) * size.h * 4);
        for (std::int32_t r = 0; r < size.h; ++r) {
            for (std::int32_t x = 0; x < size.w; ++x) {
                // Halving the position picks the shared chroma sample: pixel 640 of row 480 uses
                // column 320 of row 240, the last one in each direction.
                const auto p = bgra::pixel(y[std::size_t(r) * ys + x],
                                           u[std::size_t(r / 2) * us + x / 2],
                                           v[std::size_t(r / 2) * vs + x / 2]);
                std::uint8_t* o = &expected[(std::size_t(r) * size.w + x) * 4];
                o[0] = p.blue, o[1] = p.green, o[2] = p.red, o[3] = 255;
            }
        }
        // Scalar is included here because the expected picture comes from pixel(), not from
        // convert().
        for (auto path : {bgra::Path::scalar, bgra::Path::sse2, bgra::Path::avx2}) {
            if (!bgra::supported(path)) continue;
            // A fresh zeroed buffer for each path, so a pixel left unwritten shows at least in its
            // alpha, which must be 255.
            std::vector<std::uint8_t> out(expected.size());
            bgra::convert(planes, out.data(), path);
            ASSERT_EQ(out, expected) << size.w << " x " << size.h << " " << path_name(path);
        }
    }
}

}  // namespace
