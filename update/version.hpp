#pragma once
// Release versions: MAJOR.MINOR.PATCH with optional pre-release identifiers,
// ordered by the semantic-versioning rules; build metadata is dropped.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/error.hpp"

namespace velkaron_update::version {

struct Version {
    // A numeric identifier or an alphanumeric one.
    using Identifier = std::variant<std::uint64_t, std::string>;

    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<Identifier> pre;

    // No trimming; anything after "+" is ignored. Fails with
    // "not a semantic version: " and the whole text in double quotes.
    static error::Result<Version> parse(std::string_view text);

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

}  // namespace velkaron_update::version
