#pragma once
// The failures of taking up an invitation: a plain one, or one the caller
// mends by saying whom a recovery invitation is for. The control server
// answers the second with its own status and leaves its text as it is.

#include <string>
#include <variant>

#include "velkarond/hub/error.hpp"

namespace velkarond::contacts {

struct NeedsFor {
    std::string text;
    const std::string& message() const noexcept { return text; }
    // NeedsFor("...")
    std::string debug() const;
};
using AcceptFailure = std::variant<NeedsFor, Error>;
std::string message(const AcceptFailure& failure);

}  // namespace velkarond::contacts
