/*
 * Chooses between the one-shot modes and the service run, and turns the outcome into an exit
 * status. program_main calls main_steps, which reads the options, works out the paths and then
 * either writes one reply through write_out and returns, or builds a runtime, starts the daemon
 * task on it and blocks until that task ends. A refused clear is an ordinary reply on standard
 * output with status 1, while an Error travels back to program_main, which prints it on standard
 * error and also gives 1. Logging is set up on the service path alone.
 */
#include "velkarond/hub/program.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "interface/client.hpp"
#include "interface/request.hpp"
#include "interface/table/done.hpp"
#include "interface/table/requests.hpp"
#include "interface/typed/message.hpp"
#include "platform/processors.hpp"
#include "platform/runtime.hpp"
#include "velkarond/control/ask.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/files/clear.hpp"
#include "velkarond/hub/lock.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond {

namespace {

using namespace std::chrono_literals;

// The one-shot modes answer a client that reads one reply from standard
// output.
constexpr std::string_view clear_readable =
    "This version can read the Velkaron data here, so it is not removed this way. `velkaron clear` "
    "removes it, and asks first. Nothing was changed.";

constexpr std::string_view clear_nothing =
    "There is no Velkaron data here that this version cannot read. Nothing was changed.";

constexpr std::string_view clear_running =
    "Velkaron is running on this data. Stop it first. Nothing was changed.";

// Whether a daemon runs on the data: one answers on its control endpoint
// (with a status, a refusal, or a reply this build cannot read), or the
// data-directory lock is held. A failure to check the lock is its refusal.
std::expected<bool, std::string> daemon_running(const paths::Paths& paths) {
    namespace table = velkaron_interface::table;
    velkaron_interface::client::Pages<table::StatusArgs, table::StatusReply> pages(table::STATUS,
                                                                                  {});
    auto asked = control::ask(paths.socket, pages);
    // An error that holds something other than Error means the endpoint did answer, so it counts
    // as running. A plain Error leaves the question open, since a daemon can hold the lock without
    // answering, and the lock decides.
    if (asked || !std::holds_alternative<Error>(asked.error())) return true;
    auto held = lock::held(paths);
    if (!held) return std::unexpected(lock::cannot(paths, held.error()));
    return *held;
}

// The clear mode: none when the data was cleared, else the refusal.
std::optional<std::string> clear_answer(const paths::Paths& paths) {
    // Asked before the marker is looked at, so a running daemon is reported whatever the marker
    // says. A lock that cannot be checked also ends here as a refusal, so nothing is removed while
    // the answer is unknown.
    auto running = daemon_running(paths);
    if (!running) return running.error();
    if (*running) return std::string(clear_running);
    const auto marker = format::of(paths.data_dir);
    using Kind = format::MarkerState::Kind;
    if (marker.kind == Kind::Current) return std::string(clear_readable);
    if (marker.kind == Kind::CannotRead) return format::cannot_tell(paths.data_dir);
    // Current and CannotRead have returned by now. A remaining kind is cleared if
    // removable_unasked agrees, else it is answered as nothing to clear.
    if (!format::removable_unasked(paths.data_dir)) return std::string(clear_nothing);
    auto cleared = clear::clear(paths, false);
    if (cleared) return std::nullopt;
    // A daemon may start between the check above and the clearing, so a busy error gets the same
    // refusal as a daemon found earlier.
    if (cleared.error().code() == std::errc::device_or_resource_busy) return std::string(clear_running);
    return "Not all of it could be removed: " + cleared.error().message();
}

std::expected<int, Error> main_steps(std::span<const std::string_view> args) {
    auto options = read_options(args);
    if (!options) return std::unexpected(options.error());
    auto paths = paths::Paths::from_env();

    // The store report: the marker's finding and what the directory holds.
    if (options->mode == Options::Mode::Store) {
        if (auto written = write_out(format::report(paths.data_dir)); !written) {
            return std::unexpected(Error::io("cannot write the reply", written.error()));
        }
        return 0;
    }
    if (options->mode != Options::Mode::Run) {
        const auto refused = clear_answer(paths);
        const auto reply = refused ? velkaron_interface::error_reply(1, *refused)
                                   : velkaron_interface::typed::reply_body("--clear", velkaron_interface::table::Done{});
        if (auto written = write_out(reply); !written) {
            return std::unexpected(Error::io("cannot write the reply", written.error()));
        }
        return refused ? 1 : 0;
    }

    std::optional<velkaron_platform::runtime::Runtime> runtime;
    try {
        runtime.emplace(static_cast<unsigned>(velkaron_platform::processors::usable()), "velkarond");
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what(), e.code()));
    }
    init_logging();
    auto handle = runtime->handle();
    auto task = run(handle, std::move(paths), this_run(*options));
    auto outcome = handle.block_on(task.join());
    // Ends the runtime before the outcome is examined, so it is gone on the error returns as well;
    // the outcome is a local value and outlives it.
    runtime.reset();
    // The result has two layers: the outer error is the task's own failure, the inner one is what
    // the service returned.
    if (!outcome) return std::unexpected(Error(outcome.error().message));
    if (!*outcome) return std::unexpected(outcome->error());
    return 0;
}

}  // namespace

std::expected<void, std::error_code> write_out(std::span<const std::uint8_t> bytes) {
    static std::mutex out;
    std::lock_guard g(out);
    // Cleared so that a short write which sets no errno is reported as EIO and not as a stale
    // value from an earlier call.
    errno = 0;
    const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    const bool flushed = std::fflush(stdout) == 0;
    if (n != bytes.size() || !flushed) {
        return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    return {};
}

StartOverrides this_run(const Options& options) {
    StartOverrides out;
    out.listen = options.listen;
    out.name = options.name;
    out.no_discovery = options.no_discovery;
    out.no_mount = true;
    return out;
}

int program_main(std::span<const std::string_view> args) {
    // A peer that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto status = main_steps(args);
    if (status) return *status;
    std::fprintf(stderr, "Error: %s\n", status.error().message().c_str());
    return 1;
}

}  // namespace velkarond
