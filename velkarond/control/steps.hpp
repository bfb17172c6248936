#pragma once
// The three steps every answer passes before it leaves: the upper-casing of
// the errors of the requests that show them as they stand, the error reply
// of a failure, and the size check of the whole reply.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "interface/typed/fields.hpp"
#include "velkarond/control/failure.hpp"

namespace velkarond::control {

using Bytes = std::vector<std::uint8_t>;

// For "accept", "recover" and the requests whose names begin "guardians",
// "guarding" or "recover-": a failure whose full text begins with a
// lower-case letter becomes one plain failure with that letter upper-cased.
// Never a NeedsWords or NeedsFor failure; every other request unchanged.
Failure capitalized(std::string_view request, Failure failure);
// Status 5 for NeedsWords, 6 for NeedsFor, else 1; the full text.
Bytes failed(const Failure& failure);
// Over 262,144 bytes: status 4, "the answer to <name> would be <n> bytes,
// and a message is at most 262144".
Bytes checked(const velkaron_interface::typed::Request& entry, Bytes reply);

// The text with its first character in upper case (possibly more than one
// character), or nothing when that character is not a lower-case letter.
std::optional<std::string> upper_first(std::string_view text);

}  // namespace velkarond::control
