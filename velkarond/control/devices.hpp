#pragma once
// The person's devices as the control interface shows them, finding one by
// what the user typed, and naming devices.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interface/reference.hpp"
#include "interface/table/daemon.hpp"
#include "velkarond/control/failure.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::control {

using Key32 = std::array<std::uint8_t, 32>;

// This device first, then by name byte by byte; empty without an identity.
std::vector<velkaron_interface::table::Device> device_list(daemon::Daemon& hub);

struct FoundDevice {
    Key32 key{};
    std::string name;
};
// One device of the identity named by a key (in full, short or hex) or by
// its name ignoring case and surrounding white space, or by the start of
// its key's hex.
std::expected<FoundDevice, Failure> find_device(daemon::Daemon& hub, const velkaron_interface::Ref& ref);

struct Renamed {
    std::string name;
    velkaron_interface::ShortId key{};
};
// Gives a device a new name in the account space.
std::expected<Renamed, Failure> rename_device(daemon::Daemon& hub, const velkaron_interface::Ref& ref,
                                              std::string_view name);

// None when nothing (or only white space) was given; the trimmed name;
// refused when it holds a line feed.
std::expected<std::optional<std::string>, Failure> device_name_given(const std::optional<std::string>& text);

// Writes this device's name into config.toml, then into the running settings.
std::expected<void, Failure> rename_this_device(daemon::Daemon& hub, std::string_view name);

// A reference as the answering side reads it: id bytes, else a name.
velkaron_interface::Ref ref_of(const velkaron_interface::typed::Reference& given);

// ASCII letters A to Z in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velkarond::control
