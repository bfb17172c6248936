/*
 * Repeats the check on the blocking pool, with the pause counted from the end of one check to the
 * start of the next.
 */
#include "velkarond/hub/update_check.hpp"

#include "platform/timer.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::daemon {

asio::awaitable<void> update_checks(velkaron_platform::runtime::Handle runtime, std::filesystem::path settings,
                                    UpdateTask task) {
    for (;;) {
        // The path is copied rather than moved, since the next round needs it again.
        auto job = [settings, make = task.context] { return velkaron_update::check::daily_check(settings, make); };
        auto outcome = co_await runtime.spawn_blocking(std::move(job));
        // A job that failed or never ran tells nothing worth a line.
        if (outcome) {
            // Three layers are told apart: whether the job ran, whether the check succeeded, and
            // whether it found something to announce.
            const auto& checked = *outcome;
            if (!checked) {
                log().debug("update check: {}", checked.error().message());
            } else if (*checked) {
                log().info("{}", velkaron_update::check::announcement(**checked));
            }
        }
        co_await velkaron_platform::timer::sleep(task.period);
    }
}

}  // namespace velkarond::daemon
