/*
 * Builds the shared state with every member but `lan`, which starts out null, and reaches it again
 * through the hub.
 */
#include "velkarond/pair/held.hpp"

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/clipboard/clipboard.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/pair.hpp"

namespace velkarond::discovery_state {

std::shared_ptr<Held> make_held() {
    auto held = std::make_shared<Held>();
    held->clipboard = std::make_shared<clipboard::Board>();
    held->bluetooth = std::make_shared<bluetooth::Bluetooth>();
    held->pairing = std::make_shared<pair::Pairing>();
    return held;
}

// Dereferences without a check, so the hub's state must be set first.
Held& of(const daemon::Daemon& hub) { return *hub.discovery; }

}  // namespace velkarond::discovery_state
