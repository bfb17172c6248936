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

namespace velkarond::setup {

using Key32 = std::array<std::uint8_t, 32>;

// How a device keeps a space under the settings: the placement's mode and,
// with mode 3 only, its keep days.
struct Retention {
    std::uint8_t mode = 0;
    std::optional<std::uint64_t> days;
    friend bool operator==(const Retention&, const Retention&) = default;
};

// "on-demand": mode 1. Otherwise by how long the space's old versions are
// kept: forever 2, N > 0 days 3 with N, 0 days 0.
Retention retention_of(const config::Config& settings, const Key32& space);

// The op creating this device's placement node for the space under
// `parent`: the retention of the settings, the `mount` setting as its
// folder when set, flag 0.
velkaron_space::entry::SpaceOp placement_op(const velkaron_space::entry::NodeId& parent,
                                            const Key32& space, const Key32& device,
                                            const config::Config& settings);

}  // namespace velkarond::setup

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
