#pragma once
// The status fields whose services keep their own figures: the router,
// the network, fetch progress, copies, hosts and inspection come from their
// services; the others report their service idle until it joins the hub:
// Bluetooth not available, no calls carried, no pass over old versions; a
// field that shows a setting shows the settings' value.
// Each takes its own locks and is called with no hub lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface/table/daemon.hpp"
#include "velkarond/hub/config.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::control::sources {

namespace table = velkaron_interface::table;

table::Router router(daemon::Daemon& hub);
table::Network network(daemon::Daemon& hub);
table::BluetoothShown bluetooth(daemon::Daemon& hub, const config::Config& settings);  // Bluetooth
table::ProgressShown progress(daemon::Daemon& hub);
std::optional<table::Copies> copies(daemon::Daemon& hub);
table::OldVersions old_versions(const daemon::Daemon& hub, const config::Config& settings);
std::uint64_t carried_calls(const daemon::Daemon& hub);
// None when the hosts cannot be listed (no identity here).
std::optional<std::uint64_t> hosts(daemon::Daemon& hub);
table::Inspection inspection(const daemon::Daemon& hub);

}  // namespace velkarond::control::sources

namespace velkarond::control::sources {

// The addresses of this device's host offer left on the port it moved from.
std::vector<std::string> left_behind(daemon::Daemon& hub);

}  // namespace velkarond::control::sources
