#pragma once
// The contact list with its live flags, how a contact was met, whether
// their devices cannot be read, and how a contact can be reached.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "interface/table/contacts.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::contacts {

using velkaron_interface::table::Contact;

// The people in session, those whose sessions are all relayed, and those
// of the first set for whom `nearby` holds.
struct Live {
    std::set<Key32> connected;
    std::set<Key32> relayed;
    std::set<Key32> near;
};
Live live(daemon::Daemon& hub);

// One row per contact without a recovery target; refused ones only when
// `all` is asked.
std::vector<Contact> list(daemon::Daemon& hub, bool all);

struct HeldGroup {
    Key32 id{};
    std::string name;
};
velkaron_interface::table::Met met_of(const velkaron_space::account::Met& met,
                                      std::span<const ContactRecord> contacts, std::span<const HeldGroup> groups);

// One of the person's open sessions is direct, to an address on a local link.
bool nearby(daemon::Daemon& hub, const Key32& id);

// Why the contact's devices cannot be read here, when they cannot.
std::optional<std::string> unreadable(daemon::Daemon& hub, const ContactRecord& c);

// Whether a message of that text reaches the contact: a hosts-only contact
// who names hosts takes at most 400 bytes unless this account names hosts
// in their space too.
bool reachable(daemon::Daemon& hub, const ContactRecord& c, std::string_view text);

// What reach summaries read of the account space: the device names and
// this account's mailbox hosts. A listing reads them once for all its rows.
struct ReachNames {
    std::map<Key32, std::string> names;
    std::vector<core::OwnHost> grants;
};
ReachNames reach_names(const core::Core& core);

// The reach summary of a relationship space, the core already locked.
velkaron_interface::table::ContactReach reach_summary(const core::Core& core, const Key32& space);
velkaron_interface::table::ContactReach reach_summary(const core::Core& core, const Key32& space,
                                                      const ReachNames& known);

// Why a host endpoint will not be tried, or none when it will.
std::optional<std::string> not_tried(const velkaron_space::grant::Endpoint& e);

// One row per reach entry; `pairs` map host link keys to host ids.
std::vector<velkaron_interface::table::ReachSeen> reach_seen(
    daemon::Daemon& hub, std::span<const velkaron_space::relationship::Reach> entries,
    std::span<const std::pair<Key32, Key32>> pairs);

}  // namespace velkarond::contacts
