#include "velkarond/hub/housekeeping.hpp"

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/peers/mount.hpp"
#include "velkarond/store/light.hpp"

namespace velkarond::daemon {

asio::awaitable<void> housekeeping_pass(std::shared_ptr<Daemon> hub) {
    // This device's placement record in the account.
    if (const auto& ensure = hub->sessions->deps().ensure_placement) {
        if (auto placed = ensure(); !placed) {
            logger("velkarond::daemon").debug("housekeeping: {}", placed.error().message());
        }
    }
    // The mounted view, on the blocking pool; a failure of that task is
    // ignored.
    // Named, not a temporary inside the co_await: g++ 12 destroys such a
    // temporary twice, and with it a reference to the hub.
    auto mount = [hub] { ensure_mounted(*hub); };
    (void)co_await hub->runtime.spawn_blocking(std::move(mount));
    // Light holding brought in line with the account, on the blocking pool.
    auto light = [hub] { light::tick(hub); };
    (void)co_await hub->runtime.spawn_blocking(std::move(light));
    // LAN discovery.
    if (hub->sessions->start_discovery) hub->sessions->start_discovery();
    // Pairing and discovery: the Bluetooth service, started once.
    bluetooth::start(hub);
    // Network environment: the outside pass.
    co_await outside::tick(hub);
}

}  // namespace velkarond::daemon
