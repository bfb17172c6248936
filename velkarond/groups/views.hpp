#pragma once
// The user's groups, the groups offered to them, the groups they may
// rejoin, and the members of one group, read under the core lock.

#include <optional>
#include <span>
#include <vector>

#include "interface/table/groups.hpp"
#include "velkarond/groups/reach.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

struct Lists {
    std::vector<velkaron_interface::table::Group> groups;
    std::vector<velkaron_interface::table::Offer> offers;
    std::optional<std::vector<velkaron_interface::table::Rejoin>> rejoin;
};
Lists list(daemon::Daemon& hub);
// The core locked.
Lists list_of(const core::Core& core);

struct MemberList {
    Key32 group{};
    std::vector<velkaron_interface::table::Member> members;
    std::string name;
};
Result<MemberList> members(daemon::Daemon& hub, const Ref& group);

// The base of one member record: its name, id, role and flags.
velkaron_interface::table::Member member_of(const std::optional<Key32>& me, std::span<const ContactRecord> contacts,
                                            std::span<const Member> names, const Member& member);
// The contact facts added to it when a contact record of the member is not refused.
void known_as_contact(const core::Core& core, const std::optional<Key32>& me, std::span<const ContactRecord> contacts,
                      std::span<const Member> names, const Key32& member, velkaron_interface::table::Member& record);

}  // namespace velkarond::groups
