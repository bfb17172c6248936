#pragma once
// The state the pairing and discovery services keep for each hub: the
// clipboard, the Bluetooth service and the pairing service. Made when the
// hub starts and found again by the hub; it lives as long as the hub.

#include <memory>

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::clipboard {
class Board;
}
namespace velkarond::bluetooth {
class Bluetooth;
}
namespace velkarond::pair {
class Pairing;
}

namespace velkarond::discovery_state {

struct Held {
    std::shared_ptr<clipboard::Board> clipboard;
    std::shared_ptr<bluetooth::Bluetooth> bluetooth;
    std::shared_ptr<pair::Pairing> pairing;
};

// The hub's state, made on first use; the hub must be held by a shared
// pointer. Entries of hubs that are gone are dropped as others are made.
Held& of(const daemon::Daemon& hub);

}  // namespace velkarond::discovery_state
