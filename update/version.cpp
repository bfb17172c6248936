/*
 * Reads a semantic version into three core numbers and a list of pre-release identifiers, and
 * orders two such versions. Parsing cuts the text from the outside in: build metadata first, then
 * the pre-release part, then the dotted core; the first bad piece refuses the whole text. An
 * identifier made of digits is stored as a number and any other as a string, and the ordering
 * relies on that split.
 */
#include "update/version.hpp"

#include <algorithm>
#include <optional>

namespace velkaron_update::version {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// One or more digits below 2^64; leading zeros allowed.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps. For 18446744073709551615 the last
        // step has d = 5 and the limit 1844674407370955161, which the value just meets; with a
        // last digit of 6 the limit is one lower and the text is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::strong_ordering compare(const Version::Identifier& a, const Version::Identifier& b) {
    const auto* an = std::get_if<std::uint64_t>(&a);
    const auto* bn = std::get_if<std::uint64_t>(&b);
    if (an && bn) return *an <=> *bn;
    // A number sorts below a word whatever their contents, so 1.0.0-99 comes before 1.0.0-a.
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    // Byte by byte, a proper prefix first.
    const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

error::Result<Version> Version::parse(std::string_view text) {
    const auto refused = [&] {
        return std::unexpected(error::Error::msg("not a semantic version: \"" + std::string(text) + "\""));
    };
    // Cut before looking for a dash, since build metadata may hold one: 1.2.3+a-b has no
    // pre-release part.
    std::string_view rest = text.substr(0, text.find('+'));
    std::optional<std::string_view> pre;
    // Only the first dash separates; later ones belong to identifiers, so 1.0.0-a-b has the single
    // identifier a-b.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    Version v;
    std::uint64_t* const core[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return refused();
        const auto value = number(rest.substr(0, dot));
        if (!value) return refused();
        *core[i] = *value;
        rest = last ? std::string_view() : rest.substr(dot + 1);
    }
    if (pre) {
        std::string_view ids = *pre;
        for (;;) {
            const auto dot = ids.find('.');
            const std::string_view id = ids.substr(0, dot);
            // Refuses a bare trailing dash as well as doubled, leading or trailing dots, as in
            // 1.0.0-a..b.
            if (id.empty()) return refused();
            for (const char c : id)
                if (!identifier_char(c)) return refused();
            if (all_digits(id)) {
                const auto value = number(id);
                if (!value) return refused();
                v.pre.emplace_back(*value);
            } else {
                v.pre.emplace_back(std::string(id));
            }
            if (dot == std::string_view::npos) break;
            ids = ids.substr(dot + 1);
        }
    }
    return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release is greater than any of its pre-releases.
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    const std::size_t common = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < common; ++i)
        if (auto c = compare(a.pre[i], b.pre[i]); c != 0) return c;
    // With all shared identifiers equal the longer list wins: 1.0.0-a is less than 1.0.0-a.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace velkaron_update::version
