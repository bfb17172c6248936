#pragma once
// How this user reaches a group's members, what the user tells a group
// about reaching them, and the texts shown before joining and leaving.
// All read the core, which the caller holds locked; nothing is written.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interface/table/contacts.hpp"
#include "interface/table/groups.hpp"
#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

// How one identity reaches the members of one group space.
struct Seen {
    std::vector<Key32> present;
    std::vector<Key32> contacts;
    std::vector<Key32> reach;
    Key32 observer{};

    enum class How : std::uint8_t { Contact = 0, Host = 1, Through = 2, None = 3 };
    struct Way {
        How how = How::None;
        std::optional<Key32> via;
        bool operator==(const Way&) const = default;
    };

    static Seen of(const core::Core& core, const Space& space, const Key32& observer);
    Way way_to(const Key32& member) const;
};

// The group reach record, and whether joining asks before sharing the host.
struct ReachView {
    velkaron_interface::table::GroupReach record;
    bool public_ = false;
};
ReachView telling_of(const core::Core& core, const Key32& group, const Key32& user);
// The same with the account read once, for a list of many groups.
ReachView telling_of(const core::Core& core, const Key32& group, const Key32& user, const core::AccountReads& account);

// The text asked before joining.
std::string question(std::string_view group_name, const ReachView& view);
// One sentence per (a name, b name), joined with a space.
std::string relayed_warning(std::span<const std::pair<std::string, std::string>> pairs, std::string_view group_name);
// The groups held in full that name this account's hosts to the person.
std::vector<velkaron_interface::table::GroupShown> naming_hosts_shown(const core::Core& core, const Key32& person);

}  // namespace velkarond::groups
