#pragma once
// The status reply: one picture of the daemon built from the settings, the
// core, the hub's small state and the services it reaches, each read under
// its own lock and never two together. It never fails: a source that has
// nothing leaves its field out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "interface/table/daemon.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::control {

// The pairing as the status shows it.
struct PairIdle {};
struct PairShowing {
    std::string code;
};
struct PairJoining {
    std::string admin;  // the device that typed this device's code
    std::uint64_t power = 0;
};
struct PairDone {};
struct PairFailed {
    std::string message;
};
using PairStatus = std::variant<PairIdle, PairShowing, PairJoining, PairDone, PairFailed>;

// None while idle and once joined.
std::optional<velkaron_interface::table::Pairing> pairing_shown(const PairStatus& status);
// The pairing state the hub keeps, as a status.
PairStatus pair_status(daemon::Daemon& hub);

// The names with each name equal to the one before it dropped.
std::vector<std::string> without_repeats(std::vector<std::string> names);

// The whole reply, with `more` false and no `next`; paging comes after.
velkaron_interface::table::StatusReply status_reply(
    daemon::Daemon& hub, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velkarond::control
