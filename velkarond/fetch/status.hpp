#pragma once
// The figures of background fetching as the status reply shows them.

#include "velkarond/fetch/progress.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

// A copy of the hub's progress record, taken under its lock.
Figures progress_of(daemon::Daemon& hub);

}  // namespace velkarond::fetch
