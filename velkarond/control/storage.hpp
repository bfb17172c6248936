#pragma once
// Helpers that several requests share: taking up an identity installed
// while the daemon ran without one, the retention mode, pinned paths,
// finding a held space by what the user typed, the files space and the
// conflicts of its folder tree.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interface/reference.hpp"
#include "interface/table/files.hpp"
#include "space/state.hpp"
#include "velkarond/control/failure.hpp"

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::core {
class Holder;
}

namespace velkarond::control {

using Id32 = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 16>;

// Loads the core afresh when it holds no identity; a no-op once it holds one.
std::expected<void, Failure> reload(daemon::Daemon& hub);
// "full" or "on-demand", exactly.
std::expected<void, Failure> set_retention(daemon::Daemon& hub, std::string_view mode);

struct Pinned {
    std::string path;
    bool on_demand = false;
};
// Pins (on) or unpins the path, kept without leading and trailing '/'.
std::expected<Pinned, Failure> pin(daemon::Daemon& hub, std::string_view path, bool on);

// The one held space whose id in hex starts with the reference.
std::expected<Id32, Failure> space_held_ref(daemon::Daemon& hub, const velkaron_interface::Ref& ref);
// The id of the files space, held and open.
std::expected<Id32, Failure> require_files(daemon::Daemon& hub);

// The files space's conflicts to show, with their paths, versions and copies.
std::expected<std::vector<velkaron_interface::table::Conflict>, Failure> conflict_list(daemon::Daemon& hub);
// The conflicting nodes of the folder tree that are visible or carry a
// delete conflict, in the state's order; none while the space is not open.
std::vector<NodeId> shown_conflicts(const core::Holder& holder);
// The names from the root down to the node, joined by "/"; at most the
// 10,000 nearest the node.
std::string node_path(const velkaron_space::state::State& state, const NodeId& node);

// The refusals of a device without identity and of a files space not here.
inline constexpr std::string_view belongs_to_nobody =
    "this device does not belong to anyone yet: run `velkaron init` or `velkaron pair`";
inline constexpr std::string_view files_not_here =
    "your files have not arrived on this device yet; wait for it to sync";

}  // namespace velkarond::control
