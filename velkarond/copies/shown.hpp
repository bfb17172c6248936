#pragma once
// The copies summary of the status reply.

#include <optional>

#include "interface/table/daemon.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::copies {

// This device (when it keeps all files) and every holder of the latest
// round, each with its verdict; none before the first round.
std::optional<velkaron_interface::table::Copies> shown(daemon::Daemon& hub);

}  // namespace velkarond::copies
