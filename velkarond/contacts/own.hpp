#pragma once
// What the exchange needs to know of this account itself: its identity
// and the name it goes by.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::contacts {

// This account's identity id, or "this device does not belong to anyone".
std::expected<std::array<std::uint8_t, 32>, Error> own_identity(daemon::Daemon& hub);
// The account's display name, else the `name` setting; none when both are empty.
std::optional<std::string> own_name(daemon::Daemon& hub);

}  // namespace velkarond::contacts
