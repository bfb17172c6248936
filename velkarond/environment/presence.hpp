#pragma once
// The account's presence secret: made when the first trusted contact has a
// relationship, given to every trusted contact's relationship space, and
// renewed and taken back when a contact stops being trusted. Nothing is
// stored here: the secrets live in the spaces.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::presence {

using Secret = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 16>;
using Id = core::Id;

// The account's secrets by node id, then secret; empty without an open account space.
std::vector<std::pair<NodeId, Secret>> secrets(const core::Core& core);
std::optional<Secret> current(const core::Core& core);

struct Contact {
    bool trusted = true;
    std::vector<Id> spaces;  // relationship spaces, each once, in reading order
    friend bool operator==(const Contact&, const Contact&) = default;
};
std::map<Id, Contact> by_identity(const core::Core& core);
std::vector<std::pair<Id, Secret>> of_contacts(const core::Core& core);
std::optional<Secret> advertised(const core::Core& core);

// What one held relationship space says: this account's presence values
// there, and whether it can still be written.
struct Noted {
    std::vector<Secret> values;
    bool active = false;
};

struct Due {
    std::optional<Secret> new_secret;
    std::vector<NodeId> replaces;
    std::vector<Id> take_back;
    std::vector<std::pair<Id, Secret>> give;
    friend bool operator==(const Due&, const Due&) = default;
};

// The plan of one pass from what the core holds; `fresh` makes a new secret.
Due plan(const std::vector<std::pair<NodeId, Secret>>& secrets, const std::map<Id, Contact>& contacts,
         const std::map<Id, Noted>& held, const std::function<Secret()>& fresh);

// One keeping pass: the plan carried out through the hub's writes.
void keep(daemon::Daemon& hub);

}  // namespace velkarond::presence
