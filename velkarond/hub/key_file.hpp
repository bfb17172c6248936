#pragma once
// The text of device.key: {"signing":"<64 hex digits>","link":"<192 hex digits>"}.
// Read by a parser of its own so that the secret text only ever sits in
// buffers that are wiped.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/secret.hpp"
#include "velkarond/hub/wiped.hpp"

namespace velkarond::keys {

// The exact length of the file as written.
inline constexpr std::size_t key_file_size = 280;

struct KeyFile {
    Wiped signing;  // the two texts as given (hex digits when well-formed)
    Wiped link;
};

// One JSON object, white space around it allowed, holding the string fields
// `signing` and `link` in either order; other fields of any JSON type are
// ignored. Refused: not UTF-8, not JSON, not an object, a field missing,
// not a string or given twice, anything after the object. The error is the
// reader's message with its line and column.
std::expected<KeyFile, std::string> parse_key_file(std::span<const std::uint8_t> text);

// The compact text: the seed and the hybrid secret bytes as lower-case hex.
velkaron_crypto::secret::Secret<key_file_size> key_file_text(
    std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 96> link);

// Hex digits of either case into bytes; the error says what is wrong.
std::expected<Wiped, std::string> decode_hex(std::string_view digits);

}  // namespace velkarond::keys
