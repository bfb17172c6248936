#include "velkarond/control/status_sources.hpp"

#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::sources {

table::Network network(const daemon::Daemon&, const config::Config& settings) {
    table::Network out;
    out.ask = settings.port_mapping;
    out.known = false;
    out.mine = false;
    out.routers = false;
    return out;
}

table::Router router(const daemon::Daemon& hub, const config::Config& settings) {
    table::Router out;
    out.everywhere = false;
    out.on = false;
    out.this_device = false;
    out.network = network(hub, settings);
    return out;
}

table::BluetoothShown bluetooth(const daemon::Daemon& hub, const config::Config& settings) {
    table::BluetoothShown out;
    out.available = false;
    out.channels_in = 0;
    out.mode = settings.bluetooth;
    out.on = false;
    out.recognized = 0;
    out.seen = 0;
    out.why_not = "Bluetooth is not available on this system";
    out.windows = hub.bluetooth_windows.load();
    return out;
}

table::ProgressShown progress(const daemon::Daemon&) {
    table::ProgressShown out;
    out.bytes_fetched = 0;
    out.bytes_pending = 0;
    out.bytes_wanted = 0;
    out.files_pending = 0;
    out.rate = 0;
    return out;
}

std::optional<table::Copies> copies(const daemon::Daemon&) { return std::nullopt; }

table::OldVersions old_versions(const daemon::Daemon&, const config::Config& settings) {
    table::OldVersions out;
    out.keep = settings.keep_old;
    return out;
}

std::uint64_t carried_calls(const daemon::Daemon&) { return 0; }

std::optional<std::uint64_t> hosts(const daemon::Daemon&) { return std::nullopt; }

table::Inspection inspection(const daemon::Daemon&) {
    table::Inspection out;
    out.on = false;
    return out;
}

}  // namespace velkarond::control::sources

namespace velkarond::control::sources {

std::vector<std::string> left_behind(const daemon::Daemon&) { return {}; }

}  // namespace velkarond::control::sources
