/*
 * Runs a pass whenever the hub has changed and a settling time has gone by, in a loop that ends
 * with the hub. It waits on two receivers, one for changes and one for the stop flag, and takes a
 * strong reference to the hub only to subscribe and to run a pass.
 */
#include "velkarond/hub/after_changes.hpp"

#include <optional>

#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::daemon {

asio::awaitable<void> after_changes(std::weak_ptr<Daemon> weak, std::function<std::chrono::milliseconds()> settle,
                                    Pass pass) {
    std::optional<velkaron_platform::watch::Receiver<std::uint64_t>> changes;
    std::optional<velkaron_platform::watch::Receiver<bool>> stop;
    {
        auto hub = weak.lock();
        if (!hub) co_return;
        changes.emplace(hub->changes.subscribe());
        // Changes made before the task began do not start a pass.
        changes->mark_seen();
        stop.emplace(hub->stopping.subscribe());
    }
    for (;;) {
        if (stop->get()) co_return;
        auto woke = co_await velkaron_platform::race::first(changes->quiet_changed(), stop->quiet_changed());
        if (woke.index() == 0 && std::get<0>(woke) && !*std::get<0>(woke)) co_return;
        if (stop->get()) co_return;
        co_await velkaron_platform::timer::sleep(settle());
        // Marked before the pass, not after it, so a change that lands while the pass runs stays
        // unseen and starts another round.
        changes->mark_seen();
        auto hub = weak.lock();
        if (!hub || stop->get()) co_return;
        co_await pass(std::move(hub));
    }
}

}  // namespace velkarond::daemon
