// BLAKE3 hashing, keyed hashing and derivation under every context, against
// values computed with b3sum, and the properties callers rely on.

#include "crypto/derive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crypto/tests/hex.hpp"

namespace velkaron_crypto::derive {
namespace {

using testing::as_bytes;
using testing::hex;
using testing::pattern;

// One known answer: the number of pattern bytes to hash and the expected digest in hex. BLAKE3
// works in chunks of 1024 bytes, so the lengths 1023, 1024 and 1025 sit on either side of the
// point where a second chunk, and with it the tree, begins. 8193 is eight chunks and one byte, and
// 102400 is exactly 100 chunks.
struct HashCase {
    std::size_t length;
    const char* digest;
};

// Computed with b3sum over pattern(n).
const HashCase plain_cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// b3sum --keyed with the key 00 01 .. 1f.
const HashCase keyed_cases[] = {
    {0, "73492b19995d71cdb1e9d74decc09809eb732f1b00bc95c27cb15f9dd4d6478f"},
    {1, "d08b45c6b127ee94f3f8527a0b82a5f80be1695a0eaec6022e772c0eb95a7e8b"},
    {1025, "82223147a9b804a0c3f9a921b8d8aee250d1a51bb76be72152e6d5e8f27349b3"},
    {102400, "ab2ecf0478e816065ba6039d8ec583cbce8a2335efe903e2d7313c04ba5330d2"},
};

// b3sum --derive-key <context> -l 96 over pattern(1023), by context number.
const char* const derive_cases[] = {
    "6654401e5a72434b48147a2cef51f23113f8d12837ef2e8ed3251b95717bf425"
    "113326964976d9e8c5c3da70f12471e6f121e2ecd06c083f02a49c510970fd15"
    "df30c232097deeb0c2ca650d5893e38bdfd9bd4c11d5472eddd4a291f09bfd3d",
    "6bca0c28ddc53a02e3ebd2e9dac661606a8babc9ed5c4af8495762efc96734a1"
    "bb4a4064cf1bf555ee353b7474e0b3feae61ca7e8590533ff9e73447ecd8fb5b"
    "efff3fa70bf8cd8bb9fa868f3115faf483c4363f4ea44ad9c4b030699f43611c",
    "b8b0ab2c0d94985ae698abb6174778844b489cfabf46968ab861b9e22ce43eca"
    "7c6f05ce86f74fc022816488a2ab79b370a43b5054961ab9c3bd130054839b05"
    "ceaa5126451a735ca5fc198a154149f1d272509249d63194c4382d52a67f635e",
    "ba355f50e0ee9f3906416b01ff83585a2da65467bcfc142ebd6a324f3c945aca"
    "b8093f5ba034fc641c24b0202c1ce6da2bf6ebef6460e07d0326b4a05330c8c5"
    "309453ed9bbee8296c55ffb5c0d8b6f2baf253fdbc9d4f9caf3a9ba30dbd7303",
    "6c531838ac15818228d0f4ab02581069bdb9bb60ef13c022d826a4c7146dabf3"
    "36aca381efdf1aebd4dc57b9d3d61618a56a48c190165328fabe76395f896a8a"
    "95d81fd3829912068c641a22b168acec830ade12978afbc28a84bd8ea88f42b0",
    "0a23460f60459691c81ea472f0769fe7a535103e270fec0e18bf22e568db728f"
    "b3f4bbc39a081fdbb20abc9e8aad2af3c64f492e4c6f02ff7a4355e6b7fa2334"
    "53bdbdc7ef2e3c80a98751f8ba240b05403ee4b0e1cdc81ef85b5d9920b7a288",
    "f132500bcf72cdddea604bfddc7cce5c512d2cc3f34ad65201721193382bc7bb"
    "7de371d919c84c3e15e7528755b16aff83fd2e2480516bce363fc3b0601de0ea"
    "58616dd6810b29d4dd0e8c7f527aa730b61a798868be808c523cce69c4863b05",
    "a6862beb3c31aa8cf9d03b7cda4a687ef7ef40676926ff196595dae7dc8e3d63"
    "1855caaedf2aa420f9378d29b95407155f60efdedfda61283cf5df0444253c35"
    "9d69c2ffc28e067490b162094ba6173bd59e56cbf8e4e19a187cc72c1b5986c4",
    "6a6edfa103e0597e29398e77c962975ae8ca9b1e73213144d0dbe2b778f1c597"
    "1bda685ff68d9e261a66f70e73b635d5732c7e2d815921aa36c4e1abfcc911bd"
    "770553b11b0b13e52c38bff91ac47d354b32a53e0e79bf9cd9cf4e312e6feee0",
    "afed054adcc0aa2b01e8c73e9735ddd1020f842d3c376fd31977bb305cf5be58"
    "fd7407115fa0ec3fe85999fcecbc9f820ad21ad331c099fddfa0cf7c6c686dd3"
    "2caf68f63ea12e4bcbf9bf8b2c451430261bfd96625fed2567503c71e5b1c94b",
    "b1e92c3e70ff756f5b0efe891b3e37a6c04813ce9a6adda25b74262d450bca90"
    "4ba548ac30f415cfc60c13886768487db153ac4966b5599b99925849d3494382"
    "9e38da8d4e6983c09ecb823b64bbaf94ac1c10c084538bb2280cb40e9fd2cea8",
    "3abe6900506aaa8b17e7834ace8525d67c4b0bd94131ed4968a0f3dc40c9db95"
    "912ef6ae75907cb86b8fd2b54285bac3511e0812aa8c94f2eb2892be9a57e055"
    "bfdf4da7b4bf034888577d1660ea8180ea432809e6c0d848c8c06e1fd81b330e",
    "c14e000f350aeca736437246eca4cf49566e3418b2996c037e75a870f9ba4315"
    "840af06e542259cabb81ebbafe771ecc8c56fd14c38e54e34f19b945ddd25181"
    "3658eece3fe3d0b4d088131672c30a21f0b6fa21a6a7e028ba7b6d59eaa84edb",
    "c78e9a41b4828211bdf6b6cef8f4b99d131bc5bc999b4106193f96ea59c47188"
    "7b256d80f52832065942c5d20dabbfce1d6f1c4058bdfb1357741f5a99d6f50a"
    "5027c9c19b82c2b84d4884915b1a0ace9095ccac394670a71e77c2d0a662617e",
    "9812e9d28b92db5228363199710efaaedcd0a1e035d6e6aef108aa27e3020ec1"
    "5d1f861aed3e439708ba1787fcbbacc643125fd2387ac99155f334b19e702dfc"
    "d8240334331b021191ce81ecdf248c46eacb18a19f07ce6f603145c013dd9198",
    "7120e41cdbf7d3c53e7795c728b309cbb6664dcebe7490dbcb6fcd53aa58738b"
    "189e6b266cca9db84c026d7b1abec0ef371cbc69174ec28a6118ee8d6ecb055f"
    "f4d77464f3e412e0fd4a22f496809015f10ba0c6033a451105deb38f2a231bbf",
    "dbd8a0bfccd2c98ec94b2a6be579b016d4aa0633af77fbca7932fe75aa473927"
    "6bdc0b85b363a57c55c81de9b82d779e2639511bc2bc2f8f3639dd1605bcf368"
    "185ef75c783e8440999446c40d426543f312037ecb7f44b195c66a087a6d5c79",
    "bc3606b9f49764f2693faf7c197b9e2ba8f947b0a2e7a4285ff0f90198df42b9"
    "8487352c90b1391c61add74c5e672dd85619a7c0e056190f1fe334e713ec68b4"
    "03514e02d1be9027812db20e64e9315de14e052bf6d3a873a24787fc703c93c3",
};

// b3sum --derive-key "velkaron 1 seal" -l 96 over the empty input.
const char* const seal_empty_96 =
    "baf69b2305371e205b55e1889546582e6fe0328827d57ee615af870faad3d9d4"
    "35100e499e3ec51bde9d188619f66a7a902f4b613cbdd8046cd25646bd2d2e25"
    "646bc908720e0af4fd4c86ffeed23f5af3fa68c31985922bcd67aad65a0d38c3";

// Byte i holds the value i, so the key runs from 00 to 1f, the one the keyed reference values were
// made with. Changing it invalidates all of keyed_cases.
std::array<std::uint8_t, 32> test_key() {
    std::array<std::uint8_t, 32> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

TEST(Hash, MatchesReferenceValues) {
    for (const auto& c : plain_cases) {
        // Adds the length to any failure message in this round, which tells the rows apart.
        SCOPED_TRACE(c.length);
        EXPECT_EQ(hex(hash(pattern(c.length))), c.digest);
    }
}

// The row of length 0 shows that the key alone already decides the digest: it differs from the
// plain digest of empty input.
TEST(Hash, KeyedMatchesReferenceValues) {
    const auto key = test_key();
    for (const auto& c : keyed_cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(hex(keyed_hash(key, pattern(c.length))), c.digest);
    }
}

// Parts are joined without lengths or separators, so the place of a cut leaves no trace in the
// result. A caller who needs ("ab", "c") and ("a", "bc") to differ has to add its own framing.
TEST(Hash, PartsEqualTheConcatenation) {
    // 3000 bytes span two full chunks and 952 bytes of a third, so some cuts fall in the middle of
    // the tree.
    const auto input = pattern(3000);
    const Bytes whole(input);
    // Split points inside a block, at a chunk boundary and past it.
    for (const std::size_t cut : {0u, 2u, 64u, 1024u, 1025u, 2999u, 3000u}) {
        SCOPED_TRACE(cut);
        // Both parts are views into input, so nothing is copied and input must outlive them. The
        // cuts at 0 and 3000 make one of them empty, which must change nothing.
        const Bytes head = whole.first(cut);
        const Bytes tail = whole.subspan(cut);
        EXPECT_EQ(hash_parts({head, tail}), hash(whole));
        EXPECT_EQ(keyed_hash_parts(test_key(), {head, tail}), keyed_hash(test_key(), whole));
        // 64 bytes rather than 32, so the extended part of the output is compared too.
        std::array<std::uint8_t, 64> split_out{};
        std::array<std::uint8_t, 64> whole_out{};
        derive_into_parts(DeriveContext::Handshake, {head, tail}, split_out);
        derive_into(DeriveContext::Handshake, whole, whole_out);
        EXPECT_EQ(split_out, whole_out);
    }
    // Two bytes then one byte equal the three bytes as one part.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    const Bytes all(abc);
    EXPECT_EQ(hash_parts({all.first(2), all.last(1)}), hash(all));
    EXPECT_EQ(derive_parts(DeriveContext::Seal, {all.first(2), all.last(1)}),
              derive(DeriveContext::Seal, all));
    // The list form takes a span as well as a braced list.
    const std::vector<Bytes> parts = {all.first(1), all.subspan(1)};
    // The cut lies after the first byte here and after the second above, yet both must equal the
    // hash of the whole.
    EXPECT_EQ(hash_parts(std::span<const Bytes>(parts)), hash(all));
}

// However the input is cut up, the streamed digest must equal the one-shot value from the same
// table.
TEST(Hash, StreamingMatchesReferenceValuesInAnyPieces) {
    for (const auto& c : plain_cases) {
        const auto input = pattern(c.length);
        const Bytes whole(input);
        // Pieces of one byte, of a block and of a chunk plus one, and uneven.
        for (const std::size_t piece : {1u, 64u, 1025u, 4000u}) {
            SCOPED_TRACE(::testing::Message() << c.length << " in pieces of " << piece);
            // A new hasher for each piece size, because finish does not reset the state and old
            // input would still count.
            Hasher hasher;
            // The last piece may be short, hence the min below: 1025 bytes in pieces of 64 make 16
            // full pieces and one of a single byte. For length 0 the loop never runs, and finish
            // on an untouched hasher must give the digest of empty input.
            for (std::size_t at = 0; at < whole.size(); at += piece)
                hasher.update(whole.subspan(at, std::min(piece, whole.size() - at)));
            EXPECT_EQ(hex(hasher.finish()), c.digest);
        }
    }
    // finish leaves the state as it was, so feeding may go on.
    const auto ten = pattern(10);
    Hasher hasher;
    // Five bytes, a finish whose result is dropped, then the other five. If finish had closed or
    // altered the state, the result would not equal the hash of all ten.
    hasher.update(Bytes(ten).first(5));
    (void)hasher.finish();
    hasher.update(Bytes(ten).subspan(5));
    EXPECT_EQ(hasher.finish(), hash(ten));
}

// The context string is an input to each derivation, so changing even one character changes all
// keys made under it. The table is in order of context number, which ties each number to its
// string as well.
TEST(Derive, ContextsAreTheFixedStrings) {
    const char* const expected[] = {
        "velkaron 1 seal",       "velkaron 1 root key", "velkaron 1 recovery key",
        "velkaron 1 entry key",  "velkaron 1 epoch id", "velkaron 1 convergence",
        "velkaron 1 reach node", "velkaron 1 mailbox",  "velkaron 1 discovery",
        "velkaron 1 presence",   "velkaron 1 one-time", "velkaron 1 pairing channel",
        "velkaron 1 invite",     "velkaron 1 token",    "velkaron 1 pair",
        "velkaron 1 handshake",  "velkaron 1 rekey",    "velkaron 1 hybrid key",
    };
    // Written out as numbers rather than taken from the table, so an unseen extra character typed
    // into both the code and the table would still be noticed. "velkaron 1 seal", for example, has
    // 8 + 1 + 1 + 1 + 4 = 15 characters.
    const std::size_t lengths[] = {15, 19, 23, 20, 19, 22, 21, 18, 20,
                                   19, 19, 26, 17, 16, 15, 20, 16, 21};
    for (std::uint8_t n = 0; n < derive_context_count; ++n) {
        const auto context = derive_context(n);
        // Must stop the test on failure, since the lines below read through the optional.
        ASSERT_TRUE(context.has_value());
        // Number to context and back again must be the identity, otherwise a stored number could
        // select another context.
        EXPECT_EQ(number(*context), n);
        EXPECT_EQ(context_string(*context), expected[n]);
        EXPECT_EQ(context_string(*context).size(), lengths[n]);
    }
    // Valid numbers run from 0 to 17, so 18 is the first one refused; 255 is the largest value
    // that fits the 8-bit argument.
    EXPECT_FALSE(derive_context(18).has_value());
    EXPECT_FALSE(derive_context(255).has_value());
}

// All contexts get the same input, so any difference between outputs comes from the context alone.
// derive_cases is indexed by context number and must stay in that order.
TEST(Derive, EveryContextMatchesReferenceValues) {
    const auto input = pattern(1023);
    std::set<std::string> seen;
    for (std::uint8_t n = 0; n < derive_context_count; ++n) {
        SCOPED_TRACE(int(n));
        const auto context = *derive_context(n);
        // BLAKE3 produces output in blocks of 64 bytes; 96 bytes reach into the second block and
        // so test the extended output as well.
        std::array<std::uint8_t, 96> out{};
        derive_into(context, input, out);
        EXPECT_EQ(hex(out), derive_cases[n]);
        // The 32-byte form is the prefix of any longer output.
        EXPECT_EQ(hex(derive(context, input).bytes()), std::string(derive_cases[n], 64));
        seen.insert(hex(out));
    }
    // Different contexts give unrelated outputs for the same input.
    EXPECT_EQ(seen.size(), derive_context_count);
}

TEST(Derive, OutputLengths) {
    // Empty input still derives a value fixed by the context alone.
    const std::string expected = seal_empty_96;
    // Lengths just around 32, the default size, and beyond it, up to the whole reference value.
    // Each output must be a prefix of the longer ones.
    for (const std::size_t length : {0u, 1u, 31u, 32u, 33u, 64u, 96u}) {
        SCOPED_TRACE(length);
        // Filled with a value other than zero, so a byte that derive_into failed to write would
        // most likely show up in the comparison.
        std::vector<std::uint8_t> out(length, 0xaa);
        derive_into(DeriveContext::Seal, {}, out);
        // Two hex digits stand for each byte: length 33 compares 66 digits, and length 0 compares
        // two empty strings.
        EXPECT_EQ(hex(out), expected.substr(0, 2 * length));
    }
    EXPECT_EQ(hex(derive(DeriveContext::Seal, {}).bytes()), expected.substr(0, 64));
    // An empty buffer is left alone and the call succeeds.
    std::vector<std::uint8_t> none;
    derive_into(DeriveContext::Seal, as_bytes("x"), none);
    EXPECT_TRUE(none.empty());
}

// Inputs of different length are unequal even when one is the start of the other, and two empty
// inputs are equal. Only the results are checked here; the test says nothing about how long a
// comparison takes.
TEST(CtEq, ComparesByContentAndLength) {
    const std::uint8_t a[] = {1, 2, 3, 4};
    const std::uint8_t b[] = {1, 2, 3, 5};
    const std::uint8_t c[] = {1, 2, 3};
    EXPECT_TRUE(ct_eq({}, {}));
    EXPECT_TRUE(ct_eq(a, a));
    EXPECT_FALSE(ct_eq(a, b));  // differs only in the last byte
    EXPECT_FALSE(ct_eq(a, c));  // a prefix of a different length
    EXPECT_FALSE(ct_eq(c, a));
    // Differs only in the first byte, the counterpart of the last-byte case above. Together they
    // catch a loop that skips either end or keeps only the result of the final byte.
    const std::uint8_t first[] = {0, 2, 3, 4};
    EXPECT_FALSE(ct_eq(a, first));
}

TEST(Derive, ResultIsAWipingHolder) {
    auto key = derive(DeriveContext::Mailbox, as_bytes("epoch"));
    // The copy has its own bytes: it is moved from below, and key must still hold the secret for
    // the comparison after that.
    auto copy = key;
    EXPECT_EQ(copy, key);
    auto moved = std::move(copy);
    // Compared with key and not with copy, which has been emptied by the move.
    EXPECT_EQ(moved, key);
    // A moved-from holder is left with zeros, not the secret.
    EXPECT_EQ(hex(copy.bytes()), std::string(64, '0'));
    // The printed form is the same whatever the holder contains, so it shows neither the secret
    // nor whether it has been wiped.
    EXPECT_EQ(key.debug(), "Secret(..)");
}

}  // namespace
}  // namespace velkaron_crypto::derive
