#pragma once

// BT.601 limited-range YUV 4:2:0 to BGRA, in 8-bit fixed point on 32-bit
// integers. Every path gives the same bytes as the scalar reference.

#include <cstdint>

namespace velkaron_vpx::bgra {

// A 4:2:0 picture: chroma at (x / 2, y / 2), each plane through its own stride.
struct Planes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::int32_t y_stride;
    std::int32_t u_stride;
    std::int32_t v_stride;
    std::int32_t width;
    std::int32_t height;
};

enum class Path { scalar, sse2, avx2 };

// True when this processor can run the path.
bool supported(Path path) noexcept;

// The fastest supported path.
Path best() noexcept;

// Writes width * height * 4 bytes to out: blue, green, red, alpha 255, rows of
// exactly width * 4 bytes. The path must be supported.
void convert(const Planes& picture, std::uint8_t* out, Path path) noexcept;

// One pixel of the reference arithmetic.
struct Pixel {
    std::uint8_t blue, green, red;
};
Pixel pixel(std::int32_t y, std::int32_t u, std::int32_t v) noexcept;

}  // namespace velkaron_vpx::bgra
