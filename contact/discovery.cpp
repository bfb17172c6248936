/*
 * Builds and checks the short keyed tags by which devices recognise each other in TXT strings and
 * probes. All of them come from tag8: the maker sends a nonce with its tag, and a checker holding
 * the same key computes the tag again and compares. For probes, read_probe checks the form,
 * probe_from_own and probe_from_contact check the tags, and answers matches a reply from
 * probe_answer to the probe that was sent. No state is kept between calls.
 */
#include "contact/discovery.hpp"

#include "crypto/derive.hpp"
#include "crypto/random.hpp"

namespace velkaron_contact::discovery {

namespace derive = velkaron_crypto::derive;

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (auto b : bytes) {
        out.push_back(hex_digits[b >> 4]);
        out.push_back(hex_digits[b & 15]);
    }
}

// Gives -1 for anything but a hexadecimal digit. Capitals are accepted although append_hex writes
// lower case.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Key discovery_key(KeyView secret) noexcept {
    return derive::derive(derive::DeriveContext::Discovery, secret);
}

Key presence_key(KeyView secret) noexcept {
    return derive::derive(derive::DeriveContext::Presence, secret);
}

std::array<std::uint8_t, 8> tag8(KeyView key, std::span<const std::uint8_t> input) noexcept {
    const auto full = derive::keyed_hash(key, input);
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = full[i];
    return out;
}

std::string tag_txt(std::string_view prefix, KeyView key, const Nonce& nonce) {
    std::string out(prefix);
    out.reserve(prefix.size() + 32);
    append_hex(out, nonce);
    append_hex(out, tag8(key, nonce));
    return out;
}

bool check_tag_txt(std::string_view prefix, KeyView key, std::string_view text) noexcept {
    // The exact length, 34 characters for the prefix "t=", keeps every index below within the
    // text.
    if (!text.starts_with(prefix) || text.size() != prefix.size() + 32) return false;
    text.remove_prefix(prefix.size());
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    // The tag covers the eight decoded nonce bytes, not their digits, so the case of the text does
    // not matter.
    const auto want = tag8(key, std::span<const std::uint8_t>(bytes).first(8));
    return derive::ct_eq(want, std::span<const std::uint8_t>(bytes).subspan(8));
}

std::string pairing_txt(std::uint16_t channel) {
    return std::string(presence_prefix) + std::to_string(channel);
}

std::string random_label() {
    const auto b = velkaron_crypto::random::random_bytes<8>();
    std::string out;
    append_hex(out, b);
    return out;
}

// Layout: kind in byte 0, zeros in 1 to 3, the nonce in 4 to 11, the own tag in 12 to 19, the
// contact tag in 20 to 27. Both tags cover the first 12 bytes, so those must be filled in first.
// Without a contact the last eight bytes stay zero.
Probe probe(KeyView own, std::optional<KeyView> contact, std::uint64_t nonce) noexcept {
    Probe p{};
    p[0] = probe_kind;
    // Lowest byte first, as probe_nonce reads it: nonce 0x0102 puts 2 in p[4] and 1 in p[5].
    for (std::size_t i = 0; i < 8; ++i) p[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    const auto head = std::span<const std::uint8_t>(p).first(12);
    const auto a = tag8(own, head);
    std::copy(a.begin(), a.end(), p.begin() + 12);
    if (contact) {
        const auto b = tag8(*contact, head);
        std::copy(b.begin(), b.end(), p.begin() + 20);
    }
    return p;
}

std::optional<Probe> read_probe(std::span<const std::uint8_t> bytes) noexcept {
    // The size test comes first so that an empty span is never indexed. Only the form is checked
    // here; a probe with wrong tags still passes.
    if (bytes.size() != 28 || bytes[0] != probe_kind || bytes[1] || bytes[2] || bytes[3]) {
        return std::nullopt;
    }
    Probe p{};
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

std::uint64_t probe_nonce(const Probe& p) noexcept {
    std::uint64_t n = 0;
    // Widened before the shift, since shifting an int by up to 56 bits would be undefined.
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{p[4 + i]} << (8 * i);
    return n;
}

bool probe_from_own(const Probe& p, KeyView key) noexcept {
    const auto want = tag8(key, std::span<const std::uint8_t>(p).first(12));
    return derive::ct_eq(want, std::span<const std::uint8_t>(p).subspan(12, 8));
}

bool probe_from_contact(const Probe& p, KeyView key) noexcept {
    const auto slot = std::span<const std::uint8_t>(p).subspan(20, 8);
    bool all_zero = true;
    for (auto b : slot) all_zero = all_zero && b == 0;
    // An all-zero slot is how probe marks a missing contact, so it is turned away before any key
    // is tried.
    if (all_zero) return false;
    const auto want = tag8(key, std::span<const std::uint8_t>(p).first(12));
    return derive::ct_eq(want, slot);
}

ProbeAnswer probe_answer(KeyView key, const Probe& p) noexcept {
    ProbeAnswer a{};
    a[0] = answer_kind;
    // Covers all 28 bytes, both tags included, so an answer fits only the exact probe it was made
    // for.
    const auto t = tag8(key, p);
    std::copy(t.begin(), t.end(), a.begin() + 4);
    return a;
}

bool answers(std::span<const std::uint8_t> answer, const Probe& sent, KeyView key) noexcept {
    if (answer.size() != 12 || answer[0] != answer_kind || answer[1] || answer[2] || answer[3]) {
        return false;
    }
    // sent must be the probe byte for byte as it went out. The size check above leaves exactly
    // eight tag bytes after the header.
    const auto want = tag8(key, sent);
    return derive::ct_eq(want, answer.subspan(4));
}

}  // namespace velkaron_contact::discovery
