#pragma once
// The hub's hosting state: opening hosted stores on demand, and the network
// generation that every back-off of the hosted side carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velkarond/mailbox/hosted.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::hosting {

// The person id a hosted directory is named by: 64 hex digits of either case.
std::optional<PersonId> person_of_name(std::string_view name);

// The hub's hosting state; none before the mailbox is loaded.
Hosted* state(daemon::Daemon& hub);
void open_store(daemon::Daemon& hub, const PersonId& person);
void network_changed(daemon::Daemon& hub);

}  // namespace velkarond::hosting
