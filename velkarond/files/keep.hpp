#pragma once
// How long old versions of files are kept: a number of days, or forever.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velkarond/hub/error.hpp"

namespace velkarond::cleanup {

class Keep {
  public:
    static Keep days(std::uint64_t n) noexcept { return Keep(n); }
    static Keep forever() noexcept { return Keep(std::nullopt); }

    // "forever", or a decimal number (one "+" allowed before it) that fits
    // in 64 bits, optionally followed by "days", "day" or "d"; any letter
    // case, blanks around. Otherwise the text, quoted, "is not a number of
    // days (like 30) or `forever`".
    static std::expected<Keep, Error> parse(std::string_view text);

    bool is_forever() const noexcept { return !days_; }
    // The number of days; 0 for forever.
    std::uint64_t day_count() const noexcept { return days_.value_or(0); }

    // "forever", "1 day", or the number followed by " days".
    std::string text() const;

    friend bool operator==(const Keep&, const Keep&) = default;

  private:
    explicit Keep(std::optional<std::uint64_t> days) noexcept : days_(days) {}
    std::optional<std::uint64_t> days_;  // none: forever
};

}  // namespace velkarond::cleanup
