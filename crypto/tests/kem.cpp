// ML-KEM-768 against known answers, the accumulated random test, and the
// refusals of malformed keys and ciphertexts.

#include "crypto/kem.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/keccak.hpp"
#include "crypto/kem_pke.hpp"
#include "crypto/kem_poly.hpp"
#include "crypto/tests/byte_vectors.hpp"
#include "crypto/tests/hex.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_crypto::kem {
namespace {

using testing::bytes_of;
using testing::hex;
using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string& hex) {
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes sha256(std::span<const std::uint8_t> b) {
    Bytes out(32);
    SHA256(b.data(), b.size(), out.data());
    return out;
}

std::string data_path(const char* name) {
    return std::string(VELKARON_TEST_DATA) + "/" + name;
}

// "name = hex" lines.
std::map<std::string, Bytes> read_fields(const char* name) {
    std::ifstream in(data_path(name));
    EXPECT_TRUE(in) << name;
    std::map<std::string, Bytes> out;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        out[line.substr(0, eq)] = from_hex(line.substr(eq + 3));
    }
    return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::span<const std::uint8_t, 64> seed64(const Bytes& b) {
    return std::span<const std::uint8_t, 64>(b.data(), 64);
}

struct Expanded {
    Bytes ek = Bytes(pke::ek_bytes);
    Bytes dk = Bytes(pke::dk_bytes);
};

Expanded keygen_expanded(const Bytes& d, const Bytes& z) {
    Expanded out;
    pke::keygen_expanded(std::span<const std::uint8_t, 32>(d.data(), 32),
                         std::span<const std::uint8_t, 32>(z.data(), 32),
                         std::span<std::uint8_t, pke::ek_bytes>(out.ek.data(), pke::ek_bytes),
                         std::span<std::uint8_t, pke::dk_bytes>(out.dk.data(), pke::dk_bytes));
    return out;
}

Bytes decapsulate_expanded(const Bytes& dk, const Bytes& ct) {
    Bytes key(32);
    EXPECT_TRUE(pke::decapsulate_expanded(
        std::span<std::uint8_t, 32>(key.data(), 32),
        std::span<const std::uint8_t, pke::dk_bytes>(dk.data(), pke::dk_bytes),
        std::span<const std::uint8_t, pke::ct_bytes>(ct.data(), pke::ct_bytes)));
    return key;
}

TEST(Kem, KnownAnswers) {
    std::ifstream in(data_path("mlkem768.json"));
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    ASSERT_FALSE(doc["vectors"].empty());
    for (const auto& v : doc["vectors"]) {
        const Bytes d = from_hex(v["d"]), z = from_hex(v["z"]), m = from_hex(v["m"]);
        const Bytes ek = from_hex(v["ek"]), ct = from_hex(v["ct"]), ss = from_hex(v["ss"]);
        SCOPED_TRACE(hex(d));

        const Expanded keys = keygen_expanded(d, z);
        EXPECT_EQ(keys.ek, ek);
        EXPECT_EQ(hex(sha256(keys.ek)), v["ek_sha256"].get<std::string>());
        EXPECT_EQ(hex(sha256(keys.dk)), v["dk_sha256"].get<std::string>());

        const auto sk = KemSecretKey::from_seed(seed64(concat(d, z)));
        EXPECT_EQ(bytes_of(sk.public_key().bytes()), ek);
        EXPECT_EQ(bytes_of(sk.public_key().hash()), bytes_of(keccak::sha3_256(ek)));

        const auto pk = KemPublicKey::from_bytes(ek);
        ASSERT_TRUE(pk.has_value());
        const auto enc =
            pk->encapsulate_with_randomness(std::span<const std::uint8_t, 32>(m.data(), 32));
        EXPECT_EQ(enc.ciphertext, ct);
        EXPECT_EQ(bytes_of(enc.shared_key.bytes()), ss);

        const auto got = sk.decapsulate(ct);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(bytes_of(got->bytes()), ss);
        EXPECT_EQ(decapsulate_expanded(keys.dk, ct), ss);

        Bytes flipped = ct;
        flipped[v["ct_flipped_byte"].get<std::size_t>()] ^= 1;
        const Bytes rejected = from_hex(v["ss_implicit_reject"]);
        EXPECT_EQ(bytes_of(sk.decapsulate(flipped)->bytes()), rejected);
        EXPECT_EQ(decapsulate_expanded(keys.dk, flipped), rejected);
    }
}

// A key whose matrix needs more than three blocks of SHAKE128 output.
TEST(Kem, UnluckyMatrixSample) {
    auto f = read_fields("mlkem768-unluckysample.txt");
    const Expanded keys = keygen_expanded(f["d"], f["z"]);
    EXPECT_EQ(keys.ek, f["ek"]);
    EXPECT_EQ(keys.dk, f["dk"]);
    const auto pk = KemPublicKey::from_bytes(f["ek"]);
    ASSERT_TRUE(pk.has_value());
    const auto enc =
        pk->encapsulate_with_randomness(std::span<const std::uint8_t, 32>(f["m"].data(), 32));
    EXPECT_EQ(enc.ciphertext, f["c"]);
    EXPECT_EQ(bytes_of(enc.shared_key.bytes()), f["K"]);
    const auto sk = KemSecretKey::from_seed(seed64(concat(f["d"], f["z"])));
    EXPECT_EQ(bytes_of(sk.decapsulate(f["c"])->bytes()), f["K"]);
}

// A ciphertext whose re-encryption differs only after a zero byte: a
// comparison that stops at a zero byte accepts it and returns the wrong key.
TEST(Kem, ComparisonCoversTheWholeCiphertext) {
    auto f = read_fields("mlkem768-strcmp.txt");
    EXPECT_EQ(decapsulate_expanded(f["dk"], f["c"]), f["K"]);
}

// An expanded key whose stored H(ek) or secret coefficients are wrong is
// refused rather than used.
TEST(Kem, ExpandedKeyChecks) {
    const Bytes d(32, 1), z(32, 2), m(32, 3);
    const Expanded keys = keygen_expanded(d, z);
    const auto pk = KemPublicKey::from_bytes(keys.ek);
    ASSERT_TRUE(pk.has_value());
    const auto enc =
        pk->encapsulate_with_randomness(std::span<const std::uint8_t, 32>(m.data(), 32));
    EXPECT_EQ(decapsulate_expanded(keys.dk, enc.ciphertext), bytes_of(enc.shared_key.bytes()));

    Bytes bad_hash = keys.dk, bad_secret = keys.dk;
    bad_hash[2400 - 64] ^= 1;
    bad_secret[0] = 0xFF;
    bad_secret[1] |= 0x0F;
    for (const Bytes* dk : {&bad_hash, &bad_secret}) {
        Bytes key(32, 0xAA);
        EXPECT_FALSE(pke::decapsulate_expanded(
            std::span<std::uint8_t, 32>(key.data(), 32),
            std::span<const std::uint8_t, pke::dk_bytes>(dk->data(), pke::dk_bytes),
            std::span<const std::uint8_t, pke::ct_bytes>(enc.ciphertext.data(), pke::ct_bytes)));
        EXPECT_EQ(key, Bytes(32, 0xAA));
    }
}

TEST(Kem, EncapsulationKeysWithACoefficientOfQOrMoreAreRefused) {
    gzFile in = gzopen(data_path("mlkem768-modulus.txt.gz").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<char> line(8192);
    std::size_t count = 0;
    while (gzgets(in, line.data(), static_cast<int>(line.size())) != nullptr) {
        std::string hex(line.data());
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        if (hex.empty()) continue;
        const Bytes ek = from_hex(hex);
        ASSERT_EQ(ek.size(), encapsulation_key_size);
        const auto pk = KemPublicKey::from_bytes(ek);
        ASSERT_FALSE(pk.has_value()) << "line " << count + 1;
        EXPECT_EQ(pk.error().message(), "invalid ML-KEM-768 encapsulation key");
        ++count;
    }
    gzclose(in);
    EXPECT_GT(count, 700u);
}

TEST(Kem, WrongLengthsAreRefused) {
    const auto sk = KemSecretKey::generate();
    const Bytes ek = bytes_of(sk.public_key().bytes());
    for (std::size_t len : {std::size_t{0}, std::size_t{1183}, std::size_t{1185}}) {
        Bytes b = ek;
        b.resize(len);
        const auto pk = KemPublicKey::from_bytes(b);
        ASSERT_FALSE(pk.has_value());
        EXPECT_EQ(pk.error().message(), "invalid ML-KEM-768 encapsulation key length");
    }
    for (std::size_t len : {std::size_t{0}, std::size_t{1087}, std::size_t{1089}}) {
        const auto key = sk.decapsulate(Bytes(len));
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().message(), "invalid ML-KEM-768 ciphertext length");
    }
}

// The largest value that still fits in 12 bits but is not below q, in the
// first and in the last coefficient.
TEST(Kem, ModulusCheckAtTheEdges) {
    const auto sk = KemSecretKey::generate();
    const Bytes ek = bytes_of(sk.public_key().bytes());
    // Coefficient 0 is byte 0 plus the low nibble of byte 1; the last
    // coefficient is the high nibble of byte 1150 plus byte 1151.
    for (int value : {3328, 3329, 4095}) {
        Bytes first = ek, last = ek;
        first[0] = static_cast<std::uint8_t>(value);
        first[1] = static_cast<std::uint8_t>((first[1] & 0xF0) | (value >> 8));
        last[1150] = static_cast<std::uint8_t>((last[1150] & 0x0F) | ((value & 0x0F) << 4));
        last[1151] = static_cast<std::uint8_t>(value >> 4);
        EXPECT_EQ(KemPublicKey::from_bytes(first).has_value(), value < 3329) << value;
        EXPECT_EQ(KemPublicKey::from_bytes(last).has_value(), value < 3329) << value;
    }
    // The seed rho is not checked: any 32 bytes do.
    Bytes rho_changed = ek;
    for (std::size_t i = 1152; i < 1184; ++i) rho_changed[i] = 0xFF;
    EXPECT_TRUE(KemPublicKey::from_bytes(rho_changed).has_value());
}

// Compression is round(2^d x / q) mod 2^d for every x below q.
TEST(Kem, CompressionRoundsExactly) {
    for (unsigned d : {1u, 4u, 10u, 11u}) {
        for (std::uint32_t x = 0; x < 3329; ++x) {
            const std::uint32_t want =
                static_cast<std::uint32_t>(((std::uint64_t{x} << d) * 2 + 3329) / (2 * 3329)) &
                ((1u << d) - 1);
            ASSERT_EQ(poly::compress(x, d), want) << d << " " << x;
        }
    }
}

TEST(Kem, EqualMaskIsAllOrNothing) {
    Bytes a(1088, 0), b(1088, 0);
    EXPECT_EQ(pke::equal_mask(a, b), 0xFF);
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{543}, std::size_t{1087}}) {
        for (std::uint8_t bit : {std::uint8_t{1}, std::uint8_t{0x80}}) {
            Bytes c = b;
            c[at] ^= bit;
            EXPECT_EQ(pke::equal_mask(a, c), 0x00) << at;
        }
    }
}

TEST(Kem, RoundTripCopiesAndDebugForms) {
    const auto sk = KemSecretKey::generate();
    const auto enc = sk.public_key().encapsulate();
    ASSERT_EQ(enc.ciphertext.size(), ciphertext_size);
    const KemSecretKey copy = sk;
    EXPECT_EQ(*copy.decapsulate(enc.ciphertext), enc.shared_key);
    EXPECT_EQ(*sk.decapsulate(enc.ciphertext), enc.shared_key);
    // The same seed gives the same key; a fresh message a fresh ciphertext.
    EXPECT_EQ(KemSecretKey::from_seed(sk.seed().bytes()).public_key(), sk.public_key());
    EXPECT_NE(sk.public_key().encapsulate().ciphertext, enc.ciphertext);

    const std::string pk_hex = hex(sk.public_key().bytes().first(4));
    EXPECT_EQ(sk.public_key().debug(), "KemPublicKey(" + pk_hex + "..)");
    EXPECT_EQ(sk.debug(), "KemSecretKey { public: KemPublicKey(" + pk_hex + "..) }");
    std::ostringstream shown;
    shown << sk << sk.seed() << enc.shared_key;
    for (std::size_t i = 0; i + 4 <= 64; i += 4) {
        EXPECT_EQ(shown.str().find(hex(sk.seed().bytes().subspan(i, 4))), std::string::npos);
    }
}

// 10,000 keys, messages and random ciphertexts drawn from one SHAKE128
// stream; everything produced feeds a second SHAKE128 whose first 32 bytes
// are known.
TEST(Kem, AccumulatedRandomTests) {
    keccak::Shake128 source, sink;
    source.absorb({});
    Bytes d(32), z(32), m(32), bad(ciphertext_size);
    for (int i = 0; i < 10000; ++i) {
        source.squeeze(d);
        source.squeeze(z);
        source.squeeze(m);
        source.squeeze(bad);
        const Expanded keys = keygen_expanded(d, z);
        const auto pk = KemPublicKey::from_bytes(keys.ek);
        ASSERT_TRUE(pk.has_value());
        const auto enc =
            pk->encapsulate_with_randomness(std::span<const std::uint8_t, 32>(m.data(), 32));
        const auto sk = KemSecretKey::from_seed(seed64(concat(d, z)));
        const auto key = sk.decapsulate(enc.ciphertext);
        ASSERT_EQ(*key, enc.shared_key) << i;
        const auto rejected = sk.decapsulate(bad);
        sink.absorb(keys.ek);
        sink.absorb(keys.dk);
        sink.absorb(enc.ciphertext);
        sink.absorb(enc.shared_key.bytes());
        sink.absorb(rejected->bytes());
    }
    Bytes out(32);
    sink.squeeze(out);
    EXPECT_EQ(hex(out), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

}  // namespace
}  // namespace velkaron_crypto::kem
