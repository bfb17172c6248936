#include "velkarond/hub/housekeeping.hpp"

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/contacts/invitations.hpp"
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
    // Hosting goes here once it is built: moving this device's own grant
    // into its device node, refreshing the hosting state, then letting the
    // grant follow the port this device listens on (each failure logged,
    // the last one as a warning).

    // The outside addresses, before anything that may name them.
    co_await outside::tick(hub);
    // The invitations the link endpoint admits: ones that arrived from
    // other devices of the account, or ran out since the last pass.
    contacts::admit_invitations(*hub);

    // Light holding brought in line with the account, on the blocking pool.
    auto light = [hub] { light::tick(hub); };
    (void)co_await hub->runtime.spawn_blocking(std::move(light));
    // The mounted view, on the blocking pool; a failure of that task is
    // ignored.
    // Named, not a temporary inside the co_await: g++ 12 destroys such a
    // temporary twice, and with it a reference to the hub.
    auto mount = [hub] { ensure_mounted(*hub); };
    (void)co_await hub->runtime.spawn_blocking(std::move(mount));
    // LAN discovery.
    if (hub->sessions->start_discovery) hub->sessions->start_discovery();
    // Pairing and discovery: the Bluetooth service, started once.
    bluetooth::start(hub);
    // The storage cleaner has no step here: its passes run from its own
    // periodic task and from the requests that change what it keeps.
}

}  // namespace velkarond::daemon
