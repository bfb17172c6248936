// Signatures checked together answer as each checked alone, whatever lies
// among them: plain, changed, of small or mixed order, not canonical.

#include "crypto/sign_together.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "crypto/tests/forged_signatures.hpp"
#include "crypto/tests/hex.hpp"

namespace velkaron_crypto::sign {
namespace {

using namespace forged;
using testing::as_bytes;

class ChecksTogetherTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

struct Check {
    Point key;
    std::vector<std::uint8_t> message;
    Signature signature;
};

bool alone(const Check& c) {
    return verify(c.key, c.message, c.signature).has_value();
}

Check honest(const SigningKey& key, int i) {
    const std::string text = "entry " + std::to_string(i);
    std::vector<std::uint8_t> message(text.begin(), text.end());
    return Check{key.public_key(), message, key.sign(message)};
}

struct OddCase {
    const char* name;
    Check check;
    bool accepted;
};

std::vector<OddCase> odd_cases() {
    const auto seed = random::random_bytes<32>();
    const auto key = SigningKey::from_seed(seed);
    const Point a = key.public_key();
    const auto text = as_bytes("velkaron sig 1 and an id");
    const std::vector<std::uint8_t> message(text.begin(), text.end());
    std::vector<std::uint8_t> changed = message;
    changed.back() ^= 1;

    const Scalar r_log = random_scalar();
    Point r_b;
    crypto_scalarmult_ed25519_base_noclamp(r_b.data(), r_log.data());
    const Point order_8 = unhex_array<32>(small_order_y[3]);
    const Point mixed_r = add(r_b, order_8);
    const Point mixed_a = add(a, unhex_array<32>(small_order_y[4]));
    // y = p + 1: the identity, not canonically encoded.
    const Point long_identity = unhex_array<32>(small_order_y[6]);

    Signature s_at_order = key.sign(message);
    std::copy(group_order.begin(), group_order.end(), s_at_order.begin() + 32);
    Signature s_changed = key.sign(message);
    s_changed[32] ^= 1;
    Signature r_off_curve = key.sign(message);
    // y = 2 is on no point of the curve.
    std::fill(r_off_curve.begin(), r_off_curve.begin() + 32, 0);
    r_off_curve[0] = 2;
    Point small_key{1};
    Signature for_small_key{};
    for_small_key[0] = 1;

    return {
        {"plain", {a, message, key.sign(message)}, true},
        {"message changed", {a, changed, key.sign(message)}, false},
        {"another key's", {SigningKey::generate().public_key(), message, key.sign(message)}, false},
        {"s changed", {a, message, s_changed}, false},
        {"s at the order", {a, message, s_at_order}, false},
        {"R off the curve", {a, message, r_off_curve}, false},
        {"key of small order", {small_key, message, for_small_key}, false},
        {"R of small order", {a, message, forge(seed, a, Point{1}, Scalar{}, message)}, true},
        {"R of order 8", {a, message, forge(seed, a, order_8, Scalar{}, message)}, true},
        {"R of mixed order", {a, message, forge(seed, a, mixed_r, r_log, message)}, true},
        {"R of mixed order, message changed", {a, changed, forge(seed, a, mixed_r, r_log, message)}, false},
        {"key of mixed order", {mixed_a, message, forge(seed, mixed_a, r_b, r_log, message)}, true},
        {"key of mixed order, message changed", {mixed_a, changed, forge(seed, mixed_a, r_b, r_log, message)},
         false},
        {"R not canonical", {a, message, forge(seed, a, long_identity, Scalar{}, message)}, true},
        {"R not canonical, message changed", {a, changed, forge(seed, a, long_identity, Scalar{}, message)},
         false},
    };
}

// What a caller makes of checks together: every answer passing and the sum too.
bool together(const std::vector<Check>& checks, std::size_t* kept = nullptr) {
    ChecksTogether scope;
    bool answers = true;
    for (const Check& c : checks) answers &= alone(c);
    if (kept) *kept = scope.kept();
    return scope.all_pass() && answers;
}

TEST_F(ChecksTogetherTest, AnswersAsEachCheckAlone) {
    const auto first = SigningKey::generate();
    const auto second = SigningKey::generate();
    for (const OddCase& odd : odd_cases()) {
        SCOPED_TRACE(odd.name);
        ASSERT_EQ(alone(odd.check), odd.accepted);
        EXPECT_EQ(together({odd.check}), odd.accepted);
        // Among honest checks by two keys, first, in the middle and last.
        for (const std::size_t at : {0u, 20u, 40u}) {
            std::vector<Check> checks;
            for (int i = 0; i < 40; ++i) checks.push_back(honest(i % 3 ? first : second, i));
            checks.insert(checks.begin() + static_cast<std::ptrdiff_t>(at), odd.check);
            std::size_t kept = 0;
            EXPECT_EQ(together(checks, &kept), odd.accepted) << at;
            EXPECT_GE(kept, 40u);
        }
    }
}

TEST_F(ChecksTogetherTest, ManyHonestPassAndOneFalseAmongThemFails) {
    std::vector<SigningKey> keys;
    for (int i = 0; i < 5; ++i) keys.push_back(SigningKey::generate());
    std::vector<Check> checks;
    for (int i = 0; i < 700; ++i) checks.push_back(honest(keys[i % 5], i));
    std::size_t kept = 0;
    EXPECT_TRUE(together(checks, &kept));
    EXPECT_EQ(kept, 700u);
    checks[333].message.push_back('!');
    EXPECT_FALSE(together(checks));
    EXPECT_TRUE(together({}));
}

TEST_F(ChecksTogetherTest, PutsOffOnlyOnItsOwnThreadAndWhileOpen) {
    const auto key = SigningKey::generate();
    Check bad = honest(key, 1);
    bad.message.push_back('!');
    {
        ChecksTogether outer;
        // Another thread checks alone.
        bool other = true;
        std::thread([&] { other = alone(bad); }).join();
        EXPECT_FALSE(other);
        EXPECT_EQ(ChecksTogether::open_here(), &outer);
        {
            ChecksTogether inner;
            EXPECT_TRUE(alone(honest(key, 2)));
            EXPECT_EQ(inner.kept(), 1u);
            EXPECT_TRUE(inner.all_pass());
            // Once its sum is taken the outer one keeps again.
            EXPECT_EQ(ChecksTogether::open_here(), &outer);
            EXPECT_TRUE(alone(bad));
        }
        EXPECT_EQ(outer.kept(), 1u);
        EXPECT_FALSE(outer.all_pass());
        EXPECT_EQ(ChecksTogether::open_here(), nullptr);
        EXPECT_FALSE(alone(bad));
    }
    // Closed without a sum: nothing is put off after it.
    { ChecksTogether dropped; }
    EXPECT_EQ(ChecksTogether::open_here(), nullptr);
    EXPECT_FALSE(alone(bad));
}

// Whether code outside the type could keep a check whose byte rules
// nobody checked (s at or above the order, a key of small order).
template <class T>
concept keeps_from_outside = requires(T& t, std::span<const std::uint8_t, 32> b, const ed25519::ScalarBytes& k) {
    t.keep(b, b, b, k);
};

TEST_F(ChecksTogetherTest, OnlyVerifyKeepsChecks) {
    EXPECT_FALSE(keeps_from_outside<ChecksTogether>);
}

TEST_F(ChecksTogetherTest, ADropWhileAnExceptionUnwindsIsNoFault) {
    const auto key = SigningKey::generate();
    EXPECT_THROW(
        {
            ChecksTogether batch;
            EXPECT_TRUE(alone(honest(key, 1)));
            EXPECT_EQ(batch.kept(), 1u);
            throw std::runtime_error("given up");
        },
        std::runtime_error);
    EXPECT_EQ(ChecksTogether::open_here(), nullptr);
}

// A batch that ended out of its turn would put back an outer one already
// summed, which would then answer every later check on the thread as
// passing; one dropped unsummed leaves its passing answers unchecked.
using ChecksTogetherDeathTest = ChecksTogetherTest;

TEST_F(ChecksTogetherDeathTest, OnlyTheInnermostOpenBatchEndsAndEveryKeptCheckIsSummed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto key = SigningKey::generate();
    const Check check = honest(key, 1);
    EXPECT_DEATH(
        {
            ChecksTogether outer;
            ChecksTogether inner;
            (void)outer.all_pass();
        },
        "another opened inside it is open");
    EXPECT_DEATH(
        {
            auto outer = std::make_unique<ChecksTogether>();
            ChecksTogether inner;
            outer.reset();
        },
        "another opened inside it is open");
    EXPECT_DEATH(
        {
            auto batch = std::make_unique<ChecksTogether>();
            std::thread([&] { (void)batch->all_pass(); }).join();
        },
        "or on another thread");
    EXPECT_DEATH(
        {
            ChecksTogether batch;
            (void)alone(check);
        },
        "dropped with checks kept and never summed");
    // Summed in turn, inner first: nothing to stop for.
    {
        ChecksTogether outer;
        ChecksTogether inner;
        EXPECT_TRUE(alone(check));
        EXPECT_TRUE(inner.all_pass());
        EXPECT_TRUE(alone(check));
        EXPECT_TRUE(outer.all_pass());
    }
    EXPECT_EQ(ChecksTogether::open_here(), nullptr);
}

}  // namespace
}  // namespace velkaron_crypto::sign
