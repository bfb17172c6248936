#pragma once
// A hub for the daemon's tests: the configuration that keeps it on
// loopback and off the local network, its start on a data directory, a
// wait with a deadline, and a dial from one hub to another.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <thread>

#include "link/endpoint.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/session_wiring.hpp"

namespace {

// A free loopback port; no discovery, no port mapping, no mount.
inline velkarond::config::Config loopback_config() {
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    // Kept off through a reload of the settings file, which names none.
    config.this_run.no_mount = true;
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

// Waits until `done` holds or the deadline passed; the last answer.
inline bool within(std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// `from` dials `to` over UDP and admits the session on its own side; `to`
// admits it once its loop of accepted sessions runs. None when the dial
// failed.
inline velkarond::daemon::SessionRef dial_hub(velkaron_platform::runtime::Runtime& runtime,
                                              velkarond::daemon::Daemon& from, velkarond::daemon::Daemon& to) {
    auto target = velkaron_link::endpoint::Target::make(*to.endpoint.udp_addr(), velkaron_link::carrier::CarrierKind::Udp,
                                                        to.keys->link->public_key());
    auto s = runtime.handle().block_on(from.endpoint.connect(std::move(target)));
    if (!s) return nullptr;
    auto ref = velkarond::daemon::link_session(std::move(*s));
    from.sessions->on_session(ref);
    return ref;
}

// Closes the hub's link, lets the hub go, and stops the runtime its tasks ran on.
inline void stop_hub(std::shared_ptr<velkarond::daemon::Daemon>& hub, velkaron_platform::runtime::Runtime& runtime) {
    if (hub) hub->endpoint.close();
    hub.reset();
    runtime.shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
