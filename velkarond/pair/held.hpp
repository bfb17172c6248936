#pragma once
// The state the pairing and discovery services keep for each hub: the
// clipboard, the Bluetooth service and the pairing service. The hub holds
// it for its whole life.

#include <memory>

namespace velkarond::daemon {
class Daemon;
class Discovery;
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
    // LAN discovery: made at start-up, started by housekeeping.
    std::shared_ptr<daemon::Discovery> lan;
};

std::shared_ptr<Held> make_held();

// The hub's state.
Held& of(const daemon::Daemon& hub);

}  // namespace velkarond::discovery_state
