#pragma once
// Refusals and statuses: `Failed` as a refused request is carried and shown, and the two
// errors of the client, a reply it cannot read and a request it cannot encode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "interface/typed/values.hpp"

namespace velkaron_interface::typed {

inline constexpr std::uint64_t STATUS_OK = 0;
inline constexpr std::uint64_t STATUS_FAILED = 1;
inline constexpr std::uint64_t STATUS_MALFORMED = 2;
inline constexpr std::uint64_t STATUS_UNKNOWN = 3;
inline constexpr std::uint64_t STATUS_TOO_LARGE = 4;
inline constexpr std::uint64_t STATUS_NEEDS_WORDS = 5;
inline constexpr std::uint64_t STATUS_NEEDS_FOR = 6;

// "ok", "failed", "malformed", "unknown request", "too large", "needs words", "needs for";
// none above 6.
std::optional<std::string_view> status_name(std::uint64_t status);

struct Failed {
    std::uint64_t status = STATUS_FAILED;
    std::string message;
    std::optional<std::uint64_t> at;
    std::optional<Bytes> id;

    // The message, or when it is empty the status's name ("failed" above 6).
    std::string text() const;
    bool operator==(const Failed&) const = default;
};

// A reply the client cannot read.
struct Unreadable {
    std::string text;
    // "could not read the service's reply: {text}"
    std::string message() const;
    bool operator==(const Unreadable&) const = default;
};

// A request the client cannot encode: the first problem of its arguments.
struct Unencodable {
    std::string text;
    const std::string& message() const { return text; }
    bool operator==(const Unencodable&) const = default;
};

}  // namespace velkaron_interface::typed
