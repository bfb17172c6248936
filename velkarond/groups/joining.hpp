#pragma once
// What a person does with a group offered to them or joined: join it,
// decline it, see what leaving would mean, leave it (naming admins on the
// way out when needed) and come back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/groups.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

// The outcome of joining; all absent for a group already joined.
struct Joined {
    std::optional<std::string> name;
    std::optional<Key32> group;
    std::optional<bool> shared;
    std::optional<bool> waiting;
    bool operator==(const Joined&) const = default;
};
// `reach`: whether to share this account's hosts with members who are not
// contacts, when the user was asked.
asio::awaitable<Result<Joined>> join_found(std::shared_ptr<daemon::Daemon> hub, Found group,
                                           std::optional<bool> reach);

Result<void> decline(daemon::Daemon& hub, const Ref& group);

// What leaving would mean.
struct Leaving {
    std::vector<std::pair<Key32, std::string>> others;
    std::vector<std::pair<Key32, std::string>> admins;
    std::vector<velkaron_interface::table::RelayedFor> relayed_for;
    bool choose_admin = false;

    // The core locked.
    static Leaving of(const core::Core& core, const Key32& group, const Space& space, const Key32& me);
};
Result<velkaron_interface::table::GroupLeavingReply> leaving(daemon::Daemon& hub, const Ref& group);
Result<velkaron_interface::table::GroupLeaveReply> leave(daemon::Daemon& hub, const Ref& group,
                                                         std::span<const Ref> admins, bool anyway);

// (identity, role) of the members who stay, in member-node order.
std::vector<std::pair<Key32, std::uint64_t>> staying(const Space& space, const std::optional<Key32>& leaves,
                                                     const std::optional<Key32>& changes, std::uint64_t role);

Result<Found> rejoin(daemon::Daemon& hub, const Ref& group);

}  // namespace velkarond::groups
