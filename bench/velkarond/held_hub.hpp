#pragma once
// A hub of the daemon's benchmarks started over a data directory made by
// held_data.hpp: listening on loopback, with discovery, port mapping and
// mounting off.

#include <memory>

#include "bench/velkarond/held_data.hpp"
#include "platform/runtime.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/daemon.hpp"

namespace held {

inline std::shared_ptr<velkarond::daemon::Daemon> start_hub(velkaron_platform::runtime::Runtime& runtime,
                                                            const velkarond::paths::Paths& paths) {
    using velkarond::daemon::Daemon;
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    auto lock = Daemon::take(paths);
    if (!lock) fail("lock");
    auto started = runtime.handle().block_on(Daemon::start_holding(paths, config, std::move(*lock)));
    if (!started) fail("hub start");
    return *started;
}

}  // namespace held
