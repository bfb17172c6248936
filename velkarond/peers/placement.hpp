#pragma once
// This device's part of the account space: its device node with a name no
// other of the person's devices uses, the local name following the one the
// account records, and its placement node for the files space with the
// retention the settings ask for. Also how devices are named in log lines.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "space/entry.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/setup.hpp"

namespace velkarond::daemon {

class Daemon;

// The wanted name when no taken name equals it ignoring case, else the
// first free of "{wanted} 2", "{wanted} 3", ...
std::string unique_name(std::string_view wanted, std::span<const std::string> taken);

// The name the account records for the device, else the first 4 bytes of
// its key as 8 hex digits. Takes the core lock.
std::string device_name(Daemon& hub, const setup::Key32& device);

// Brings this device's device node, its name setting and its placement for
// the files space in line; success without an identity or a files space.
// Passes never overlap; config.toml is read, changed and written under the
// settings lock, as every save of the settings is.
std::expected<void, Error> ensure_placement(Daemon& hub);

}  // namespace velkarond::daemon
