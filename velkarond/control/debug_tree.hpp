#pragma once
// A developer's view of the files folder: short fingerprints of the files
// space's heads and state and its epoch, so that two devices can tell at a
// glance whether their folders agree. This build keeps no mounted view, so
// the view's own lists are always empty.

#include <expected>

#include "interface/table/inspection.hpp"
#include "velkarond/control/failure.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::control {

std::expected<velkaron_interface::table::DebugTreeReply, Failure> debug_tree(daemon::Daemon& hub);

}  // namespace velkarond::control
