// The curve arithmetic behind checking signatures together, against the
// library's own: decoding, adding, doubling and sums of many multiples.

#include "crypto/ed25519_group.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "crypto/random.hpp"
#include "crypto/tests/forged_signatures.hpp"
#include "crypto/tests/hex.hpp"

namespace velkaron_crypto::ed25519 {
namespace {

using sign::forged::group_order;
using sign::forged::random_scalar;
using sign::forged::small_order_encodings;
using testing::hex;

class Ed25519Group : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

Encoded library_base_times(const ScalarBytes& s) {
    Encoded out{};
    if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) out = Encoded{1};
    return out;
}

// The library's sum, or nullopt where it refuses a point.
std::optional<Encoded> library_add(const Encoded& a, const Encoded& b) {
    Encoded out;
    if (crypto_core_ed25519_add(out.data(), a.data(), b.data()) != 0) return std::nullopt;
    return out;
}

// The point of small order the table names at `at` (3 and 4: order 8).
Encoded small_order_point(std::size_t at) {
    return sign::forged::unhex_array<32>(sign::forged::small_order_y[at]);
}

Encoded random_point() {
    return library_base_times(random_scalar());
}

TEST_F(Ed25519Group, DecodesExactlyTheCanonicalEncodingsTheLibraryDecodes) {
    std::vector<Encoded> inputs = small_order_encodings();
    for (int i = 0; i < 2000; ++i) inputs.push_back(random::random_bytes<32>());
    for (int i = 0; i < 200; ++i) {
        Encoded p = random_point();
        inputs.push_back(p);
        p[31] ^= 0x80;
        inputs.push_back(p);
        // With a point of order 8 added: off the prime-order subgroup.
        inputs.push_back(*library_add(random_point(), small_order_point(3)));
    }
    int decoded = 0;
    for (const Encoded& bytes : inputs) {
        const auto ours = decode_canonical(bytes);
        // Adding the identity decodes and re-encodes canonically.
        const auto library = library_add(bytes, Encoded{1});
        const bool canonical = library && *library == bytes;
        EXPECT_EQ(ours.has_value(), canonical) << hex(bytes);
        if (ours && canonical) {
            EXPECT_EQ(encode(*ours), bytes);
            ++decoded;
        }
    }
    // The points made above and half the random strings' worth of luck.
    EXPECT_GT(decoded, 600);
}

TEST_F(Ed25519Group, AddsAndDoublesAsTheLibraryDoes) {
    std::vector<Encoded> points = small_order_encodings();
    for (int i = 0; i < 20; ++i) points.push_back(random_point());
    points.push_back(*library_add(random_point(), small_order_point(4)));
    for (const Encoded& a : points) {
        const auto pa = decode_canonical(a);
        if (!pa) continue;
        EXPECT_EQ(encode(dbl(*pa)), *library_add(a, a)) << hex(a);
        for (const Encoded& b : points) {
            const auto pb = decode_canonical(b);
            if (!pb) continue;
            EXPECT_EQ(encode(add(*pa, *pb)), *library_add(a, b)) << hex(a) << " + " << hex(b);
        }
    }
}

TEST_F(Ed25519Group, SmallOrderIsTheTorsionAndNothingElse) {
    for (const Encoded& t : small_order_encodings()) {
        if (const auto p = decode_canonical(t)) EXPECT_TRUE(has_small_order(*p)) << hex(t);
    }
    for (int i = 0; i < 20; ++i) {
        const Encoded p = random_point();
        EXPECT_FALSE(has_small_order(*decode_canonical(p)));
        const Encoded mixed = *library_add(p, small_order_point(3));
        EXPECT_FALSE(has_small_order(*decode_canonical(mixed)));
    }
    EXPECT_TRUE(has_small_order(identity_point()));
    EXPECT_EQ(encode(base_point()), library_base_times(ScalarBytes{1}));
}

TEST_F(Ed25519Group, SumsOfMultiplesAgreeWithTheLibrary) {
    ScalarBytes order_less_one = group_order;
    order_less_one[0] -= 1;
    ScalarBytes all_ones;
    all_ones.fill(0xff);
    for (const std::size_t n : {1u, 2u, 7u, 8u, 31u, 100u, 300u, 900u}) {
        std::vector<Point> points;
        std::vector<ScalarBytes> scalars;
        Encoded expected{1};
        for (std::size_t i = 0; i < n; ++i) {
            const Encoded p = i == 0 ? library_base_times(ScalarBytes{1}) : random_point();
            ScalarBytes s = random_scalar();
            if (i % 17 == 3) s = ScalarBytes{};
            if (i % 17 == 5) s = ScalarBytes{1};
            if (i % 17 == 7) s = order_less_one;
            points.push_back(*decode_canonical(p));
            scalars.push_back(s);
            Encoded term;
            if (crypto_scalarmult_ed25519_noclamp(term.data(), s.data(), p.data()) != 0) term = Encoded{1};
            expected = *library_add(expected, term);
        }
        EXPECT_EQ(encode(multi_multiply(points, scalars, 253)), expected) << n << " points";
        // Weights of 128 bits bounded as such, among them 2^128 - 1 and runs of
        // digits at half a window, where the signed digits carry.
        std::vector<ScalarBytes> short_scalars;
        Encoded short_expected{1};
        for (std::size_t i = 0; i < n; ++i) {
            ScalarBytes s{};
            std::copy_n(scalars[i].begin(), 16, s.begin());
            if (i % 5 == 1) std::fill_n(s.begin(), 16, std::uint8_t{0xff});
            if (i % 5 == 2) std::fill_n(s.begin(), 16, std::uint8_t{0x80});
            if (i % 5 == 4) std::fill_n(s.begin(), 16, std::uint8_t{0xaa});
            short_scalars.push_back(s);
            Encoded term;
            if (crypto_scalarmult_ed25519_noclamp(term.data(), s.data(), encode(points[i]).data()) != 0)
                term = Encoded{1};
            short_expected = *library_add(short_expected, term);
        }
        EXPECT_EQ(encode(multi_multiply(points, short_scalars, 128)), short_expected) << n << " points";
        // 2^256 - 1 taken whole by the full width equals it reduced, the
        // points being of prime order.
        std::vector<ScalarBytes> reduced = scalars;
        scalars[0] = all_ones;
        std::array<std::uint8_t, 64> wide{};
        std::copy(all_ones.begin(), all_ones.end(), wide.begin());
        crypto_core_ed25519_scalar_reduce(reduced[0].data(), wide.data());
        const Encoded with_ones = encode(multi_multiply(points, scalars, 256));
        EXPECT_EQ(with_ones, encode(multi_multiply(points, reduced, 253))) << n << " points";
    }
}

TEST_F(Ed25519Group, SumsWithPointsOfSmallOrder) {
    // [k]T for T of order 8 repeats with period 8, which the library's
    // multiplication refuses to show: compare with repeated adding.
    const Encoded t = small_order_point(3);
    const Encoded p = random_point();
    for (std::uint8_t k = 0; k < 20; ++k) {
        Encoded expected{1};
        for (std::uint8_t i = 0; i < k; ++i) expected = *library_add(expected, t);
        const Encoded twice_p = *library_add(p, p);
        expected = *library_add(expected, twice_p);
        const std::vector<Point> points = {*decode_canonical(t), *decode_canonical(p)};
        const std::vector<ScalarBytes> scalars = {ScalarBytes{k}, ScalarBytes{2}};
        EXPECT_EQ(encode(multi_multiply(points, scalars, 8)), expected) << int(k);
    }
}

}  // namespace
}  // namespace velkaron_crypto::ed25519
