#pragma once
// Choices that hold for all of a person's devices, kept as setting nodes
// (kind 6 under the root) of the account space and replicated with it. A
// setting is on until a node of its key says 0; a node that holds 1 and 0
// at once after concurrent changes reads as off.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "space/entry.hpp"
#include "space/state.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::settings {

// Whether this person's devices write read markers into conversations.
inline constexpr std::string_view read_markers_key = "read markers";
// Whether this device may ask routers to open a port.
inline constexpr std::string_view ask_routers_key = "ask routers";

// Whether the key is on in the account's state.
bool on(const velkaron_space::state::State& account, std::string_view key);
// The ops that set the key: one set of field 2 per node of the key, or one
// node created under the root, named after the key, when there is none.
std::vector<velkaron_space::entry::SpaceOp> set_ops(const velkaron_space::state::State& account,
                                                    std::string_view key, bool value);
// Writes the value when one is given; the value in force afterwards.
std::expected<bool, Error> read_markers(daemon::Daemon& hub, std::optional<bool> value);
// True without an open own account space.
bool read_markers_on(const core::Core& core);

}  // namespace velkarond::settings
