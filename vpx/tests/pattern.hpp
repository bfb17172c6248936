#pragma once

// A moving I420 test pattern in the library's input layout, and what the
// tests and the benchmark measure on it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vpx/bgra.hpp"

namespace {

// One I420 picture: odd sizes rounded up to even for the layout.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;

    Picture(std::int32_t w, std::int32_t h)
        : width(w), height(h), bytes(std::size_t(y_stride()) * rows() * 3 / 2) {}

    std::int32_t y_stride() const { return (width + 1) & ~1; }
    std::int32_t rows() const { return (height + 1) & ~1; }
    std::int32_t c_stride() const { return y_stride() / 2; }
    std::uint8_t* y() { return bytes.data(); }
    std::uint8_t* u() { return y() + std::size_t(y_stride()) * rows(); }
    std::uint8_t* v() { return u() + std::size_t(c_stride()) * (rows() / 2); }

    velkaron_vpx::bgra::Planes planes() {
        return {y(), u(), v(), y_stride(), c_stride(), c_stride(), width, height};
    }
};

// Smooth waves drifting across the picture, with a checkered box moving over
// them: detail and motion a live call might show.
inline void draw_pattern(Picture& p, int t) {
    int wave[1024];
    for (int i = 0; i < 1024; ++i)
        wave[i] = static_cast<int>(std::lround(100 * std::sin(i * 2 * M_PI / 1024)));
    const int box = 96;
    const int bx = (t * 7) % (p.width > box ? p.width - box : 1);
    const int by = (t * 4) % (p.height > box ? p.height - box : 1);
    for (int y = 0; y < p.rows(); ++y) {
        std::uint8_t* row = p.y() + std::size_t(y) * p.y_stride();
        for (int x = 0; x < p.y_stride(); ++x) {
            int value = 128 + (wave[(x * 2 + 5 * t) & 1023] + wave[(y * 3 - 3 * t) & 1023]) / 2;
            if (x >= bx && x < bx + box && y >= by && y < by + box)
                value = ((x - bx) / 12 + (y - by) / 12) % 2 != 0 ? 220 : 40;
            row[x] = static_cast<std::uint8_t>(value);
        }
    }
    for (int y = 0; y < p.rows() / 2; ++y) {
        for (int x = 0; x < p.c_stride(); ++x) {
            p.u()[std::size_t(y) * p.c_stride() + x] =
                static_cast<std::uint8_t>(128 + wave[(x * 4 + 3 * t) & 1023] / 3);
            p.v()[std::size_t(y) * p.c_stride() + x] =
                static_cast<std::uint8_t>(128 + wave[(y * 5 + 2 * t + 256) & 1023] / 3);
        }
    }
}

// Peak signal-to-noise ratio in dB over the blue, green and red bytes of two
// BGRA pictures of the same size.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double squared = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = double(a[i + c]) - double(b[i + c]);
            squared += d * d;
        }
        samples += 3;
    }
    if (squared == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(samples) / squared);
}

}  // namespace
