// A decoded signed object may hold opened plaintext and key bytes: every
// buffer it frees on drop or on assignment is zero. Seen through the
// program's allocation functions, which look into each block they free.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/signed.hpp"
#include "encoding/value.hpp"

// The replacements below pair malloc with free; the compiler cannot see that through new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Each block carries its size in front, so a free can look at all of it.
constexpr std::size_t header = alignof(std::max_align_t);

// What no freed block may hold while the hook is armed.
std::array<std::uint8_t, 16> marker{};
bool armed = false;
std::size_t freed_with_marker = 0;
std::size_t freed_blocks = 0;

void look_at(const std::uint8_t* block, std::size_t n) {
    ++freed_blocks;
    if (n < marker.size()) return;
    if (std::search(block, block + n, marker.begin(), marker.end()) != block + n) ++freed_with_marker;
}

}  // namespace

void* operator new(std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(n + header));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    return p + header;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* block = static_cast<std::uint8_t*>(p) - header;
    std::size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    if (armed) look_at(static_cast<const std::uint8_t*>(p), n);
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace velkaron_encoding::signed_ {
namespace {

using value::Bytes;
using value::Record;
using value::Value;

// The bytes of a key, the text of a secret and a list holding another key,
// as an opened entry's body may carry them; every one holds the marker.
Bytes secret_bytes(std::size_t n, std::uint8_t salt) {
    Bytes out(n, salt);
    std::copy(marker.begin(), marker.end(), out.begin() + 3);
    return out;
}

Record secret_body() {
    std::string text(40, 'q');
    std::copy(marker.begin(), marker.end(), text.begin() + 5);
    return Record()
        .with(0, std::uint64_t{2})
        .with(1, secret_bytes(32, 0x11))
        .with(2, Value(text))
        .with(3, Value::list({Value(secret_bytes(64, 0x22)), Value(Record().with(1, secret_bytes(48, 0x33)))}));
}

class SignedWiping : public ::testing::Test {
  protected:
    void SetUp() override {
        // Plain ASCII, so that it may stand in a text too.
        const std::string_view mark = "Zq7#secret-9Xw!k";
        std::copy(mark.begin(), mark.end(), marker.begin());
        SignedObject made(secret_body());
        made.add_signature(ObjectSignature{PublicKey{1}, Signature{2}});
        plaintext = made.encode();
        freed_with_marker = 0;
        freed_blocks = 0;
    }
    void TearDown() override { armed = false; }

    Bytes plaintext;
};

TEST_F(SignedWiping, ADroppedDecodedObjectFreesOnlyZeroes) {
    armed = true;
    {
        auto decoded = SignedObject::decode(plaintext);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->signatures().size(), 1u);
        EXPECT_EQ(decoded->body()->size(), 4u);
    }
    armed = false;
    EXPECT_GT(freed_blocks, 0u);
    EXPECT_EQ(freed_with_marker, 0u);
}

TEST_F(SignedWiping, CopiesAndAssignmentsFreeOnlyZeroes) {
    auto decoded = SignedObject::decode(plaintext);
    ASSERT_TRUE(decoded);
    const SignedObject small(Record().with(0, std::uint64_t{1}));
    armed = true;
    {
        SignedObject copy = *decoded;
        SignedObject moved = std::move(copy);
        SignedObject over = small;
        over = moved;
        EXPECT_EQ(over, *decoded);
        // Assigned over, the secret content goes first.
        over = small;
        moved = SignedObject(Record().with(0, std::uint64_t{3}));
        auto again = SignedObject::from_body(decoded->body_bytes());
        ASSERT_TRUE(again);
    }
    *decoded = small;
    armed = false;
    EXPECT_GT(freed_blocks, 0u);
    EXPECT_EQ(freed_with_marker, 0u);
}

// An object keeps its body encoded and hands out decoded copies: each such
// copy, the one decoding hands on with the object and one a new object is
// made from, frees only zeroes too.
TEST_F(SignedWiping, DecodedBodiesFreeOnlyZeroes) {
    auto decoded = SignedObject::decode(plaintext);
    ASSERT_TRUE(decoded);
    armed = true;
    {
        const Body body = decoded->body();
        EXPECT_EQ(body->size(), 4u);
        Body copy = body;
        Body moved = std::move(copy);
        moved = body;
        moved = decoded->body();
        auto read = SignedObject::decode_with_body(plaintext);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->body.record(), body.record());
        EXPECT_EQ(read->object, *decoded);
        const SignedObject made(body.record());
        EXPECT_EQ(made.body_bytes(), decoded->body_bytes());
    }
    armed = false;
    EXPECT_GT(freed_blocks, 0u);
    EXPECT_EQ(freed_with_marker, 0u);
}

}  // namespace
}  // namespace velkaron_encoding::signed_
