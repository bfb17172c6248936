#pragma once
// Bringing an identity onto this device: a new one made in two steps (made
// in memory while the person writes the recovery words down, then written),
// any list of identity entries, or one that guardians handed back with the
// spaces and logs they kept; then the account's first spaces. Also how this
// device keeps a space under the settings (its placement's retention and
// days of history), shared with the placement upkeep and light holding.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/log.hpp"
#include "space/entry.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::setup {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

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
// The mode alone, and the days alone (none unless mode 3).
std::uint8_t retention(const config::Config& settings, const Key32& space);
std::optional<std::uint64_t> history_days(const config::Config& settings, const Key32& space);

// The op creating this device's placement node for the space under
// `parent`: the retention of the settings, the `mount` setting as its
// folder when set, flag 0.
velkaron_space::entry::SpaceOp placement_op(const velkaron_space::entry::NodeId& parent,
                                            const Key32& space, const Key32& device,
                                            const config::Config& settings);

// A new identity made for this device and not yet written anywhere: its
// log, its encryption key pair and the recovery phrase, which wipes itself
// when dropped.
struct Prepared {
    velkaron_identity::log::Created created;
};

// A space guardians gave back: its id and its encoded sealed entries.
using GivenSpace = std::pair<Key32, std::vector<Bytes>>;
// A log guardians gave back: the identity id and its encoded entries.
using GivenLog = std::pair<Key32, std::vector<Bytes>>;

// Makes the identity; refuses, before anything is written, a data
// directory that already belongs to someone. Leaves the data directory and
// device.key behind.
std::expected<Prepared, Error> prepare(const paths::Paths& paths);
// Writes the prepared identity and the first spaces.
std::expected<void, Error> install(const paths::Paths& paths, Prepared prepared,
                                   const config::Config& settings, std::string_view display_name);
// Writes the identity of the entries, in log order, and the first spaces.
std::expected<void, Error> install_entries(const paths::Paths& paths, std::span<const Bytes> entries,
                                           const config::Config& settings, std::string_view display_name);
// Writes the handed-back identity, takes in the spaces and the contacts'
// logs; true when an own account space came back (nothing more written),
// false when the first spaces were written.
std::expected<bool, Error> install_recovered(const paths::Paths& paths, std::span<const Bytes> entries,
                                             std::span<const GivenSpace> spaces, std::span<const GivenLog> logs,
                                             const config::Config& settings, std::string_view display_name);
// The account space and the files space, taken into the core, then this
// device, the discovery secret, the files space's record and the self node
// in one entry, and the placement in a second.
std::expected<void, Error> create_spaces(core::Core& core, const keys::Keys& keys, const config::Config& settings,
                                         std::string_view display_name);

}  // namespace velkarond::setup
