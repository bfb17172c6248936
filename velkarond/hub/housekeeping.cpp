#include "velkarond/hub/housekeeping.hpp"

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/host/upkeep.hpp"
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
    // This device as its own host: an older grant moved into the device
    // node, the mailbox field where it is missing, the port it moved to.
    if (auto migrated = co_await host::migrate_own_grant(*hub); !migrated)
        logger("velkarond::daemon").debug("housekeeping: {}", migrated.error().message());
    if (auto refreshed = co_await host::refresh(*hub); !refreshed)
        logger("velkarond::daemon").debug("housekeeping: {}", refreshed.error().message());
    if (auto followed = co_await host::follow_port(*hub); !followed)
        logger("velkarond::daemon").warn("cannot give the new port in the grant: {}", followed.error().message());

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
