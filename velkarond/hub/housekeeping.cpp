#include "velkarond/hub/housekeeping.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/peers/mount.hpp"

namespace velkarond::daemon {

asio::awaitable<void> housekeeping_pass(std::shared_ptr<Daemon> hub) {
    // The mounted view, on the blocking pool; a failure of that task is
    // ignored.
    // Named, not a temporary inside the co_await: g++ 12 destroys such a
    // temporary twice, and with it a reference to the hub.
    auto mount = [hub] { ensure_mounted(*hub); };
    (void)co_await hub->runtime.spawn_blocking(std::move(mount));
}

}  // namespace velkarond::daemon
