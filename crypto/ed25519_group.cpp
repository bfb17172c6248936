#include "crypto/ed25519_group.hpp"

#include <algorithm>
#include <cstdint>

namespace velkaron_crypto::ed25519 {
namespace {

struct Constants {
    Fe d;        // -121665 / 121666
    Fe d2;       // 2 d
    Fe sqrt_m1;  // 2^((p - 1) / 4), a square root of -1 since 2 is not a square
};

const Constants& constants() {
    static const Constants c = [] {
        Constants made;
        made.d = mul(neg(Fe{{121665, 0, 0, 0, 0}}), invert(Fe{{121666, 0, 0, 0, 0}}));
        made.d2 = carried(add(made.d, made.d));
        const Fe two{{2, 0, 0, 0, 0}};
        made.sqrt_m1 = mul(square(pow_p58(two)), two);
        return made;
    }();
    return c;
}

// Whether 32 bytes, sign bit cleared, hold a number below p.
bool below_p(std::span<const std::uint8_t, 32> s) {
    if ((s[31] & 0x7f) != 0x7f) return true;
    for (std::size_t i = 30; i >= 1; --i) {
        if (s[i] != 0xff) return true;
    }
    return s[0] < 0xed;
}

// Adds an addend, given its z (1 for a mixed addition).
Point add_with(const Point& p, const Fe& y_plus_x, const Fe& y_minus_x, const Fe& t2d,
               const Fe* z) {
    const Fe a = mul(sub(p.y, p.x), y_minus_x);
    const Fe b = mul(add(p.y, p.x), y_plus_x);
    const Fe c = mul(p.t, t2d);
    const Fe zz = z ? mul(p.z, *z) : p.z;
    const Fe d = add(zz, zz);
    const Fe e = sub(b, a);
    const Fe f = sub(d, c);
    const Fe g = add(d, c);
    const Fe h = add(b, a);
    return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

Point add_addend(const Point& p, const Addend& q) {
    return add_with(p, q.y_plus_x, q.y_minus_x, q.t2d, nullptr);
}

// Adds the negative of an addend: -(x, y) is (-x, y).
Point sub_addend(const Point& p, const Addend& q) {
    return add_with(p, q.y_minus_x, q.y_plus_x, neg(q.t2d), nullptr);
}

// -(x, y) is (-x, y), so in extended coordinates X and T change sign.
Point negated(const Point& p) {
    return Point{neg(p.x), p.y, p.z, neg(p.t)};
}

// Signed digits of `width` bits: windows up to bit `bits`, and one more for
// the carry out of the top.
unsigned windows_for(unsigned bits, unsigned width) {
    return bits / width + 1;
}

// The width whose windows cost least: each adds every point into its digit's
// bucket but the first of each bucket, then weighs the 2^(width - 1) buckets
// with two adds each, and doubles the total `width` times.
unsigned window_for(std::size_t n, unsigned bits) {
    unsigned best = 2;
    std::size_t best_cost = SIZE_MAX;
    for (unsigned width = 2; width <= 14; ++width) {
        const std::size_t buckets = std::size_t{1} << (width - 1);
        const std::size_t cost = windows_for(bits, width) * (n - std::min(n, buckets) + 2 * buckets + width);
        if (cost < best_cost) {
            best = width;
            best_cost = cost;
        }
    }
    return best;
}

// Bits [at, at + width) of a little-endian scalar; those past bit 255 read 0.
unsigned digit(const ScalarBytes& s, unsigned at, unsigned width) {
    if (at >= 256) return 0;
    const unsigned byte = at / 8;
    unsigned v = s[byte];
    if (byte + 1 < 32) v |= unsigned{s[byte + 1]} << 8;
    if (byte + 2 < 32) v |= unsigned{s[byte + 2]} << 16;
    return (v >> (at % 8)) & ((1u << width) - 1);
}

// The scalar (below 2^bits) as windows of digits in [-2^(width-1), 2^(width-1)]:
// a digit at or above half the window is taken as negative, carrying one into
// the next. The top window holds fewer than `width` bits, so with its carry
// it stays within the bound without a sign.
void signed_digits(const ScalarBytes& s, unsigned bits, unsigned width, std::int16_t* out) {
    const unsigned windows = windows_for(bits, width);
    const int half = 1 << (width - 1);
    int carry = 0;
    for (unsigned w = 0; w < windows; ++w) {
        int d = static_cast<int>(digit(s, w * width, width)) + carry;
        carry = 0;
        if (w + 1 < windows && d >= half) {
            d -= 1 << width;
            carry = 1;
        }
        out[w] = static_cast<std::int16_t>(d);
    }
}

}  // namespace

Point identity_point() {
    return Point{fe_zero, fe_one, fe_one, fe_zero};
}

Point base_point() {
    // y = 4/5 with x even, the base point of RFC 8032.
    static const Point base = [] {
        Encoded bytes{};
        std::fill(bytes.begin(), bytes.end(), 0x66);
        bytes[0] = 0x58;
        return *decode_canonical(bytes);
    }();
    return base;
}

std::optional<Point> decode_canonical(std::span<const std::uint8_t, 32> bytes) {
    if (!below_p(bytes)) return std::nullopt;
    const Constants& k = constants();
    const bool sign = (bytes[31] >> 7) != 0;
    const Fe y = from_bytes(bytes);
    const Fe yy = square(y);
    const Fe u = sub(yy, fe_one);
    const Fe v = carried(add(mul(k.d, yy), fe_one));
    // x = u v^3 (u v^7)^((p - 5) / 8): a root of u / v, or of -u / v.
    const Fe v3 = mul(square(v), v);
    const Fe v7 = mul(square(v3), v);
    Fe x = mul(mul(u, v3), pow_p58(mul(u, v7)));
    const Fe vxx = mul(v, square(x));
    if (!is_zero(sub(vxx, u))) {
        if (!is_zero(carried(add(vxx, u)))) return std::nullopt;
        x = mul(x, k.sqrt_m1);
    }
    if (is_zero(x) && sign) return std::nullopt;
    if (is_negative(x) != sign) x = neg(x);
    return Point{x, y, fe_one, mul(x, y)};
}

Encoded encode(const Point& p) {
    const Fe z = invert(p.z);
    const Fe x = mul(p.x, z);
    Encoded out = to_bytes(mul(p.y, z));
    out[31] |= static_cast<std::uint8_t>(is_negative(x) ? 0x80 : 0);
    return out;
}

Point add(const Point& p, const Point& q) {
    const Fe t2d = mul(q.t, constants().d2);
    return add_with(p, carried(add(q.y, q.x)), sub(q.y, q.x), t2d, &q.z);
}

Point dbl(const Point& p) {
    const Fe a = square(p.x);
    const Fe b = square(p.y);
    const Fe zz = square(p.z);
    const Fe c = add(zz, zz);
    const Fe e = sub(sub(square(add(p.x, p.y)), a), b);
    const Fe g = sub(b, a);
    const Fe f = sub(g, c);
    const Fe h = neg(add(a, b));
    return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

Addend addend(const Point& p) {
    return Addend{carried(add(p.y, p.x)), sub(p.y, p.x), mul(p.t, constants().d2)};
}

bool has_small_order(const Point& p) {
    const Point q = dbl(dbl(dbl(p)));
    return is_zero(q.x) && is_zero(sub(q.y, q.z));
}

// Buckets by window (Pippenger): each window adds every point once, into the
// bucket of its digit's size (taking the point's negative where the digit is
// negative), then weighs the buckets by a running sum.
Point multi_multiply(std::span<const Point> points, std::span<const ScalarBytes> scalars,
                     unsigned bits) {
    const std::size_t n = std::min(points.size(), scalars.size());
    bits = std::min(bits, 256u);
    std::vector<Addend> addends;
    addends.reserve(n);
    for (std::size_t i = 0; i < n; ++i) addends.push_back(addend(points[i]));

    const unsigned width = window_for(n, bits);
    const unsigned windows = windows_for(bits, width);
    std::vector<std::int16_t> digits(n * windows);
    for (std::size_t i = 0; i < n; ++i) signed_digits(scalars[i], bits, width, digits.data() + i * windows);

    std::vector<Point> buckets(std::size_t{1} << (width - 1));
    std::vector<bool> filled(buckets.size());
    Point total = identity_point();
    for (unsigned w = windows; w-- > 0;) {
        if (w + 1 != windows) {
            for (unsigned i = 0; i < width; ++i) total = dbl(total);
        }
        std::fill(filled.begin(), filled.end(), false);
        for (std::size_t i = 0; i < n; ++i) {
            const int d = digits[i * windows + w];
            if (d == 0) continue;
            const std::size_t b = static_cast<std::size_t>(d > 0 ? d : -d) - 1;
            // A bucket's first point is taken as it is, not added to the identity.
            if (!filled[b]) {
                buckets[b] = d > 0 ? points[i] : negated(points[i]);
                filled[b] = true;
                continue;
            }
            buckets[b] = d > 0 ? add_addend(buckets[b], addends[i]) : sub_addend(buckets[b], addends[i]);
        }
        Point running = identity_point();
        Point sum = identity_point();
        bool any = false;
        for (std::size_t b = buckets.size(); b-- > 0;) {
            if (filled[b]) {
                running = any ? add(running, buckets[b]) : buckets[b];
                any = true;
            }
            if (any) sum = add(sum, running);
        }
        if (any) total = add(total, sum);
    }
    return total;
}

}  // namespace velkaron_crypto::ed25519
