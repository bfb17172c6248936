// The random source and the wiping holder that takes its secrets.

#include "crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "crypto/derive.hpp"
#include "crypto/secret.hpp"

namespace velkaron_crypto::random {
namespace {

TEST(Random, FillsEveryLength) {
    // An empty buffer draws nothing and is fine with a null pointer.
    fill_random(std::span<std::uint8_t>());
    // A buffer above 32 MiB needs more than one read from the source.
    for (const std::size_t length : {1u, 31u, 32u, 257u, 33u * 1024 * 1024}) {
        std::vector<std::uint8_t> a(length, 0);
        std::vector<std::uint8_t> b(length, 0);
        fill_random(a);
        fill_random(b);
        if (length >= 31) {
            EXPECT_NE(a, b) << length;
        }
    }
}

TEST(Random, DrawsAreFresh) {
    std::set<std::array<std::uint8_t, 16>> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(random_bytes<16>());
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_NE(random_bytes<8>(), random_bytes<8>());
    EXPECT_NE(random_bytes<96>(), random_bytes<96>());
    const auto a = random_secret<32>();
    const auto b = random_secret<32>();
    EXPECT_NE(a, b);
}

TEST(Secret, WipesAndHidesItsBytes) {
    auto drawn = random_bytes<32>();
    const auto original = drawn;
    const secret::Secret32 held(std::move(drawn));
    // Taking a temporary array wipes the array.
    EXPECT_EQ(drawn, (std::array<std::uint8_t, 32>{}));
    EXPECT_TRUE(std::equal(original.begin(), original.end(), held.bytes().begin()));

    secret::Secret32 copy = held;
    EXPECT_EQ(copy, held);
    copy[0] ^= 1;
    EXPECT_NE(copy, held);
    copy.clear();
    EXPECT_EQ(copy, secret::Secret32());

    std::ostringstream out;
    out << held;
    EXPECT_EQ(out.str(), "Secret(..)");
    EXPECT_EQ(held.debug(), "Secret(..)");

    const auto halves = secret::Secret64(random_bytes<64>());
    const auto low = halves.slice<0, 32>();
    const auto high = halves.slice<32, 32>();
    EXPECT_TRUE(std::equal(low.bytes().begin(), low.bytes().end(), halves.bytes().begin()));
    EXPECT_TRUE(std::equal(high.bytes().begin(), high.bytes().end(), halves.bytes().begin() + 32));
    // A holder passes as borrowed bytes.
    EXPECT_TRUE(derive::ct_eq(low, halves.bytes().first<32>()));
}

TEST(Secret, DestructorOverwritesTheStorage) {
    alignas(secret::Secret32) unsigned char storage[sizeof(secret::Secret32)];
    auto* held = new (storage) secret::Secret32(random_bytes<32>());
    EXPECT_NE(*held, secret::Secret32());
    held->~Secret();
    EXPECT_EQ(std::count(std::begin(storage), std::end(storage), 0), 32);
}

TEST(SecretBuffer, CopiesMovesAndClears) {
    const auto drawn = random_bytes<21>();
    const secret::SecretBuffer held{std::span<const std::uint8_t>(drawn)};
    EXPECT_EQ(held.size(), 21u);
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), held.bytes().begin(), held.bytes().end()));

    secret::SecretBuffer copy = held;
    EXPECT_EQ(copy, held);
    secret::SecretBuffer moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved, held);
    // Equal lengths compare by content; different lengths are unequal.
    EXPECT_NE(moved, secret::SecretBuffer(held.bytes().first(20)));
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_NE(moved, held);

    std::ostringstream out;
    out << held;
    EXPECT_EQ(out.str(), "SecretBuffer(..)");
    EXPECT_EQ(held.debug(), "SecretBuffer(..)");
}

}  // namespace
}  // namespace velkaron_crypto::random
