#pragma once
// A duration as the conversations and the closed-session events show it.

#include <cstdint>
#include <string>

namespace velkarond::contacts {

// "{s} s" below a minute, "{m} min" below an hour, "{h} h {m} min" below a
// day, "{d} days" from a day on; each by integer division.
std::string span(std::uint64_t seconds);

}  // namespace velkarond::contacts
