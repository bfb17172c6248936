// The periodic clean-up task and the status record of old versions.

#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::cleanup {

namespace cleanup_task {

// The parameters are taken by value, so they live as long as the coroutine. The next wait starts
// when a pass has ended, so a long pass delays the following one and this loop does not overlap
// itself.
asio::awaitable<void> loop(std::shared_ptr<daemon::Daemon> hub, Schedule when) {
    auto stop_seen = hub->stopping.subscribe();
    // Named for g++ 12, which destroys a lambda written inside a co_await twice.
    const auto stopped = [](bool v) { return v; };
    Clock::duration wait = when.first;
    for (;;) {
        auto woke = co_await velkaron_platform::race::first(velkaron_platform::timer::quiet_sleep(wait),
                                                            stop_seen.quiet_wait_for(stopped));
        // Index 1 is the stop signal. The second check catches a stop that came just as the sleep
        // ran out, which would otherwise start one more pass.
        if (woke.index() == 1 || hub->stopping.get()) break;
        auto freed = co_await pass_blocking(hub, Mode::regular(), false);
        if (!freed) log().warn("freeing old versions: {}", freed.error().message());
        wait = when.interval;
    }
}

}  // namespace cleanup_task

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    hub->runtime.spawn([hub, when = schedule()]() { return cleanup_task::loop(hub, when); });
}

// A setting that cannot be parsed is shown as 30 days. Without a cleaner, or before figures were
// set, just the retention is filled in, so "no pass yet" differs from zero bytes.
velkaron_interface::table::OldVersions shown(std::string_view keep_old, const Cleaner* cleaner) {
    velkaron_interface::table::OldVersions out;
    auto keep = Keep::parse(keep_old);
    out.keep = keep ? keep->text() : Keep::days(30).text();
    std::optional<Figures> figures;
    if (cleaner) figures = cleaner->seen();
    if (figures) {
        out.at = figures->at;
        out.bytes = figures->bytes;
        velkaron_interface::table::OnlyHere here;
        here.files = figures->only_here_files;
        here.bytes = figures->only_here_bytes;
        out.only_here = here;
        out.unchecked = figures->unchecked;
    }
    return out;
}

velkaron_interface::table::OldVersions shown(daemon::Daemon& hub) {
    std::string keep_old = hub.config()->keep_old;
    return shown(keep_old, hub.cleaner.get());
}

}  // namespace velkarond::cleanup
