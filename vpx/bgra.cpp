/*
 * Converts a picture row by row: a vector routine may write the left part of a row, and the scalar
 * arithmetic of `pixel` finishes it. `best` chooses a path by asking `supported`, but `convert`
 * does not ask again, so a caller naming its own path must check it first.
 */
#include "vpx/bgra.hpp"

#include <algorithm>
#include <cstddef>

#include "vpx/bgra_rows.hpp"

namespace velkaron_vpx::bgra {

namespace {

constexpr bool x86 =
#if defined(__x86_64__)
    true;
#else
    false;
#endif

std::uint8_t clamp(std::int32_t value) noexcept {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Columns [from, width) of one row, one pixel at a time.
void scalar_tail(const rows::Row& row, std::int32_t from) noexcept {
    for (std::int32_t x = from; x < row.width; ++x) {
        // Columns 4 and 5 both read chroma column 2; an odd width of 5 therefore needs three
        // chroma columns.
        const Pixel p = pixel(row.y[x], row.u[x / 2], row.v[x / 2]);
        std::uint8_t* o = row.out + static_cast<std::ptrdiff_t>(x) * 4;
        o[0] = p.blue;
        o[1] = p.green;
        o[2] = p.red;
        o[3] = 255;
    }
}

}  // namespace

Pixel pixel(std::int32_t y, std::int32_t u, std::int32_t v) noexcept {
    // Factors are scaled by 256, and adding 128 before the shift rounds. With neutral chroma
    // (128), y = 235 gives 298 * 219 = 65262, then 65390 >> 8 = 255; y = 16 gives 0.
    const std::int32_t c = 298 * (y - 16);
    const std::int32_t d = u - 128;
    const std::int32_t e = v - 128;
    return {clamp((c + 516 * d + 128) >> 8), clamp((c - 100 * d - 208 * e + 128) >> 8),
            clamp((c + 409 * e + 128) >> 8)};
}

bool supported(Path path) noexcept {
    switch (path) {
        case Path::scalar: return true;
        case Path::sse2: return x86;
        case Path::avx2:
#if defined(__x86_64__)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

Path best() noexcept {
    if (supported(Path::avx2)) return Path::avx2;
    if (supported(Path::sse2)) return Path::sse2;
    return Path::scalar;
}

void convert(const Planes& picture, std::uint8_t* out, Path path) noexcept {
    const std::ptrdiff_t out_stride = static_cast<std::ptrdiff_t>(picture.width) * 4;
    for (std::int32_t y = 0; y < picture.height; ++y) {
        const rows::Row row{picture.y + static_cast<std::ptrdiff_t>(y) * picture.y_stride,
                            picture.u + static_cast<std::ptrdiff_t>(y / 2) * picture.u_stride,
                            picture.v + static_cast<std::ptrdiff_t>(y / 2) * picture.v_stride,
                            picture.width, out + y * out_stride};
        // Counts the leading pixels already written; it stays 0 on the scalar path, so the tail
        // then covers the whole row.
        std::int32_t done = 0;
        if constexpr (x86) {
            if (path == Path::avx2) done = rows::avx2(row);
            else if (path == Path::sse2) done = rows::sse2(row);
        }
        scalar_tail(row, done);
    }
}

}  // namespace velkaron_vpx::bgra
