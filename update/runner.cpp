#include "update/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include "update/deadline.hpp"
#include "update/fsutil.hpp"
#include "update/text.hpp"

extern char** environ;

namespace velkaron_update::system {

namespace {

using namespace std::chrono_literals;

constexpr auto exit_poll = 20ms;
// Once both pipes are closed the exit is usually a moment away.
constexpr auto closed_poll = 1ms;

using fsutil::File;

struct Pipe {
    File read, write;
};

error::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error::last_os_error());
    return Pipe{File(fds[0]), File(fds[1])};
}

// The spawn settings, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads the pipe to its end on a thread of its own that owns the descriptor
// and the buffer, so a reader left behind after a kill touches nothing of
// the caller's.
std::future<std::string> start_reader(File fd) {
    std::promise<std::string> promise;
    std::future<std::string> result = promise.get_future();
    std::thread([fd = std::move(fd), promise = std::move(promise)]() mutable {
        try {
            std::string buffer;
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(fd.fd(), chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            (void)fd.close();
            promise.set_value(std::move(buffer));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return result;
}

// A reader that ended abnormally counts as having read nothing.
std::string collect(std::future<std::string>& reader) {
    try {
        return text::lossy(reader.get());
    } catch (...) {
        return {};
    }
}

error::Error timed_out(const std::filesystem::path& program) {
    return error::Error::io(std::make_error_code(std::errc::timed_out),
                            text::of_path(program) + " timed out");
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

error::Result<Output> SystemRunner::run(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
    auto out = make_pipe();
    if (!out) return std::unexpected(std::move(out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(std::move(err.error()));

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.fd(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.fd(), 2);
    // The child starts with no blocked signals and the default SIGPIPE, which
    // a caller that writes to sockets may have ignored.
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &pipe_signal);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    (void)out->write.close();
    (void)err->write.close();
    if (spawned != 0) return std::unexpected(error::Error::io({spawned, std::system_category()}));

    std::future<std::string> out_reader, err_reader;
    try {
        out_reader = start_reader(std::move(out->read));
        err_reader = start_reader(std::move(err->read));
    } catch (const std::system_error& e) {
        kill_and_reap(pid);
        return std::unexpected(error::Error::io(e.code()));
    }

    const auto deadline = deadline_after(std::chrono::steady_clock::now(), limit);
    int status = 0;
    std::optional<std::chrono::steady_clock::time_point> pipes_closed_at;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::last_os_error());
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_and_reap(pid);
            return std::unexpected(timed_out(program));
        }
        const auto pause = std::min<std::chrono::steady_clock::duration>(exit_poll, deadline - now);
        if (!pipes_closed_at) {
            // A child closes its pipes as it exits: wake then, not at the
            // next poll, so a short command costs no 20 ms pause.
            const auto until = now + pause;
            if (out_reader.wait_until(until) == std::future_status::ready &&
                err_reader.wait_until(until) == std::future_status::ready)
                pipes_closed_at = std::chrono::steady_clock::now();
        } else if (now - *pipes_closed_at < exit_poll) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                closed_poll, pause));
        } else {
            // It closed its pipes but lives on.
            std::this_thread::sleep_for(pause);
        }
    }

    // A program that left a background child holding its pipes has exited,
    // but its output never ends: the time limit holds for that wait too.
    if (out_reader.wait_until(deadline) != std::future_status::ready ||
        err_reader.wait_until(deadline) != std::future_status::ready)
        return std::unexpected(timed_out(program));

    Output output;
    output.stdout = collect(out_reader);
    output.stderr = collect(err_reader);
    output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

}  // namespace velkaron_update::system
