#pragma once
// The user's Bluetooth mode: off, open (only while a control client holds a
// window) or always.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkarond::bluetooth {

enum class Mode : std::uint8_t { Off = 0, Open = 1, Always = 2 };

// White space trimmed, then exactly "off", "open" or "always".
std::optional<Mode> parse_mode(std::string_view text);
// The setting's text as the service reads it: anything not "open" or
// "always" after trimming counts as off.
Mode mode_of(std::string_view setting);
std::string_view mode_name(Mode mode);

}  // namespace velkarond::bluetooth
