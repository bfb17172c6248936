#pragma once
// The host key as the recovery sheet prints it: the 32 key bytes and the
// first 3 bytes of their BLAKE3 hash in lower-case Crockford base32, in
// groups of four joined by '-'; and its reader, forgiving of case,
// spaces, missing dashes and the letters O, I and L.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkarond::host {

std::string sheet_key(const std::array<std::uint8_t, 32>& key);
std::optional<std::array<std::uint8_t, 32>> read_sheet_key(std::string_view text);

}  // namespace velkarond::host
