// Our curve arithmetic on arbitrary bytes, against the library's: a point
// decodes exactly when its encoding is canonical and the library decodes
// it, and re-encodes and doubles as the library does. The bytes after the
// first 32 then choose one of two checks:
// - a sum of up to 8 multiples, of points of any order (arbitrary bytes,
//   multiples of B, either with a point of small order added, points of
//   small order) by scalars bounded by the width the sum is told, equals
//   the library's sum of the same multiples;
// - a batch of up to 16 signatures (arbitrary bytes, honest ones, R of
//   small order in any encoding, R or the key with a point of small order
//   in it, any of them with one bit changed) checked together answers as
//   each does alone.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "crypto/ed25519_group.hpp"
#include "crypto/sign.hpp"
#include "crypto/sign_together.hpp"

namespace ed25519_points_fuzz {

namespace ed25519 = velkaron_crypto::ed25519;
namespace sign = velkaron_crypto::sign;
using Encoded = ed25519::Encoded;
using Scalar = ed25519::ScalarBytes;

void require_same(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "curve arithmetic disagreement: %s\n", what);
    std::abort();
}

// The input read front to back; zeros once it runs out.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <std::size_t N>
    std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> out{};
        for (auto& b : out) b = byte();
        return out;
    }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        for (auto& b : out) b = byte();
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const Encoded identity{1};

Encoded lib_add(const Encoded& a, const Encoded& b) {
    Encoded out;
    require_same(crypto_core_ed25519_add(out.data(), a.data(), b.data()) == 0, "library addition");
    return out;
}

Scalar reduced(const std::array<std::uint8_t, 32>& bytes) {
    std::array<std::uint8_t, 64> wide{};
    std::copy(bytes.begin(), bytes.end(), wide.begin());
    Scalar out;
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    return out;
}

// [s]B, the identity for s = 0 (which the library refuses).
Encoded base_times(const Scalar& s) {
    Encoded out;
    if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return identity;
    return out;
}

// Every encoding of a point of order dividing 8: the y values of order 1,
// 2, 4 and the two of order 8, then y = p and p + 1, which name 0 and 1
// again; each with the x sign clear and set. The sign set on x = 0, and
// the last two, are not canonical.
std::vector<Encoded> small_order_encodings() {
    const std::array<Encoded, 7> ys = {{
        {0x01},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0x00},
        {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
         0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
        {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
         0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
        {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    }};
    std::vector<Encoded> out;
    for (Encoded y : ys) {
        out.push_back(y);
        y[31] |= 0x80;
        out.push_back(y);
    }
    return out;
}

const std::vector<Encoded>& small_order() {
    static const std::vector<Encoded> all = small_order_encodings();
    return all;
}

// The canonical ones among them: those that decode as points.
const std::vector<ed25519::Point>& small_order_points() {
    static const std::vector<ed25519::Point> points = [] {
        std::vector<ed25519::Point> out;
        for (const Encoded& e : small_order()) {
            if (auto p = ed25519::decode_canonical(e)) out.push_back(*p);
        }
        return out;
    }();
    return points;
}

// [s]P by the library alone, for P of any order and s below 2^256: with
// s = 8q + r, [q]([8]P) lies in the prime-order group, where the library
// multiplies, and [r]P is a few additions.
Encoded lib_multiple(const Encoded& p, const Scalar& s) {
    const Encoded eight_p = lib_add(lib_add(lib_add(p, p), lib_add(p, p)), lib_add(lib_add(p, p), lib_add(p, p)));
    std::array<std::uint8_t, 32> q{};
    for (std::size_t i = 0; i < 32; ++i) {
        q[i] = static_cast<std::uint8_t>(s[i] >> 3 | (i + 1 < 32 ? s[i + 1] << 5 : 0));
    }
    Encoded high;
    // Refused only where the product is the identity: [8]P is the identity,
    // or q is a multiple of the order.
    if (crypto_scalarmult_ed25519_noclamp(high.data(), reduced(q).data(), eight_p.data()) != 0) high = identity;
    Encoded low = identity;
    for (int i = 0; i < (s[0] & 7); ++i) low = lib_add(low, p);
    return lib_add(high, low);
}

void sums_of_multiples(Reader& in) {
    const std::size_t n = 1 + in.byte() % 8;
    const std::uint8_t width = in.byte();
    const unsigned widths[] = {128, 253, 256};
    const unsigned bits = width % 4 < 3 ? widths[width % 4] : 1u + in.byte();
    std::vector<ed25519::Point> points;
    std::vector<Scalar> scalars;
    Encoded expected = identity;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t kind = in.byte();
        const auto& torsion = small_order_points();
        const ed25519::Point& t = torsion[in.byte() % torsion.size()];
        std::optional<ed25519::Point> point;
        switch (kind % 4) {
            case 0:
                point = ed25519::decode_canonical(in.bytes<32>());
                break;
            case 1:
                point = ed25519::decode_canonical(base_times(reduced(in.bytes<32>())));
                break;
            case 2:
                point = ed25519::decode_canonical(
                    lib_add(base_times(reduced(in.bytes<32>())), ed25519::encode(t)));
                break;
            default:
                point = t;
                break;
        }
        if (!point) point = ed25519::base_point();
        Scalar s = in.bytes<32>();
        for (unsigned b = bits; b < 256; ++b) s[b / 8] &= static_cast<std::uint8_t>(~(1u << (b % 8)));
        points.push_back(*point);
        scalars.push_back(s);
        expected = lib_add(expected, lib_multiple(ed25519::encode(*point), s));
    }
    const auto ours = ed25519::encode(ed25519::multi_multiply(points, scalars, bits));
    require_same(ours == expected, "sum of multiples");
}

// RFC 8032's secret scalar of a seed, reduced.
Scalar secret_scalar(const std::array<std::uint8_t, 32>& seed) {
    std::array<std::uint8_t, 64> h;
    crypto_hash_sha512(h.data(), seed.data(), seed.size());
    std::array<std::uint8_t, 32> a{};
    std::copy(h.begin(), h.begin() + 32, a.begin());
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
    return reduced(a);
}

Scalar challenge(const Encoded& r, const Encoded& key, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> input(r.begin(), r.end());
    input.insert(input.end(), key.begin(), key.end());
    input.insert(input.end(), message.begin(), message.end());
    std::array<std::uint8_t, 64> h;
    crypto_hash_sha512(h.data(), input.data(), input.size());
    Scalar k;
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    return k;
}

struct Check {
    Encoded key{};
    sign::Signature signature{};
    std::vector<std::uint8_t> message;
};

// s = r + k a for the given R (whose discrete log is r, up to a point of
// small order) and key (a's, up to a point of small order).
sign::Signature forged(const Scalar& a, const Encoded& key, const Encoded& r_bytes, const Scalar& r,
                       std::span<const std::uint8_t> message) {
    const Scalar k = challenge(r_bytes, key, message);
    Scalar ka, s;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    sign::Signature out;
    std::copy(r_bytes.begin(), r_bytes.end(), out.begin());
    std::copy(s.begin(), s.end(), out.begin() + 32);
    return out;
}

Check one_check(Reader& in) {
    const std::uint8_t mode = in.byte();
    Check c;
    if (mode % 5 == 0) {
        c.key = in.bytes<32>();
        c.signature = in.bytes<64>();
        c.message = in.bytes(in.byte() % 48);
        return c;
    }
    const auto seed = in.bytes<32>();
    c.message = in.bytes(in.byte() % 48);
    const auto key = sign::SigningKey::from_seed(seed);
    c.key = key.public_key();
    const Scalar a = secret_scalar(seed);
    const Scalar r = reduced(in.bytes<32>());
    const Encoded& t = small_order()[in.byte() % small_order().size()];
    switch (mode % 5) {
        case 1:
            c.signature = key.sign(c.message);
            break;
        case 2:
            // R of small order, in any of its encodings: its log counts as 0.
            c.signature = forged(a, c.key, t, Scalar{}, c.message);
            break;
        case 3: {
            Encoded canonical_t = t;
            if (!ed25519::decode_canonical(t)) canonical_t = identity;
            c.signature = forged(a, c.key, lib_add(base_times(r), canonical_t), r, c.message);
            break;
        }
        default: {
            Encoded canonical_t = t;
            if (!ed25519::decode_canonical(t)) canonical_t = identity;
            c.key = lib_add(c.key, canonical_t);
            c.signature = forged(a, c.key, base_times(r), r, c.message);
            break;
        }
    }
    if (mode / 5 % 2 == 1) {
        // One bit changed in the key, the signature or the message.
        const std::size_t at = (static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % (96 + c.message.size());
        const auto bit = static_cast<std::uint8_t>(1u << (in.byte() % 8));
        if (at < 32) c.key[at] ^= bit;
        else if (at < 96) c.signature[at - 32] ^= bit;
        else c.message[at - 96] ^= bit;
    }
    return c;
}

void batch(Reader& in) {
    const std::size_t n = 1 + in.byte() % 16;
    std::vector<Check> checks;
    for (std::size_t i = 0; i < n; ++i) checks.push_back(one_check(in));
    std::vector<bool> alone;
    bool all_alone = true;
    for (const Check& c : checks) {
        alone.push_back(sign::verify(c.key, c.message, c.signature).has_value());
        all_alone = all_alone && alone.back();
    }
    sign::ChecksTogether together;
    bool answers = true;
    for (std::size_t i = 0; i < n; ++i) {
        const bool answered = sign::verify(checks[i].key, checks[i].message, checks[i].signature).has_value();
        // A check that passes alone passes when put off.
        require_same(!alone[i] || answered, "a check put off");
        answers = answers && answered;
    }
    const bool sum = together.all_pass();
    require_same((answers && sum) == all_alone, "checking together");
}

}  // namespace ed25519_points_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ed25519 = velkaron_crypto::ed25519;
    using namespace ed25519_points_fuzz;
    if (size < 32) return 0;
    if (sodium_init() < 0) std::abort();
    ed25519::Encoded bytes;
    std::memcpy(bytes.data(), data, 32);

    ed25519::Encoded library;
    // Adding the identity decodes and re-encodes canonically.
    const bool decodes = crypto_core_ed25519_add(library.data(), bytes.data(), identity.data()) == 0;
    const auto ours = ed25519::decode_canonical(bytes);
    require_same(ours.has_value() == (decodes && library == bytes), "decoding");
    if (ours) {
        require_same(ed25519::encode(*ours) == bytes, "encoding");
        ed25519::Encoded doubled;
        require_same(crypto_core_ed25519_add(doubled.data(), bytes.data(), bytes.data()) == 0, "library doubling");
        require_same(ed25519::encode(ed25519::dbl(*ours)) == doubled, "doubling");
    }

    if (size == 32) return 0;
    Reader in(data + 32, size - 32);
    if (in.byte() % 2 == 0) {
        sums_of_multiples(in);
    } else {
        batch(in);
    }
    return 0;
}
