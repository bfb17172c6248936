#pragma once
// What this system puts into multicast DNS and probes so that only the
// owner's devices and trusted contacts recognise a device: keys, TXT tags,
// the pairing TXT string, the 28-byte probe and the 12-byte answer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"

namespace velkaron_contact::discovery {

using Key = velkaron_crypto::secret::Secret32;
using KeyView = std::span<const std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 8>;
using Probe = std::array<std::uint8_t, 28>;
using ProbeAnswer = std::array<std::uint8_t, 12>;

inline constexpr std::string_view device_service = "_velkaron._udp";
inline constexpr std::string_view pairing_service = "_velkaron-pair._udp";
inline constexpr std::string_view device_prefix = "t=";
inline constexpr std::string_view presence_prefix = "c=";
inline constexpr std::uint8_t probe_kind = 6;
inline constexpr std::uint8_t answer_kind = 7;

Key discovery_key(KeyView secret) noexcept;
Key presence_key(KeyView secret) noexcept;

// The first 8 bytes of keyed_hash(key, input).
std::array<std::uint8_t, 8> tag8(KeyView key, std::span<const std::uint8_t> input) noexcept;

// prefix, 16 hexadecimal digits of the nonce, 16 of the tag.
std::string tag_txt(std::string_view prefix, KeyView key, const Nonce& nonce);
inline std::string device_txt(KeyView key, const Nonce& nonce) {
    return tag_txt(device_prefix, key, nonce);
}
bool check_tag_txt(std::string_view prefix, KeyView key, std::string_view text) noexcept;
inline bool check_device_txt(KeyView key, std::string_view text) noexcept {
    return check_tag_txt(device_prefix, key, text);
}
// "c=" and the channel in decimal.
std::string pairing_txt(std::uint16_t channel);
// 8 random bytes as 16 lower-case hexadecimal digits.
std::string random_label();

Probe probe(KeyView own, std::optional<KeyView> contact, std::uint64_t nonce) noexcept;
std::optional<Probe> read_probe(std::span<const std::uint8_t> bytes) noexcept;
std::uint64_t probe_nonce(const Probe& p) noexcept;
bool probe_from_own(const Probe& p, KeyView key) noexcept;
bool probe_from_contact(const Probe& p, KeyView key) noexcept;
ProbeAnswer probe_answer(KeyView key, const Probe& p) noexcept;
bool answers(std::span<const std::uint8_t> answer, const Probe& sent, KeyView key) noexcept;

}  // namespace velkaron_contact::discovery
