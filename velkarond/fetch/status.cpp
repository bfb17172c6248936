// The progress record for the status reply.

#include "velkarond/fetch/status.hpp"

#include "velkarond/hub/daemon.hpp"

namespace velkarond::fetch {

Figures progress_of(daemon::Daemon& hub) { return hub.progress.read(); }

}  // namespace velkarond::fetch
