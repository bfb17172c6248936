/*
 * Keeps one unit as a small state machine behind a single mutex, moved from two sides. Commands
 * arrive through run, which records each call and then answers it from the state, from a script or
 * by running the real program. A supervisor thread reaps the child when it ends by itself and
 * makes the delayed restart. Private functions that touch the state expect the mutex to be held
 * already, while the public ones take it themselves and return copies. The destructor stops the
 * child first and then joins the thread.
 */
#pragma once
// A per-user service manager for tests: a Runner that answers the
// "systemctl --user" commands the deployment uses for "velkaron.service" and
// runs "<installed program> daemon" as a real child, played as a simple
// service that restarts on failure: active as soon as the child is started,
// restarted a short delay after a failed exit (counted in NRestarts), and
// failed once the start limit is hit. "loginctl" and "journalctl" answer from
// scripts; every other program runs for real.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/paths.hpp"
#include "update/runner.hpp"
#include "update/tests/scripted_runner.hpp"

// POSIX leaves it to the program to declare this; spawn builds the child's environment from it.
extern char** environ;

namespace velkaron_update::testing {

// The two failing kinds differ for the caller: NoBus gives an output whose success is false,
// Missing gives an error and no output at all.
enum class FakeServiceManagerKind {
    Running,  // answers
    NoBus,    // runs, but cannot reach a user manager
    Missing,  // "systemctl" cannot be started
};

// With the defaults, five starts inside five minutes are let through and a sixth is refused. The
// manager keeps its own constant copy, so changes made after construction have no effect.
struct FakeServiceOptions {
    // RestartSec, shrunk for tests.
    std::chrono::milliseconds restart_delay{50};
    // StartLimitBurst starts within StartLimitIntervalSec.
    unsigned start_limit_burst = 5;
    std::chrono::milliseconds start_limit_interval{300000};
    FakeServiceManagerKind manager = FakeServiceManagerKind::Running;
    // Added to the service's environment, as Environment= lines would.
    std::map<std::string, std::string> environment;
};

class FakeServiceManager final : public system::Runner {
  public:
    using Clock = std::chrono::steady_clock;

    using Manager = FakeServiceManagerKind;
    using Options = FakeServiceOptions;

    explicit FakeServiceManager(paths::Paths paths, Options options = {})
        : paths_(std::move(paths)), options_(std::move(options)) {
        // Started in the body, once every member is initialised, because the thread uses them at
        // once.
        supervisor_ = std::thread([this] { supervise(); });
    }

    ~FakeServiceManager() override {
        {
            std::unique_lock lock(mutex_);
            // Set under the same lock as the stop, so the supervisor cannot slip in a restart
            // between them: when it next gets the mutex it sees the flag and leaves.
            closing_ = true;
            stop_locked();
        }
        wake_.notify_all();
        // Joined with the mutex released. The supervisor needs the mutex to return from its wait,
        // so joining inside the block above would deadlock.
        supervisor_.join();
    }

    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

    // The answer of "loginctl" or "journalctl" (none given: cannot start).
    void script(const std::string& program, error::Result<system::Output> answer) {
        std::lock_guard lock(mutex_);
        // The answer is kept and given to every later call of the program, whatever its arguments,
        // until another script replaces it.
        scripts_.insert_or_assign(program, std::move(answer));
    }

    // Names are compared exactly, so a full path to systemctl would run the real one. The limit is
    // recorded for each call but applies only to programs that run for real.
    error::Result<system::Output> run(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) override {
        const std::string name = program.native();
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is known, so refused and failed commands count too.
            calls_.push_back(Call{name, args, limit});
            if (name == "systemctl") return systemctl(args);
            if (name == "loginctl" || name == "journalctl") {
                const auto it = scripts_.find(name);
                if (it == scripts_.end()) return not_found();
                return it->second;
            }
        }
        // Runs without the mutex: a slow program must not hold up the supervisor or the accessors.
        return system::SystemRunner().run(program, args, limit);
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls of "systemctl" whose first argument after "--user" is `verb`.
    std::size_t count(const std::string& verb) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Call& c : calls_)
            n += c.program == "systemctl" && c.args.size() > 1 && c.args[1] == verb;
        return n;
    }
    std::string active_state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Goes back to zero on a start or restart by hand, unlike starts(), which only grows.
    std::uint64_t restarts() const {
        std::lock_guard lock(mutex_);
        return n_restarts_;
    }
    // Zero when no child runs. The supervisor may replace the child right after this returns, so
    // the value is a snapshot.
    pid_t main_pid() const {
        std::lock_guard lock(mutex_);
        return pid_;
    }
    bool enabled() const {
        std::lock_guard lock(mutex_);
        return enabled_;
    }
    // How many times the daemon was started, by hand or by a restart.
    std::size_t starts() const {
        std::lock_guard lock(mutex_);
        return starts_total_;
    }

  private:
    static error::Result<system::Output> not_found() {
        return std::unexpected(
            error::Error::io(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    static system::Output ok(std::string out = {}) { return {std::move(out), {}, true}; }
    static system::Output fail(std::string err) { return {{}, std::move(err), false}; }

    bool unit_exists() const { return std::filesystem::exists(paths_.unit_file()); }

    // The order of the checks decides the answer: first whether there is a manager at all, then
    // "--user", then the verbs that need no unit, and only then the unit's name. The mutex is held
    // until the answer is ready, so a command that stops the child blocks the accessors meanwhile.
    error::Result<system::Output> systemctl(const std::vector<std::string>& args) {
        if (options_.manager == Manager::Missing) return not_found();
        if (options_.manager == Manager::NoBus)
            return fail("Failed to connect to bus: No medium found\n");
        if (args.size() < 2 || args[0] != "--user") return fail("Unknown command.\n");
        const std::string& verb = args[1];
        const std::vector<std::string> rest(args.begin() + 2, args.end());
        const bool names_unit = std::find(rest.begin(), rest.end(), service) != rest.end();

        if (verb == "show-environment") return ok("HOME=" + paths_.bin_dir.string() + "\n");
        if (verb == "daemon-reload") return ok();
        if (!names_unit) return fail("Unit name missing.\n");
        // Prints the state in every case but succeeds only for "active", so a unit waiting for its
        // restart prints "activating" and fails.
        if (verb == "is-active") {
            system::Output out{state_ + "\n", {}, state_ == "active"};
            return out;
        }
        if (verb == "show") return ok(show(rest));
        if (verb == "enable" || verb == "disable") {
            if (!unit_exists())
                return fail("Failed to " + verb + " unit: Unit file " + service +
                            " does not exist.\n");
            enabled_ = verb == "enable";
            if (verb == "disable" && std::find(rest.begin(), rest.end(), "--now") != rest.end())
                stop_locked();
            return ok();
        }
        if (verb == "start" || verb == "restart") {
            if (!unit_exists())
                return fail("Failed to " + verb + " " + service + ": Unit " + service +
                            " not found.\n");
            if (verb == "restart") stop_locked();
            // Already running, or waiting for its automatic restart: nothing changes, the restart
            // count is kept and no start is charged to the limit.
            if (verb == "start" && (state_ == "active" || state_ == "activating")) return ok();
            // A start by hand clears the count of automatic restarts.
            n_restarts_ = 0;
            restart_at_.reset();
            // Starts by hand are charged to the same limit as automatic ones, so after a crash
            // loop this fails until reset-failed or until old starts leave the interval.
            if (!start_locked())
                return fail("Job for " + service +
                            " failed because start of the service was attempted too often.\n");
            return ok();
        }
        if (verb == "stop") {
            stop_locked();
            return ok();
        }
        if (verb == "reset-failed") {
            if (state_ == "failed") state_ = "inactive";
            // Without this the next start would be refused again at once. It happens in any state,
            // not just after a failure.
            start_times_.clear();
            return ok();
        }
        return fail("Unknown command verb " + verb + ".\n");
    }

    // Properties as "--property=A,B" or "-p A" ask for them, in that order.
    std::string show(const std::vector<std::string>& rest) const {
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            std::string list;
            if (rest[i].starts_with("--property=")) list = rest[i].substr(11);
            if (rest[i] == "-p" && i + 1 < rest.size()) list = rest[++i];
            // For "ActiveState,MainPID" (19 characters) the comma at 11 ends the first name and
            // start becomes 12. No comma follows, so min gives 19, the second name is taken, and
            // start becomes 20, which ends the loop.
            for (std::size_t start = 0; !list.empty() && start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                wanted.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        }
        if (wanted.empty()) wanted = {"ActiveState", "MainPID", "NRestarts", "UnitFileState"};
        std::string out;
        // Names the fake does not know add no line, and no error either.
        for (const std::string& p : wanted) {
            if (p == "ActiveState") out += "ActiveState=" + state_ + "\n";
            if (p == "MainPID") out += "MainPID=" + std::to_string(pid_) + "\n";
            if (p == "NRestarts") out += "NRestarts=" + std::to_string(n_restarts_) + "\n";
            if (p == "UnitFileState")
                out += std::string("UnitFileState=") + (enabled_ ? "enabled" : "disabled") + "\n";
        }
        return out;
    }

    // Starts the daemon unless the start limit is hit (then failed).
    bool start_locked() {
        const Clock::time_point now = Clock::now();
        // Times are added in order, so the oldest is at the front and the loop can stop at the
        // first one still inside the interval.
        while (!start_times_.empty() && now - start_times_.front() > options_.start_limit_interval)
            start_times_.pop_front();
        // With a burst of 3, three remembered starts refuse the fourth. A refused start is not
        // remembered, so trying again does not lengthen the wait.
        if (start_times_.size() >= options_.start_limit_burst) {
            state_ = "failed";
            pid_ = 0;
            return false;
        }
        start_times_.push_back(now);
        ++starts_total_;
        pid_ = spawn();
        // Set before the check below, because exited_locked replaces it with "activating". In the
        // other order a program that never ran would stay "active".
        state_ = "active";
        // A program that cannot be started fails at once, as the exec of a
        // simple service does.
        if (pid_ <= 0) exited_locked(false);
        return true;
    }

    pid_t spawn() const {
        const std::filesystem::path program = paths_.bin();
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string key(entry.substr(0, entry.find('=')));
            // Inherited entries with the same key are dropped, so the child sees one value for it
            // and not two, of which it might read the wrong one.
            if (!options_.environment.contains(key)) env_text.emplace_back(entry);
        }
        for (const auto& [key, value] : options_.environment) env_text.push_back(key + "=" + value);
        std::vector<char*> envp;
        // These pointers go into the strings of env_text, so they are taken only once it is
        // complete; a later push_back could move the strings.
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program.native(), arg1 = "daemon";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Zero stands for a failed spawn. Where a failed exec shows up as a child exiting with 127
        // instead, the supervisor handles it as a failed exit, with the same result.
        return rc == 0 ? pid : 0;
    }

    // The main process ended by itself: Restart=on-failure.
    void exited_locked(bool clean) {
        // The child has been reaped or never existed. Its number may pass to another process, so
        // it must not be kept for a later kill.
        pid_ = 0;
        if (clean) {
            state_ = "inactive";
            return;
        }
        state_ = "activating";  // auto-restart
        // Only sets the time. The supervisor makes the start when it is due, and the start limit
        // then decides between "active" and "failed".
        restart_at_ = Clock::now() + options_.restart_delay;
    }

    void stop_locked() {
        // Dropped first, so a stop also cancels a restart that is waiting while no child runs.
        restart_at_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            int status;
            // Zero means the child is still running; its pid, once reaped, or -1 on an error ends
            // the loop. The mutex is held throughout, so the supervisor cannot reap the child
            // first.
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                // A child that ignores SIGTERM for ten seconds is killed, then waited for without
                // WNOHANG so that no zombie stays behind.
                if (Clock::now() >= deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        pid_ = 0;
        // Stopping does not clear a failure; that takes reset-failed or a start that is let
        // through.
        if (state_ != "failed") state_ = "inactive";
    }

    void supervise() {
        std::unique_lock lock(mutex_);
        while (!closing_) {
            if (pid_ > 0) {
                int status;
                // Waits for this one pid. Waiting for any child would take the exit status of
                // programs that the real runner is waiting for.
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                    exited_locked(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            if (restart_at_ && Clock::now() >= *restart_at_) {
                // Cleared before the start, because a spawn that fails sets a new restart time
                // inside start_locked. Clearing it afterwards would leave the unit "activating"
                // for good.
                restart_at_.reset();
                // A refused start is not counted: with a burst of 3 a crashing daemon ends with
                // three starts and two restarts.
                if (start_locked()) ++n_restarts_;
            }
            // Releases the mutex while waiting, which is when commands and accessors get their
            // turn. An early wake-up does no harm, as each pass checks everything again.
            wake_.wait_for(lock, std::chrono::milliseconds(2));
        }
    }

    const std::string service = "velkaron.service";
    const paths::Paths paths_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::map<std::string, error::Result<system::Output>> scripts_;
    std::vector<Call> calls_;
    bool enabled_ = false;
    std::string state_ = "inactive";
    // Above zero only for a child not yet reaped, so the number cannot belong to another process
    // when it is signalled.
    pid_t pid_ = 0;
    std::uint64_t n_restarts_ = 0;
    // Goes together with the state "activating": exited_locked sets both, and a stop or the due
    // restart ends both.
    std::optional<Clock::time_point> restart_at_;
    // Oldest first, holding the starts let through, by hand or automatic, that still count towards
    // the limit.
    std::deque<Clock::time_point> start_times_;
    std::size_t starts_total_ = 0;
    std::thread supervisor_;
};

}  // namespace velkaron_update::testing
