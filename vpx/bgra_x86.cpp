// SSE2 and AVX2 row kernels. Products and sums are formed in 32-bit lanes by
// multiply-add of 16-bit pairs: (Y - 16, U - 128) and (Y - 16, V - 128) with
// their coefficients, and for green (V - 128, 1) with (-208, 128) for the
// rounding term. None of these sums can overflow, the shifted results lie in
// -277..534, so the signed pack to 16 bits is exact and the unsigned pack to
// 8 bits is the clamp.

#if defined(__x86_64__)

#include <immintrin.h>

#include "vpx/bgra_rows.hpp"

namespace velkaron_vpx::bgra::rows {

namespace {

// Two 16-bit coefficients as one 32-bit lane: low for the first of a pair.
constexpr int pair(int first, int second) {
    return static_cast<int>(static_cast<unsigned>(second & 0xffff) << 16 |
                            static_cast<unsigned>(first & 0xffff));
}

constexpr int blue_k = pair(298, 516);
constexpr int green_k = pair(298, -100);
constexpr int green_e_k = pair(-208, 128);
constexpr int red_k = pair(298, 409);

// Shifts two sets of four 32-bit sums and packs them to eight 16-bit values.
__m128i channel(__m128i lo, __m128i hi) noexcept {
    return _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8));
}

// Eight pixels from 16-bit Y - 16, U - 128 and V - 128 into 32 BGRA bytes.
void pixels8(__m128i y, __m128i d, __m128i e, __m128i* out) noexcept {
    const __m128i round = _mm_set1_epi32(128);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i yd_lo = _mm_unpacklo_epi16(y, d), yd_hi = _mm_unpackhi_epi16(y, d);
    const __m128i ye_lo = _mm_unpacklo_epi16(y, e), ye_hi = _mm_unpackhi_epi16(y, e);
    const __m128i e1_lo = _mm_unpacklo_epi16(e, one), e1_hi = _mm_unpackhi_epi16(e, one);
    const __m128i kb = _mm_set1_epi32(blue_k), kg = _mm_set1_epi32(green_k),
                  kge = _mm_set1_epi32(green_e_k), kr = _mm_set1_epi32(red_k);
    const __m128i b = channel(_mm_add_epi32(_mm_madd_epi16(yd_lo, kb), round),
                              _mm_add_epi32(_mm_madd_epi16(yd_hi, kb), round));
    const __m128i g = channel(_mm_add_epi32(_mm_madd_epi16(yd_lo, kg), _mm_madd_epi16(e1_lo, kge)),
                              _mm_add_epi32(_mm_madd_epi16(yd_hi, kg), _mm_madd_epi16(e1_hi, kge)));
    const __m128i r = channel(_mm_add_epi32(_mm_madd_epi16(ye_lo, kr), round),
                              _mm_add_epi32(_mm_madd_epi16(ye_hi, kr), round));
    // bg8 holds B0..B7 then G0..G7, ra8 R0..R7 then A0..A7.
    const __m128i bg8 = _mm_packus_epi16(b, g);
    const __m128i ra8 = _mm_packus_epi16(r, _mm_set1_epi16(255));
    const __m128i bg = _mm_unpacklo_epi8(bg8, _mm_srli_si128(bg8, 8));
    const __m128i ra = _mm_unpacklo_epi8(ra8, _mm_srli_si128(ra8, 8));
    _mm_storeu_si128(out, _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bg, ra));
}

__attribute__((target("avx2"))) __m256i widen(__m128i bytes, int minus) noexcept {
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(bytes), _mm256_set1_epi16(static_cast<short>(minus)));
}

__attribute__((target("avx2"))) __m256i channel(__m256i lo, __m256i hi) noexcept {
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 8), _mm256_srai_epi32(hi, 8));
}

// The same arithmetic on sixteen pixels. The in-lane unpacks and packs cancel
// out, so the 16-bit channels come out in pixel order; only the final store
// takes the two lanes apart.
__attribute__((target("avx2"))) void pixels16(__m256i y, __m256i d, __m256i e,
                                              std::uint8_t* out) noexcept {
    const __m256i round = _mm256_set1_epi32(128);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i yd_lo = _mm256_unpacklo_epi16(y, d), yd_hi = _mm256_unpackhi_epi16(y, d);
    const __m256i ye_lo = _mm256_unpacklo_epi16(y, e), ye_hi = _mm256_unpackhi_epi16(y, e);
    const __m256i e1_lo = _mm256_unpacklo_epi16(e, one), e1_hi = _mm256_unpackhi_epi16(e, one);
    const __m256i kb = _mm256_set1_epi32(blue_k), kg = _mm256_set1_epi32(green_k),
                  kge = _mm256_set1_epi32(green_e_k), kr = _mm256_set1_epi32(red_k);
    const __m256i b = channel(_mm256_add_epi32(_mm256_madd_epi16(yd_lo, kb), round),
                              _mm256_add_epi32(_mm256_madd_epi16(yd_hi, kb), round));
    const __m256i g =
        channel(_mm256_add_epi32(_mm256_madd_epi16(yd_lo, kg), _mm256_madd_epi16(e1_lo, kge)),
                _mm256_add_epi32(_mm256_madd_epi16(yd_hi, kg), _mm256_madd_epi16(e1_hi, kge)));
    const __m256i r = channel(_mm256_add_epi32(_mm256_madd_epi16(ye_lo, kr), round),
                              _mm256_add_epi32(_mm256_madd_epi16(ye_hi, kr), round));
    const __m256i bg8 = _mm256_packus_epi16(b, g);
    const __m256i ra8 = _mm256_packus_epi16(r, _mm256_set1_epi16(255));
    const __m256i bg = _mm256_unpacklo_epi8(bg8, _mm256_srli_si256(bg8, 8));
    const __m256i ra = _mm256_unpacklo_epi8(ra8, _mm256_srli_si256(ra8, 8));
    // lo holds pixels 0..3 and 8..11, hi 4..7 and 12..15.
    const __m256i lo = _mm256_unpacklo_epi16(bg, ra), hi = _mm256_unpackhi_epi16(bg, ra);
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace

std::int32_t sse2(const Row& row) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y_off = _mm_set1_epi16(16), c_off = _mm_set1_epi16(128);
    std::int32_t x = 0;
    for (; x + 16 <= row.width; x += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.y + x));
        // Each chroma sample serves two neighbouring pixels.
        const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.u + x / 2));
        const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.v + x / 2));
        const __m128i u2 = _mm_unpacklo_epi8(u8, u8), v2 = _mm_unpacklo_epi8(v8, v8);
        auto* out = reinterpret_cast<__m128i*>(row.out + static_cast<std::ptrdiff_t>(x) * 4);
        pixels8(_mm_sub_epi16(_mm_unpacklo_epi8(y8, zero), y_off),
                _mm_sub_epi16(_mm_unpacklo_epi8(u2, zero), c_off),
                _mm_sub_epi16(_mm_unpacklo_epi8(v2, zero), c_off), out);
        pixels8(_mm_sub_epi16(_mm_unpackhi_epi8(y8, zero), y_off),
                _mm_sub_epi16(_mm_unpackhi_epi8(u2, zero), c_off),
                _mm_sub_epi16(_mm_unpackhi_epi8(v2, zero), c_off), out + 2);
    }
    return x;
}

__attribute__((target("avx2"))) std::int32_t avx2(const Row& row) noexcept {
    std::int32_t x = 0;
    for (; x + 16 <= row.width; x += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.y + x));
        const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.u + x / 2));
        const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.v + x / 2));
        pixels16(widen(y8, 16), widen(_mm_unpacklo_epi8(u8, u8), 128),
                 widen(_mm_unpacklo_epi8(v8, v8), 128),
                 row.out + static_cast<std::ptrdiff_t>(x) * 4);
    }
    return x;
}

}  // namespace velkaron_vpx::bgra::rows

#endif
