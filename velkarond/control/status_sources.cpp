/*
 * Fetches single fields of the status reply from the services that own them and hands them back as
 * table values. status_reply calls these functions one at a time, outside its own lock blocks.
 * Where the hub has no such service, the answer is a zero, an empty optional or whatever the
 * service makes of a null pointer.
 */
#include "velkarond/control/status_sources.hpp"

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/copies/shown.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/fetch/status.hpp"
#include "velkarond/host/own.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::sources {

table::Network network(daemon::Daemon& hub) { return networks::network(hub); }

table::Router router(daemon::Daemon& hub) { return portmap::router(hub); }

// Bluetooth: the service's own status record.
table::BluetoothShown bluetooth(daemon::Daemon& hub, const config::Config&) {
    return velkarond::bluetooth::status_of(hub);
}

// The figures are taken in one call and then copied field by field, so they belong to one reading.
table::ProgressShown progress(daemon::Daemon& hub) {
    const fetch::Figures figures = fetch::progress_of(hub);
    table::ProgressShown out;
    out.bytes_fetched = figures.bytes_fetched;
    out.bytes_pending = figures.bytes_pending;
    out.bytes_wanted = figures.bytes_wanted;
    out.files_pending = figures.files_pending;
    out.last_error = figures.last_error;
    out.rate = figures.rate;
    return out;
}

std::optional<table::Copies> copies(daemon::Daemon& hub) { return velkarond::copies::shown(hub); }

table::OldVersions old_versions(const daemon::Daemon& hub, const config::Config& settings) {
    // The cleaner is passed as a bare pointer, which is null while the hub has none.
    return cleanup::shown(settings.keep_old, hub.cleaner.get());
}

std::uint64_t carried_calls(const daemon::Daemon& hub) { return hub.calls ? calls::carried(*hub.calls) : 0; }

std::optional<std::uint64_t> hosts(daemon::Daemon& hub) {
    auto rows = host::hosts(hub);
    // An empty optional means the hosts could not be listed; an empty list is reported as 0.
    if (!rows) return std::nullopt;
    return rows->size();
}

table::Inspection inspection(const daemon::Daemon& hub) { return hub.inspection.shown(); }

}  // namespace velkarond::control::sources

namespace velkarond::control::sources {

// The list is returned by value, copied while the temporary hold on the settings still lasts.
std::vector<std::string> left_behind(daemon::Daemon& hub) { return hub.config()->this_run.left_behind; }

}  // namespace velkarond::control::sources
