/*
 * Turns the mode's text into a Mode and back, so that what mode_name writes reads back through
 * parse_mode as the same mode.
 */
#include "velkarond/bluetooth/mode.hpp"

namespace velkarond::bluetooth {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    // For " open\n" first is 1 and last is 4, which keeps four characters from index 1.
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
    const auto t = trimmed(text);
    if (t == "off") return Mode::Off;
    if (t == "open") return Mode::Open;
    if (t == "always") return Mode::Always;
    return std::nullopt;
}

// Letter case counts, so "Always" is no match and gives Off.
Mode mode_of(std::string_view setting) { return parse_mode(setting).value_or(Mode::Off); }

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::Open: return "open";
        case Mode::Always: return "always";
        case Mode::Off: break;
    }
    return "off";
}

}  // namespace velkarond::bluetooth
