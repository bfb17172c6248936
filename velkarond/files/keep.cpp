/*
 * Turns a typed keeping period into a Keep and back into words. parse works on a trimmed,
 * lower-cased copy, tries `forever` first, then peels the unit and one plus sign off a view of
 * that copy, so the copy stays whole for the error message.
 */
#include "velkarond/files/keep.hpp"

#include <charconv>

#include "encoding/text.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::cleanup {

namespace {

// The ending must not be empty: an empty one matches every time and removes nothing, so the loop
// would not end.
void strip_every(std::string_view& text, std::string_view ending) {
    while (text.ends_with(ending)) text.remove_suffix(ending.size());
}

}  // namespace

std::expected<Keep, Error> Keep::parse(std::string_view input) {
    std::string text(trim(input));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == "forever") return Keep::forever();

    std::string_view number = text;
    strip_every(number, "days");
    strip_every(number, "day");
    strip_every(number, "d");
    number = trim(number);
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t days = 0;
    const char* end = number.data() + number.size();
    const bool digits_only = !number.empty() && number.find_first_not_of("0123456789") ==
                                                    std::string_view::npos;
    if (digits_only) {
        const auto [ptr, ec] = std::from_chars(number.data(), end, days);
        // 18446744073709551616 is all digits but one past 64 bits, so ec is set and it ends in the
        // error.
        if (ec == std::errc() && ptr == end) return Keep::days(days);
    }
    std::string message;
    velkaron_encoding::text::write_quoted(message, text);
    message += " is not a number of days (like 30) or `forever`";
    return std::unexpected(Error(std::move(message)));
}

std::string Keep::text() const {
    if (!days_) return "forever";
    if (*days_ == 1) return "1 day";
    return std::to_string(*days_) + " days";
}

}  // namespace velkarond::cleanup
