#include "crypto/bip39.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/derive.hpp"
#include "crypto/random.hpp"
#include "encoding/error.hpp"
#include "encoding/text_unicode.hpp"

// The word list's bytes, embedded at build time.
extern const unsigned char bip39_english_words[];
extern const std::size_t bip39_english_words_size;

namespace velkaron_crypto::bip39 {

namespace {

using List = std::array<std::string_view, wordlist_size>;
using velkaron_encoding::text::white_space_at;

const List& list() noexcept {
    // Built once; concurrent first callers wait for it.
    static const List words = [] {
        List out{};
        const std::string_view text(reinterpret_cast<const char*>(bip39_english_words),
                                    bip39_english_words_size);
        std::size_t count = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            if (count == wordlist_size) {
                velkaron_encoding::error::broken_invariant("BIP-39 wordlist must have 2048 words");
            }
            out[count++] = text.substr(start, end - start);
            start = end + 1;
        }
        if (count != wordlist_size) {
            velkaron_encoding::error::broken_invariant("BIP-39 wordlist must have 2048 words");
        }
        return out;
    }();
    return words;
}

// The longest word of the list has 8 letters.
constexpr std::size_t longest_word = 8;

std::uint8_t checksum_byte(std::span<const std::uint8_t, entropy_size> entropy) noexcept {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
    const std::uint8_t first = digest[0];
    sodium_memzero(digest.data(), digest.size());
    return first;
}

// 33 bytes of entropy and checksum, plus two zero bytes so that every 11-bit
// group can be read or written through three whole bytes.
using Bits = std::array<std::uint8_t, entropy_size + 1 + 2>;

std::size_t read_index(const Bits& bits, std::size_t i) noexcept {
    const std::size_t position = i * 11;
    const std::size_t at = position / 8;
    const unsigned window = (static_cast<unsigned>(bits[at]) << 16) |
                            (static_cast<unsigned>(bits[at + 1]) << 8) | bits[at + 2];
    return (window >> (13 - position % 8)) & 0x7FFu;
}

void write_index(Bits& bits, std::size_t i, unsigned index) noexcept {
    const std::size_t position = i * 11;
    const std::size_t at = position / 8;
    const unsigned window = (index & 0x7FFu) << (13 - position % 8);
    bits[at] = static_cast<std::uint8_t>(bits[at] | (window >> 16));
    bits[at + 1] = static_cast<std::uint8_t>(bits[at + 1] | (window >> 8));
    bits[at + 2] = static_cast<std::uint8_t>(bits[at + 2] | window);
}

}  // namespace

// --- SecretText ---

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        clear();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        text_ = std::move(other.text_);
        other.clear();
    }
    return *this;
}

void SecretText::clear() noexcept {
    // The whole buffer, not only the used part: a short text lives inside the
    // object and a moved-from one may keep its old bytes.
    sodium_memzero(text_.data(), text_.capacity());
    text_.clear();
}

bool operator==(const SecretText& a, std::string_view b) noexcept {
    if (a.text_.size() != b.size()) return false;
    const auto* left = reinterpret_cast<const std::uint8_t*>(a.text_.data());
    const auto* right = reinterpret_cast<const std::uint8_t*>(b.data());
    return derive::ct_eq({left, b.size()}, {right, b.size()});
}

bool operator==(const SecretText& a, const SecretText& b) noexcept {
    return a == b.view();
}

// --- The word list ---

std::span<const std::string_view, wordlist_size> wordlist() noexcept {
    return list();
}

std::string_view word(std::size_t index) {
    if (index >= wordlist_size) {
        velkaron_encoding::error::broken_invariant("BIP-39 word index below 2048");
    }
    return list()[index];
}

std::optional<std::uint16_t> word_index(std::string_view typed) noexcept {
    // No list word is longer; a longer text cannot match.
    if (typed.empty() || typed.size() > longest_word) return std::nullopt;
    std::array<char, longest_word> lowered{};
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lowered.data(), typed.size());
    const List& words = list();
    const auto found = std::lower_bound(words.begin(), words.end(), key);
    std::optional<std::uint16_t> result;
    if (found != words.end() && *found == key) {
        result = static_cast<std::uint16_t>(found - words.begin());
    }
    sodium_memzero(lowered.data(), lowered.size());
    return result;
}

std::optional<std::string_view> complete_word(std::string_view typed) noexcept {
    if (const auto whole = word_index(typed)) return list()[*whole];
    if (typed.size() < 4 || typed.size() > longest_word) return std::nullopt;
    std::array<char, longest_word> lowered{};
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view prefix(lowered.data(), typed.size());
    std::optional<std::string_view> result;
    std::size_t matches = 0;
    for (const std::string_view candidate : list()) {
        if (candidate.starts_with(prefix)) {
            result = candidate;
            ++matches;
        }
    }
    sodium_memzero(lowered.data(), lowered.size());
    if (matches != 1) return std::nullopt;
    return result;
}

// --- Entropy and words ---

std::array<std::string_view, phrase_words> entropy_to_words(
    std::span<const std::uint8_t, entropy_size> entropy) noexcept {
    Bits bits{};
    std::copy(entropy.begin(), entropy.end(), bits.begin());
    bits[entropy_size] = checksum_byte(entropy);
    const List& words = list();
    std::array<std::string_view, phrase_words> out;
    for (std::size_t i = 0; i < phrase_words; ++i) out[i] = words[read_index(bits, i)];
    sodium_memzero(bits.data(), bits.size());
    return out;
}

std::expected<secret::Secret32, error::Error> words_to_entropy(std::string_view text) {
    std::array<std::string_view, phrase_words> words;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t blank = white_space_at(text.substr(i))) {
            i += blank;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && white_space_at(text.substr(i)) == 0) ++i;
        if (count < phrase_words) words[count] = text.substr(start, i - start);
        ++count;
    }
    if (count != phrase_words) {
        return std::unexpected(error::MnemonicError(
            error::MnemonicError::WordCount{.expected = phrase_words, .found = count}));
    }

    Bits bits{};
    for (std::size_t w = 0; w < phrase_words; ++w) {
        const auto index = word_index(words[w]);
        if (!index) {
            sodium_memzero(bits.data(), bits.size());
            return std::unexpected(
                error::MnemonicError(error::MnemonicError::UnknownWord{.position = w}));
        }
        write_index(bits, w, *index);
    }

    secret::Secret32 entropy(
        std::span<const std::uint8_t, entropy_size>(bits.data(), entropy_size));
    const bool matches = checksum_byte(entropy.bytes()) == bits[entropy_size];
    sodium_memzero(bits.data(), bits.size());
    if (!matches) return std::unexpected(error::MnemonicError(error::MnemonicError::Checksum{}));
    return entropy;
}

// --- RecoveryPhrase ---

RecoveryPhrase RecoveryPhrase::generate() {
    return RecoveryPhrase(random::random_secret<32>());
}

RecoveryPhrase RecoveryPhrase::from_entropy(
    std::span<const std::uint8_t, entropy_size> entropy) noexcept {
    return RecoveryPhrase(secret::Secret32(entropy));
}

std::expected<RecoveryPhrase, error::Error> RecoveryPhrase::parse(std::string_view text) {
    auto entropy = words_to_entropy(text);
    if (!entropy) return std::unexpected(std::move(entropy.error()));
    return RecoveryPhrase(std::move(*entropy));
}

SecretText RecoveryPhrase::to_words() const {
    const auto words = entropy_to_words(entropy_.bytes());
    // Reserved up front so the text never reallocates and leaves copies behind.
    std::string text;
    text.reserve(phrase_words * (longest_word + 1));
    for (std::size_t i = 0; i < phrase_words; ++i) {
        if (i != 0) text.push_back(' ');
        text.append(words[i]);
    }
    return SecretText(std::move(text));
}

secret::Secret32 RecoveryPhrase::root_seed() const noexcept {
    return derive::derive(derive::DeriveContext::RootKey, entropy_.bytes());
}

secret::Secret32 RecoveryPhrase::recovery_seed() const noexcept {
    return derive::derive(derive::DeriveContext::RecoveryKey, entropy_.bytes());
}

sign::SigningKey RecoveryPhrase::root_signing_key() const {
    const secret::Secret32 seed = root_seed();
    return sign::SigningKey::from_seed(seed.bytes());
}

hybrid::HybridKeyPair RecoveryPhrase::recovery_key_pair() const {
    const secret::Secret32 seed = recovery_seed();
    return hybrid::HybridKeyPair::from_seed(seed.bytes());
}

}  // namespace velkaron_crypto::bip39
