/*
 * Checks the recovery phrase code from the word list up to the keys derived from a phrase. The
 * tests first pin the list and its lookups, then turn 32 bytes of entropy into 24 words and back,
 * against fixed vectors and fresh random phrases. Refusals are tested in the order the parser
 * decides them: word count, then unknown words, then the checksum. The remaining tests fix the
 * derived seeds and keys and check that printing or moving the secret holders leaves no words
 * behind.
 */
#include "crypto/bip39.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/tests/hex.hpp"

// The digest test hashes the list as raw bytes, which wordlist() does not give, so the two symbols
// are declared here at global scope.
extern const unsigned char bip39_english_words[];
extern const std::size_t bip39_english_words_size;

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_crypto::bip39 {
namespace {

using testing::hex;
using velkaron_crypto::error::Error;
using velkaron_crypto::error::MnemonicError;

// Needs 64 hex digits: with fewer, substr or stoi throws once the digits run out, and digits past
// the 64th are ignored. The parameter shadows testing::hex inside this function.
std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        // stoi takes a std::string, hence the copy of each pair. For i = 0 and text starting "9f",
        // the pair is "9f" and the byte is 159.
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

// Puts exactly one blank between words, the same form to_words() is expected to return.
std::string join(const std::array<std::string_view, phrase_words>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// The count leaves out the closing word: repeat("abandon", 23, "art") has 24 words, and so has
// repeat("abandon", 24). The blank before the closing word is unconditional, so times must be at
// least 1 for a text without a leading blank.
std::string repeat(std::string_view word, std::size_t times, std::string_view last = {}) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        if (i) out += ' ';
        out += word;
    }
    if (!last.empty()) {
        out += ' ';
        out += last;
    }
    return out;
}

// The phrase for 32 zero bytes. 24 words of 11 bits hold 264 bits: 256 of entropy and 8 of
// checksum. The last word carries the checksum, which is why it differs from the other 23.
const std::string zero_phrase = repeat("abandon", 23, "art");

// EXPECT is used because the ASSERT macros need a function returning void.
MnemonicError mnemonic(const Error& error) {
    const auto* m = error.get_if<Error::Mnemonic>();
    EXPECT_NE(m, nullptr) << error.debug();
    // With another kind of error the test has already failed above; the stand-by value only avoids
    // reading through null. A caller that expects Checksum therefore still fails.
    return m ? m->error : MnemonicError(MnemonicError::Checksum{});
}

TEST(Bip39Wordlist, IsTheStandardList) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    // Pins every byte, separators and order included. A word's position is its 11-bit value, so
    // one moved word would change what existing phrases decode to.
    crypto_hash_sha256(digest.data(), bip39_english_words, bip39_english_words_size);
    EXPECT_EQ(hex(digest), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");

    const auto list = wordlist();
    EXPECT_EQ(list.front(), "abandon");
    EXPECT_EQ(list.back(), "zoo");
    // Eleven bits reach from 0 to 2047, so this is the last valid index.
    EXPECT_EQ(word(2047), "zoo");
    EXPECT_EQ(word_index("abandon"), 0);
    EXPECT_EQ(word_index("zoo"), 2047);
    // Every word finds itself; the list is sorted for the halving search.
    for (std::size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(word_index(list[i]), i) << list[i];
        if (i) {
            // Strictly less, so a duplicate word fails as well as a wrong order.
            ASSERT_LT(list[i - 1], list[i]);
        }
    }
}

// Lookup is exact apart from case: blanks are not trimmed, and a prefix such as "aband" finds
// nothing, unlike in complete_word.
TEST(Bip39Wordlist, WordIndexFoldsOnlyAsciiCase) {
    EXPECT_EQ(word_index("ABANDON"), 0);
    EXPECT_EQ(word_index("Zoo"), 2047);
    EXPECT_EQ(word_index(" abandon"), std::nullopt);
    EXPECT_EQ(word_index("abandon "), std::nullopt);
    EXPECT_EQ(word_index("aband"), std::nullopt);
    EXPECT_EQ(word_index(""), std::nullopt);
    EXPECT_EQ(word_index("abandonabandon"), std::nullopt);
}

// "aba" begins only one listed word and still completes to nothing, while "aban" completes. Three
// letters suffice when they are a word themselves: "act" wins although "action" also starts with
// it.
TEST(Bip39Wordlist, CompleteWord) {
    struct Case {
        std::string_view typed;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {"aban", "abandon"},    {"ABAN", "abandon"}, {"aba", std::nullopt},
        {"xqzv", std::nullopt}, {"Act", "act"},      {"acti", "action"},
        {"", std::nullopt},     {"zoo", "zoo"},      {"abandonx", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(complete_word(c.typed), c.expected) << c.typed;
}

// Each row is checked in both directions. The first 11 bits of 7f7f.. are 01111111011, or 1019,
// which is "legal"; those of 8080.. are 10000000100, or 1028, which is "letter". In the ff row
// each full group of ones is 2047, "zoo", until the checksum enters the last word.
TEST(Bip39Phrase, StandardVectors) {
    struct Case {
        std::string_view entropy;
        std::string words;
    };
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", zero_phrase},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave "
         "sausage worth useful legal winner thank year wave sausage worth title"},
        {"8080808080808080808080808080808080808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd "
         "amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         repeat("zoo", 23, "vote")},
        {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
         "hamster diagram private dutch cause delay private meat slide toddler razor book "
         "happy fancy gospel tennis maple dilemma loan word shrug inflict delay length"},
        {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
         "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich "
         "alcohol speed nation flash devote level hobby quick inner drive ghost inside"},
        {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
         "void come effort suffer camp survey warrior heavy shoot primary clutch crush open "
         "amazing screen patrol group space point ten exist slush involve unfold"},
    };
    for (const Case& c : cases) {
        const auto entropy = from_hex(c.entropy);
        // The free function and the class are compared with the same words, so they cannot drift
        // apart.
        EXPECT_EQ(join(entropy_to_words(entropy)), c.words);
        const RecoveryPhrase phrase = RecoveryPhrase::from_entropy(entropy);
        EXPECT_EQ(phrase.to_words(), c.words);
        const auto back = RecoveryPhrase::parse(c.words);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(hex(back->entropy().bytes()), c.entropy);
    }
}

TEST(Bip39Phrase, GeneratedPhrasesRoundTrip) {
    for (int i = 0; i < 20; ++i) {
        const RecoveryPhrase phrase = RecoveryPhrase::generate();
        const auto back = RecoveryPhrase::parse(phrase.to_words().view());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, phrase);
    }
    // A generator stuck on one value would pass the loop above. Two draws of 32 random bytes will
    // not match by chance in practice.
    EXPECT_FALSE(RecoveryPhrase::generate() == RecoveryPhrase::generate());
}

TEST(Bip39Phrase, AcceptsAnyWhiteSpaceAndCase) {
    std::string upper = zero_phrase;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Starts with blanks and later ends with one, so that outer white space must not count as an
    // empty word.
    std::string mixed = "\n\t  ";
    for (int i = 0; i < 23; ++i)
        mixed += (i % 3 == 0) ? "Abandon \t " : (i % 3 == 1) ? "abandon\r\n" : "aBaNdOn  ";
    mixed += "ART\n";
    // No-break space, ideographic space and line separator count as blanks.
    std::string unicode = repeat("abandon", 11) + "\xC2\xA0" + repeat("abandon", 6) +
                          "\xE3\x80\x80" + repeat("abandon", 6) + "\xE2\x80\xA8" + "art";
    // The unicode text has 11 + 6 + 6 + 1 = 24 words, and at three joints the multi-byte blank is
    // the only separator. A splitter that knew only ASCII blanks would find 21.
    for (const std::string& text : {upper, mixed, unicode}) {
        const auto phrase = RecoveryPhrase::parse(text);
        ASSERT_TRUE(phrase) << text << ": " << phrase.error().message();
        EXPECT_EQ(phrase->entropy(), velkaron_crypto::secret::Secret32{});
    }
}

// The count is settled before any word is looked up, and it covers the whole text: 24 words plus
// "art" are reported as 25, not cut off at the limit.
TEST(Bip39Phrase, RefusesWrongCountFirst) {
    struct Case {
        std::string text;
        std::size_t found;
    };
    const Case cases[] = {
        {repeat("abandon", 22, "art"), 23},
        {repeat("abandon", 24, "art"), 25},
        {"", 0},
        {" \t\n ", 0},
        // Unknown words do not matter while the count is wrong.
        {repeat("notaword", 23), 23},
    };
    for (const Case& c : cases) {
        const auto result = words_to_entropy(c.text);
        ASSERT_FALSE(result);
        const MnemonicError error = mnemonic(result.error());
        EXPECT_EQ(error, MnemonicError(MnemonicError::WordCount{.expected = 24, .found = c.found}));
        EXPECT_EQ(result.error().message(), "expected 24 words, found " + std::to_string(c.found));
    }
}

// The text has 4 + 1 + 2 + 1 + 16 = 24 words, so the count passes. Unknown words stand at
// positions 4 and 7, and the first one is reported.
TEST(Bip39Phrase, ReportsTheFirstUnknownWordBeforeTheChecksum) {
    // The checksum of this text is wrong too; it is never examined.
    const std::string text = repeat("abandon", 4) + " abandonn " + repeat("abandon", 2) + " xyz " +
                             repeat("abandon", 16);
    const auto result = RecoveryPhrase::parse(text);
    ASSERT_FALSE(result);
    // The position in the error counts from 0, while the message counts from 1: position 4 reads
    // as "word 5".
    EXPECT_EQ(mnemonic(result.error()), MnemonicError(MnemonicError::UnknownWord{.position = 4}));
    EXPECT_EQ(result.error().message(), "word 5 is not in the BIP-39 English list");

    const auto third =
        RecoveryPhrase::parse("abandon abandon zebraa " + repeat("abandon", 20, "art"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "word 3 is not in the BIP-39 English list");
}

// All three texts have 24 listed words, so only the checksum can refuse them. The vectors above
// show the endings that would fit: "art" after 23 times "abandon" and "vote" after 23 times "zoo".
TEST(Bip39Phrase, RefusesABadChecksum) {
    for (const std::string& text :
         {repeat("abandon", 24), repeat("abandon", 23, "zoo"), repeat("zoo", 24)}) {
        const auto result = RecoveryPhrase::parse(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(mnemonic(result.error()), MnemonicError(MnemonicError::Checksum{}));
        EXPECT_EQ(result.error().message(),
                  "phrase checksum does not match; check for a mistyped word");
    }
}

// These are fixed answers: if one changes, phrases already written down lead to other keys than
// before.
TEST(Bip39Phrase, DerivedKeysAreFixedByTheEntropy) {
    const RecoveryPhrase zero = RecoveryPhrase::from_entropy(std::array<std::uint8_t, 32>{});
    EXPECT_EQ(hex(zero.root_seed().bytes()),
              "9259475a2eab1b18ac519667a1ecdf63ab4477e048cf97bdee30944171c95de9");
    EXPECT_EQ(hex(zero.recovery_seed().bytes()),
              "97c49575a40729c0235ef7ca21d019e62ea63215d24cb0d1f28a7defb5a8e414");
    EXPECT_EQ(hex(zero.root_signing_key().public_key()),
              "15937c399e945c930086106d2107093e567337771f8367a30a071d2bb903eb24");

    // The pair's 96 secret bytes are derived from the recovery seed.
    const auto pair = zero.recovery_key_pair();
    EXPECT_EQ(hex(pair.secret_bytes().bytes()),
              "e36ec7b547208aedd82c0ba064e7eaae23ae7f0f38a10e578ce759d2c52699c4"
              "2ffdfb011293fd0bb4e6cce923c56aa61511d792f6f8d0dc634ddba4846e154e"
              "6ab802aed61b6e6ebe0925d5570a984d3f99b54d7301dc38bb10f2173e072a20");
    // A second derivation must give the same pair, since nothing random may enter it.
    EXPECT_EQ(zero.recovery_key_pair().public_key(), pair.public_key());

    std::array<std::uint8_t, 32> one{};
    // Flips a single bit of the entropy, in its last byte, so a derivation that ignored the tail
    // would be caught.
    one[31] = 1;
    const RecoveryPhrase other = RecoveryPhrase::from_entropy(one);
    EXPECT_NE(other.root_signing_key().public_key(), zero.root_signing_key().public_key());
    EXPECT_NE(other.recovery_seed(), zero.recovery_seed());
    EXPECT_NE(other.recovery_key_pair().public_key().fingerprint(),
              pair.public_key().fingerprint());
}

// GoogleTest prints values through operator<< when a check fails, so these forms also decide what
// a test log shows.
TEST(Bip39Phrase, DebugFormsHideTheWords) {
    const RecoveryPhrase phrase = RecoveryPhrase::generate();
    std::ostringstream out;
    out << phrase << ' ' << phrase.to_words();
    EXPECT_EQ(out.str(), "RecoveryPhrase(..) SecretText(..)");
    EXPECT_EQ(phrase.debug(), "RecoveryPhrase(..)");
}

TEST(Bip39SecretText, CopiesAndMovesKeepOneLiveText) {
    SecretText text{std::string(zero_phrase)};
    SecretText copy = text;
    EXPECT_EQ(copy, text);
    // A moved-from std::string has an unspecified value; being empty afterwards is a promise of
    // SecretText itself, checked here for construction and below for assignment.
    SecretText moved = std::move(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(moved, zero_phrase);
    copy = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(copy.view(), zero_phrase);
    copy.clear();
    EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace velkaron_crypto::bip39
