/*
 * Runs the CPace password exchange against fixed vectors and checks how it fails. Length-prefixed
 * concatenation is tested first, then the generator built on it from password, channel and session
 * data, then whole exchanges. In an exchange each side is started, the shares are read, and finish
 * takes the peer's share and associated data and uses up the state. That is why shares are saved
 * before finishing and why a new state is built for each attempt.
 */
#include "crypto/cpace.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/tests/byte_vectors.hpp"
#include "crypto/tests/hex.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_crypto::cpace {
namespace {

using testing::hex;
using testing::text;
using testing::unhex;
using velkaron_crypto::error::Error;

// Copies as many bytes as the text decodes to, so it must hold at most 64 hex digits. Fewer would
// leave zeros at the end.
std::array<std::uint8_t, 32> scalar(std::string_view h) {
    const auto bytes = unhex(h);
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The published ristretto255 / SHA-512 test vector of the CPace construction.
struct Vector {
    const std::string prs = "Password";
    const std::vector<std::uint8_t> ci = unhex("0b415f696e69746961746f720b425f726573706f6e646572");
    const std::vector<std::uint8_t> sid = unhex("7e4b4791d6a8ef019b936c79fb7f2c57");
    // Fixed scalars take the place of random ones, so shares and keys can be compared with known
    // values.
    const std::array<std::uint8_t, 32> ya =
        scalar("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
    const std::array<std::uint8_t, 32> yb =
        scalar("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
    const std::string ad_a = "ADa";
    const std::string ad_b = "ADb";
    const std::string share_a = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
    const std::string share_b = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
    // 64 bytes of key for the initiator and responder roles. The symmetric key below differs
    // although the shares are the same, because the two modes order the shares differently.
    const std::string isk_ir =
        "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
        "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447";
    const std::string isk_sy =
        "544199d71f62f8d9a1fee55727e24fe4a45844593c2b6013c4fa3969d0e5debb"
        "2244675c0b43397cbb68d342b01fc0f98fc961469a25134de9f0f813c1a57476";

    // Returns a new state on each call, which the tests rely on because finish uses a state up.
    Cpace a(Role role) const {
        return Cpace::start_with_bytes(role, text(prs), ci, sid, text(ad_a), ya);
    }
    Cpace b(Role role) const {
        return Cpace::start_with_bytes(role, text(prs), ci, sid, text(ad_b), yb);
    }
};

TEST(CpaceLvCat, LengthPrefixes) {
    // One empty part still yields its length byte, 00, whereas a list with no parts yields
    // nothing. The two inputs therefore stay distinct.
    EXPECT_EQ(lv_cat({Bytes{}}), std::vector<std::uint8_t>{0});
    EXPECT_TRUE(lv_cat(std::span<const Bytes>{}).empty());
    // Reads as 04 "1234", 01 "5", 00, 03 "678": the prefixes keep the boundaries of the parts
    // visible.
    EXPECT_EQ(hex(lv_cat({text("1234"), text("5"), Bytes{}, text("678")})),
              "04313233340135000336373"
              "8");

    // Lengths are stored seven bits at a time, lowest first, with the top bit set while more
    // follow. 200 is 1 * 128 + 72, giving 72 + 128 = 0xC8 and then 0x01, so the output has 2 + 200
    // bytes.
    const std::vector<std::uint8_t> long_part(200, 0xAA);
    const auto out = lv_cat({long_part});
    ASSERT_EQ(out.size(), 202u);
    EXPECT_EQ(out[0], 0xC8);
    EXPECT_EQ(out[1], 0x01);
    // 16384 is 2 to the power 14, the smallest length that needs three prefix bytes: two empty
    // groups marked 80 and a final 01.
    const std::vector<std::uint8_t> longer(16384, 0);
    const auto longer_out = lv_cat({longer});
    EXPECT_EQ(hex(std::span(longer_out).first(3)), "808001");
}

TEST(CpaceGenerator, MatchesTheKnownAnswer) {
    const Vector v;
    // The byte 64 after the password is the padding's length, 100, and the 200 digits of '0' are
    // those 100 zero bytes. They fill the block: 18 + 1 + 8 + 1 + 100 = 128.
    EXPECT_EQ(hex(detail::generator_string(text(v.prs), v.ci, v.sid)),
              "11435061636552697374726574746f3235350850617373776f726464" + std::string(200, '0') +
                  "180b415f696e69746961746f720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb"
                  "7f2c57");
    EXPECT_EQ(hex(detail::generator(text(v.prs), v.ci, v.sid)),
              "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56");
}

// Padding stretches the label, the password and the padding's own prefix to 128 bytes, the block
// size of SHA-512. At 108 bytes the password leaves no room, since 18 + 1 + 108 + 1 = 128, and for
// longer ones the padding stays at zero instead of going negative.
TEST(CpaceGenerator, PadsThePasswordToOneBlock) {
    const std::string dsi_part = "11435061636552697374726574746f323535";
    struct Case {
        std::size_t prs_size;
        std::string prefix;  // the password's length prefix
        std::size_t zpad;
    };
    const Case cases[] = {{0, "00", 108}, {107, "6b", 1}, {108, "6c", 0}, {200, "c801", 0}};
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> prs(c.prs_size, 0x70);
        const std::string expected = dsi_part + c.prefix + hex(prs) +
                                     hex(lv_cat({std::vector<std::uint8_t>(c.zpad, 0)})) + "00" +
                                     "0101";
        // The expected tail is 00 for the empty channel data and 01 01 for this session id of one
        // byte.
        const std::array<std::uint8_t, 1> sid{0x01};
        EXPECT_EQ(hex(detail::generator_string(prs, Bytes{}, sid)), expected) << c.prs_size;
        if (c.prs_size <= 108) {
            // The prefix is in hex digits, so half its size is its bytes; the 1 is the padding's
            // length byte.
            EXPECT_EQ(18 + c.prefix.size() / 2 + c.prs_size + 1 + c.zpad, 128u);
        }
    }
}

TEST(CpaceExchange, InitiatorAndResponderMatchTheKnownAnswer) {
    const Vector v;
    Cpace a = v.a(Role::Initiator);
    Cpace b = v.b(Role::Responder);
    EXPECT_EQ(hex(a.share()), v.share_a);
    EXPECT_EQ(hex(b.share()), v.share_b);
    // Read before finish, which takes the state as an rvalue.
    const auto share_a = a.share();
    const auto share_b = b.share();

    // Each side passes the other's associated data, not its own.
    const auto key_a = std::move(a).finish(share_b, text(v.ad_b));
    const auto key_b = std::move(b).finish(share_a, text(v.ad_a));
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(hex(key_a->bytes().bytes()), v.isk_ir);
    EXPECT_EQ(*key_a, *key_b);
}

// Without roles neither side is first by agreement, so the key must not depend on who finishes
// first.
TEST(CpaceExchange, SymmetricMatchesTheKnownAnswerInEitherOrder) {
    const Vector v;
    for (const bool a_first : {true, false}) {
        Cpace a = v.a(Role::Symmetric);
        Cpace b = v.b(Role::Symmetric);
        const auto share_a = a.share();
        const auto share_b = b.share();
        std::optional<Isk> key_a, key_b;
        if (a_first) {
            key_a = *std::move(a).finish(share_b, text(v.ad_b));
            key_b = *std::move(b).finish(share_a, text(v.ad_a));
        } else {
            key_b = *std::move(b).finish(share_a, text(v.ad_a));
            key_a = *std::move(a).finish(share_b, text(v.ad_b));
        }
        EXPECT_EQ(hex(key_a->bytes().bytes()), v.isk_sy);
        EXPECT_EQ(*key_a, *key_b);
    }
}

struct Pair {
    std::expected<Isk, Error> first;
    std::expected<Isk, Error> second;
};

// Session id and empty data are the same on both sides, so only roles, passwords and the fresh
// scalars can make a difference. Errors are returned rather than checked here, leaving that to the
// caller.
Pair exchange(Role role_a, std::string_view prs_a, Role role_b, std::string_view prs_b) {
    const std::array<std::uint8_t, 32> sid{7};
    Cpace a = Cpace::start(role_a, text(prs_a), Bytes{}, sid, Bytes{});
    Cpace b = Cpace::start(role_b, text(prs_b), Bytes{}, sid, Bytes{});
    const auto share_a = a.share();
    const auto share_b = b.share();
    return {std::move(a).finish(share_b, Bytes{}), std::move(b).finish(share_a, Bytes{})};
}

// Roles must be complementary, or symmetric on both sides. Two initiators with the same password
// end up with different keys, because each takes its own share as the first one.
TEST(CpaceExchange, KeysAgreeOnlyForTheSamePasswordAndOppositeRoles) {
    struct Case {
        Role a;
        std::string_view prs_a;
        Role b;
        std::string_view prs_b;
        bool agree;
    };
    const Case cases[] = {
        {Role::Initiator, "1234-5678", Role::Responder, "1234-5678", true},
        {Role::Responder, "1234-5678", Role::Initiator, "1234-5678", true},
        {Role::Symmetric, "1234-5678", Role::Symmetric, "1234-5678", true},
        {Role::Initiator, "1234-5678", Role::Responder, "1234-5679", false},
        {Role::Symmetric, "1234-5678", Role::Symmetric, "1234-5679", false},
        {Role::Initiator, "1234-5678", Role::Initiator, "1234-5678", false},
        {Role::Responder, "1234-5678", Role::Responder, "1234-5678", false},
        {Role::Initiator, "1234-5678", Role::Symmetric, "1234-5678", false},
    };
    for (const Case& c : cases) {
        const Pair keys = exchange(c.a, c.prs_a, c.b, c.prs_b);
        // A wrong password is never an abort: the keys simply differ.
        ASSERT_TRUE(keys.first && keys.second);
        EXPECT_EQ(*keys.first == *keys.second, c.agree) << c.a << "/" << c.b << " " << c.prs_b;
    }
}

// Password, roles and session id are repeated, so only new random scalars can separate the two
// keys.
TEST(CpaceExchange, FreshScalarsGiveFreshSharesAndKeys) {
    const Pair one = exchange(Role::Initiator, "pw", Role::Responder, "pw");
    const Pair two = exchange(Role::Initiator, "pw", Role::Responder, "pw");
    ASSERT_TRUE(one.first && two.first);
    EXPECT_FALSE(*one.first == *two.first);
}

TEST(CpaceFinish, AbortsOnBadPeerShares) {
    const Vector v;
    const auto valid = unhex(v.share_b);
    std::vector<std::uint8_t> longer = valid;
    longer.push_back(0);
    std::vector<std::uint8_t> negative(32, 0);
    negative[0] = 0x01;  // an odd field element is not a canonical encoding
    // The first three entries have 0, 31 and 33 bytes and fail by length. The others have the
    // right length and must be refused for their content.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        std::vector<std::uint8_t>(valid.begin(), valid.end() - 1),
        longer,
        std::vector<std::uint8_t>(32, 0),     // the identity
        std::vector<std::uint8_t>(32, 0xFF),  // not a reduced field element
        unhex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"),
        negative,
        unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p itself
    };
    for (const auto& share : bad) {
        // The role must not matter for the refusal, and each attempt gets its own state, so an
        // earlier finish cannot be the cause.
        for (const Role role : {Role::Initiator, Role::Responder, Role::Symmetric}) {
            const auto result = v.a(role).finish(share, text(v.ad_b));
            ASSERT_FALSE(result) << hex(share);
            EXPECT_TRUE(result.error().is<Error::CpaceAbort>());
            // One message covers every bad share, so the error does not tell which check refused
            // it.
            EXPECT_EQ(result.error().message(), "CPace aborted: invalid peer share");
        }
    }
    // The counter-check: the same inputs with a good share do finish, so the refusals above come
    // from the shares.
    EXPECT_TRUE(v.a(Role::Initiator).finish(valid, text(v.ad_b)));
}

TEST(CpaceFinish, AFinishedStateCannotBeUsedAgain) {
    const Vector v;
    Cpace a = v.a(Role::Initiator);
    const auto share_b = unhex(v.share_b);
    // This finish must succeed, so that with equal arguments the failure below can come only from
    // the used state.
    ASSERT_TRUE(std::move(a).finish(share_b, text(v.ad_b)));
    // The moved-out state holds no scalar any more: a second finish aborts.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_FALSE(std::move(a).finish(share_b, text(v.ad_b)));
}

TEST(CpaceIsk, Key32AndDebugFormsShowNoKey) {
    const Vector v;
    Cpace a = v.a(Role::Initiator);
    std::ostringstream state_text;
    state_text << a << ' ' << Role::Responder << ' ' << Role::Symmetric;
    EXPECT_EQ(state_text.str(), "Cpace { role: Initiator, .. } Responder Symmetric");

    const auto key = std::move(a).finish(unhex(v.share_b), text(v.ad_b));
    ASSERT_TRUE(key);
    // The short key is the first half of the 64-byte key: 64 of its 128 hex digits.
    EXPECT_EQ(hex(key->key32().bytes()), v.isk_ir.substr(0, 64));
    std::ostringstream key_text;
    key_text << *key;
    EXPECT_EQ(key_text.str(), "Isk(..)");
    EXPECT_EQ(key->debug(), "Isk(..)");
}

}  // namespace
}  // namespace velkaron_crypto::cpace
