#pragma once
// Arithmetic modulo p = 2^255 - 19 in five limbs of 51 bits, for checking
// many signatures at once. Variable time: only public values pass through it.
//
// Bounds: `mul` and `square` take limbs below 2^54 and give limbs below
// 2^51 + 2^15; `add` of two such values stays below 2^53; `sub` and `neg`
// give reduced limbs whatever their inputs below 2^54.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace velkaron_crypto::ed25519 {

struct Fe {
    std::uint64_t v[5];
};

inline constexpr std::uint64_t limb_mask = (std::uint64_t{1} << 51) - 1;

inline constexpr Fe fe_zero{{0, 0, 0, 0, 0}};
inline constexpr Fe fe_one{{1, 0, 0, 0, 0}};

// Carries every limb into the next, the top one back into the first times 19.
inline Fe carried(Fe a) {
    std::uint64_t c = a.v[0] >> 51;
    a.v[0] &= limb_mask;
    a.v[1] += c;
    c = a.v[1] >> 51;
    a.v[1] &= limb_mask;
    a.v[2] += c;
    c = a.v[2] >> 51;
    a.v[2] &= limb_mask;
    a.v[3] += c;
    c = a.v[3] >> 51;
    a.v[3] &= limb_mask;
    a.v[4] += c;
    c = a.v[4] >> 51;
    a.v[4] &= limb_mask;
    a.v[0] += c * 19;
    return a;
}

inline Fe add(const Fe& a, const Fe& b) {
    return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b as a + 16p - b, so no limb goes below zero.
inline Fe sub(const Fe& a, const Fe& b) {
    constexpr std::uint64_t low = (std::uint64_t{1} << 55) - 304;
    constexpr std::uint64_t high = (std::uint64_t{1} << 55) - 16;
    return carried(Fe{{a.v[0] + low - b.v[0], a.v[1] + high - b.v[1], a.v[2] + high - b.v[2],
                       a.v[3] + high - b.v[3], a.v[4] + high - b.v[4]}});
}

inline Fe neg(const Fe& a) {
    return sub(fe_zero, a);
}

namespace field_detail {

using Wide = unsigned __int128;

inline Fe reduce_wide(Wide c0, Wide c1, Wide c2, Wide c3, Wide c4) {
    Fe out;
    c1 += static_cast<std::uint64_t>(c0 >> 51);
    out.v[0] = static_cast<std::uint64_t>(c0) & limb_mask;
    c2 += static_cast<std::uint64_t>(c1 >> 51);
    out.v[1] = static_cast<std::uint64_t>(c1) & limb_mask;
    c3 += static_cast<std::uint64_t>(c2 >> 51);
    out.v[2] = static_cast<std::uint64_t>(c2) & limb_mask;
    c4 += static_cast<std::uint64_t>(c3 >> 51);
    out.v[3] = static_cast<std::uint64_t>(c3) & limb_mask;
    const auto carry = static_cast<std::uint64_t>(c4 >> 51);
    out.v[4] = static_cast<std::uint64_t>(c4) & limb_mask;
    out.v[0] += carry * 19;
    out.v[1] += out.v[0] >> 51;
    out.v[0] &= limb_mask;
    return out;
}

}  // namespace field_detail

inline Fe mul(const Fe& a, const Fe& b) {
    using field_detail::Wide;
    const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    const auto m = [](std::uint64_t x, std::uint64_t y) { return Wide{x} * y; };
    const Wide c0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
    const Wide c1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
    const Wide c2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
    const Wide c3 =
        m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
    const Wide c4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) +
                    m(a.v[4], b.v[0]);
    return field_detail::reduce_wide(c0, c1, c2, c3, c4);
}

inline Fe square(const Fe& a) {
    using field_detail::Wide;
    const auto m = [](std::uint64_t x, std::uint64_t y) { return Wide{x} * y; };
    const std::uint64_t d0 = a.v[0] * 2, d1 = a.v[1] * 2, d2 = a.v[2] * 2;
    const std::uint64_t a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
    const Wide c0 = m(a.v[0], a.v[0]) + m(d1, a4_19) + m(d2, a3_19);
    const Wide c1 = m(d0, a.v[1]) + m(d2, a4_19) + m(a.v[3], a3_19);
    const Wide c2 = m(d0, a.v[2]) + m(a.v[1], a.v[1]) + m(a.v[3] * 2, a4_19);
    const Wide c3 = m(d0, a.v[3]) + m(d1, a.v[2]) + m(a.v[4], a4_19);
    const Wide c4 = m(d0, a.v[4]) + m(d1, a.v[3]) + m(a.v[2], a.v[2]);
    return field_detail::reduce_wide(c0, c1, c2, c3, c4);
}

inline Fe square_times(Fe a, int times) {
    for (int i = 0; i < times; ++i) a = square(a);
    return a;
}

// The bits of a 255-bit little-endian number (bit 255 ignored) as limbs.
inline Fe from_bytes(std::span<const std::uint8_t, 32> s) {
    std::uint64_t w[4];
    std::memcpy(w, s.data(), 32);
    return Fe{{w[0] & limb_mask, ((w[0] >> 51) | (w[1] << 13)) & limb_mask,
               ((w[1] >> 38) | (w[2] << 26)) & limb_mask, ((w[2] >> 25) | (w[3] << 39)) & limb_mask,
               (w[3] >> 12) & limb_mask}};
}

// The canonical encoding: the value reduced below p.
inline std::array<std::uint8_t, 32> to_bytes(const Fe& a) {
    Fe h = carried(carried(a));
    // q = 1 exactly when h >= p, read off the carries of h + 19.
    std::uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= limb_mask;
    h.v[2] += h.v[1] >> 51;
    h.v[1] &= limb_mask;
    h.v[3] += h.v[2] >> 51;
    h.v[2] &= limb_mask;
    h.v[4] += h.v[3] >> 51;
    h.v[3] &= limb_mask;
    h.v[4] &= limb_mask;  // drops q * 2^255
    const std::uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38),
                                (h.v[2] >> 26) | (h.v[3] << 25), (h.v[3] >> 39) | (h.v[4] << 12)};
    std::array<std::uint8_t, 32> out;
    std::memcpy(out.data(), w, 32);
    return out;
}

inline bool is_zero(const Fe& a) {
    const auto bytes = to_bytes(a);
    std::uint8_t any = 0;
    for (std::uint8_t b : bytes) any |= b;
    return any == 0;
}

// Whether the canonical value is odd (the sign of an x coordinate).
inline bool is_negative(const Fe& a) {
    return (to_bytes(a)[0] & 1) != 0;
}

namespace field_detail {

// z^(2^250 - 1), and z^11 beside it: the common start of inversion and of
// the square root's power.
inline Fe pow_2_250_minus_1(const Fe& z, Fe& z11) {
    const Fe z2 = square(z);
    const Fe z9 = mul(z, square_times(z2, 2));
    z11 = mul(z2, z9);
    const Fe z_5 = mul(z9, square(z11));                     // 2^5 - 1
    const Fe z_10 = mul(square_times(z_5, 5), z_5);          // 2^10 - 1
    const Fe z_20 = mul(square_times(z_10, 10), z_10);       // 2^20 - 1
    const Fe z_40 = mul(square_times(z_20, 20), z_20);       // 2^40 - 1
    const Fe z_50 = mul(square_times(z_40, 10), z_10);       // 2^50 - 1
    const Fe z_100 = mul(square_times(z_50, 50), z_50);      // 2^100 - 1
    const Fe z_200 = mul(square_times(z_100, 100), z_100);   // 2^200 - 1
    return mul(square_times(z_200, 50), z_50);               // 2^250 - 1
}

}  // namespace field_detail

// 1/z, as z^(p - 2); 0 for 0.
inline Fe invert(const Fe& z) {
    Fe z11;
    const Fe t = field_detail::pow_2_250_minus_1(z, z11);
    return mul(square_times(t, 5), z11);
}

// z^((p - 5) / 8), the power a square root is taken with.
inline Fe pow_p58(const Fe& z) {
    Fe z11;
    const Fe t = field_detail::pow_2_250_minus_1(z, z11);
    return mul(square_times(t, 2), z);
}

}  // namespace velkaron_crypto::ed25519
