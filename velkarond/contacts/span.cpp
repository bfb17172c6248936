// Durations as text.

#include "velkarond/contacts/span.hpp"

namespace velkarond::contacts {

std::string span(std::uint64_t s) {
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min";
    // The remainder is taken before the division: 7265 leaves 65, then 1, giving "2 h 1 min".
    if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    return std::to_string(s / 86400) + " days";
}

}  // namespace velkarond::contacts
