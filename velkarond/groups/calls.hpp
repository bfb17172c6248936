#pragma once
// The questions calls ask of groups: which group a ring names and whether
// this user may take it, which contacts to ring, which sessions lead to the
// members, and what the call state shows about the group. Each takes the
// core lock once; none writes to a space.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interface/table/groups.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

struct CallAbout {
    std::string name;
    std::optional<velkaron_interface::table::Member> caller;
    std::vector<velkaron_interface::table::Member> admins;
    bool joins = false;
    std::optional<velkaron_interface::table::GroupReach> reach;
    bool for_call = false;
};
std::optional<CallAbout> call_about(daemon::Daemon& hub, const Key32& group, const std::optional<Key32>& caller);

std::optional<std::string> offered_ring(daemon::Daemon& hub, const Key32& group, const Key32& caller);
std::optional<std::string> shared_group(daemon::Daemon& hub, const Key32& group, const Key32& caller);
bool only_offered(daemon::Daemon& hub, const Key32& space);
bool may_be_offered(daemon::Daemon& hub, const Key32& group, const Key32& caller);
Result<std::vector<ContactRecord>> to_ring(daemon::Daemon& hub, const Key32& group, std::span<const Ref> who);
// Marks the members who are connected contacts in use for rendezvous.
void use_members(daemon::Daemon& hub, const Key32& group);

// Neither refused nor carrying the identity its person moved to.
bool usable(const ContactRecord& contact);

}  // namespace velkarond::groups
