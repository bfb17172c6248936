#pragma once
// A hub for the daemon's tests: the configuration that keeps it on
// loopback and off the local network, and its start on a data directory.

#include <chrono>
#include <expected>
#include <memory>

#include "velkarond/hub/daemon.hpp"

namespace {

// A free loopback port; no discovery, no port mapping, no mount.
inline velkarond::config::Config loopback_config() {
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    return config;
}

// Takes the data directory's lock and starts a hub holding it.
inline std::expected<std::shared_ptr<velkarond::daemon::Daemon>, velkarond::Error> start_hub(
    velkaron_platform::runtime::Runtime& runtime, const velkarond::paths::Paths& paths,
    velkarond::config::Config config = loopback_config()) {
    using velkarond::daemon::Daemon;
    auto lock = Daemon::take(paths);
    if (!lock) return std::unexpected(lock.error());
    return runtime.handle().block_on(Daemon::start_holding(paths, std::move(config), std::move(*lock)));
}

// Closes the hub's link, lets the hub go, and stops the runtime its tasks ran on.
inline void stop_hub(std::shared_ptr<velkarond::daemon::Daemon>& hub, velkaron_platform::runtime::Runtime& runtime) {
    if (hub) hub->endpoint.close();
    hub.reset();
    runtime.shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
