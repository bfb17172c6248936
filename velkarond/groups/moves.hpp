#pragma once
// Groups that moved on: confirming moves, saying they were seen, the view
// of a recorded change and of a change kept after a recovery, and the
// groups one left as an admin and may come back to.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interface/table/groups.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

using Bytes = std::vector<std::uint8_t>;

// "reader", "member", "admin", "owner"; any other number "member".
std::string role_text(std::uint64_t role);

// Confirms the moves the person saw; the number of entries the core wrote.
Result<std::uint64_t> confirm_move(daemon::Daemon& hub, const Ref& group, std::span<const Bytes> moves,
                                   std::span<const Bytes> to);
Result<void> moved_seen(daemon::Daemon& hub, const Ref& group);

// The core locked for these three.
velkaron_interface::table::GroupChange change_of(const core::Core& core, const std::optional<Key32>& user,
                                                 std::span<const ContactRecord> contacts,
                                                 std::span<const Member> members, const Key32& group);
std::optional<velkaron_interface::table::KeptChange> kept_change_of(const core::Core& core, const Key32& group,
                                                                   const Key32& to,
                                                                   const std::optional<std::string>& undo);
std::vector<Found> left_groups(const core::Core& core, const Key32& person);

}  // namespace velkarond::groups
