/*
 * Reads test settings strictly, so a malformed value counts the same as an unset one.
 */
#include "velkarond/net/serve_env.hpp"

#include <charconv>

namespace velkarond::net {

std::optional<std::uint64_t> test_number(std::string_view text) {
    // from_chars takes no plus sign, so one is dropped here; "++7" still fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops at the x and is refused whole.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> test_setting(const Env& env, const std::string& name) {
    const auto text = env.text(name);
    if (!text) return std::nullopt;
    return test_number(*text);
}

}  // namespace velkarond::net
