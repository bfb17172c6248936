#pragma once

// Row kernels of the vector paths. Each converts the longest prefix of the
// row it can in whole blocks, reading no sample past the row's width, and
// gives how many pixels it wrote; the scalar reference does the rest.

#include <cstdint>

namespace velkaron_vpx::bgra::rows {

struct Row {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::int32_t width;
    std::uint8_t* out;
};

std::int32_t sse2(const Row& row) noexcept;
std::int32_t avx2(const Row& row) noexcept;

}  // namespace velkaron_vpx::bgra::rows
