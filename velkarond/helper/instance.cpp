// One extra instance's life: its thread, its runtime, its lock, start-up and
// run loop, and how it is halted.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <pthread.h>

#include <chrono>
#include <exception>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::helper {

namespace {

using namespace std::chrono_literals;
using HubStarted = std::expected<std::shared_ptr<Daemon>, Error>;

// Joins the thread unless it is the calling one, which cannot wait for
// itself and lets it go instead.
void join(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// The instance's thread: its runtime, then lock, start-up and run loop;
// the hub goes back through `started` once built.
void instance_life(paths::Paths paths, config::Config config, std::string name,
                   velkaron_platform::channel::UnboundedSender<HubStarted> started) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    std::optional<velkaron_platform::runtime::Runtime> runtime;
    try {
        runtime.emplace(2, name);
    } catch (const std::exception& e) {
        (void)started.send(HubStarted(std::unexpect, Error(e.what())));
        return;
    }
    auto handle = runtime->handle();
    std::shared_ptr<Daemon> hub;
    {
        auto lock_file = Daemon::take(paths);
        if (!lock_file) {
            (void)started.send(HubStarted(std::unexpect, lock_file.error()));
            return;
        }
        auto built = handle.block_on(Daemon::start_holding(std::move(paths), std::move(config),
                                                           std::move(*lock_file)));
        if (!built) {
            (void)started.send(HubStarted(std::unexpect, built.error()));
            return;
        }
        hub = std::move(*built);
    }
    // The instance runs on even when its starter no longer waits.
    (void)started.send(HubStarted(hub));
    {
        // Dropped before the run: the starter sees the channel end only
        // through its message.
        auto gone = std::move(started);
    }
    auto ran = handle.block_on(hub->run());
    if (!ran) log().warn("a persona's service stopped: {}", ran.error().message());
    // The thread's hold on the hub goes before the runtime's tasks are
    // ended, so that the last holder (the Helper) is who releases it.
    hub.reset();
    runtime->shutdown(2s);
}

// Nothing may escape the thread: an exception ends the instance with a line
// (before the hub was sent, its starter hears that it did not start).
void guarded_life(paths::Paths paths, config::Config config, std::string name,
                  velkaron_platform::channel::UnboundedSender<HubStarted> started) {
    try {
        instance_life(std::move(paths), std::move(config), std::move(name), std::move(started));
    } catch (const std::exception& e) {
        log().warn("a persona's service stopped: {}", e.what());
    } catch (...) {
        log().warn("a persona's service stopped: an unknown failure");
    }
}

}  // namespace

Helper::Helper(std::shared_ptr<Daemon> instance, std::thread t) : hub(std::move(instance)), thread(std::move(t)) {}

Helper::~Helper() {
    // A handle dropped without a halt (its owner went first) still ends
    // the instance and waits for it: a running thread must not be left
    // behind the handle that owned it.
    auto guard = lock(thread_mutex);
    if (thread && thread->joinable()) {
        hub->stop();
        join(*thread);
    }
}

std::optional<Key32> Helper::identity() const {
    auto core = hub->core();
    if (!core->identity) return std::nullopt;
    return core->identity->log.id();
}

asio::awaitable<std::expected<std::shared_ptr<Helper>, Error>> run_service(paths::Paths paths,
                                                                          config::Config config,
                                                                          std::string thread_name) {
    using Result = std::expected<std::shared_ptr<Helper>, Error>;
    config.this_run.no_mount = true;
    config.this_run.no_discovery = true;
    config.this_run.listen_fixed = true;

    auto [sender, receiver] = velkaron_platform::channel::unbounded<HubStarted>();
    std::thread thread;
    try {
        thread = std::thread(guarded_life, std::move(paths), std::move(config), std::move(thread_name),
                             std::move(sender));
    } catch (const std::system_error& e) {
        co_return Result(std::unexpect, Error(e.what(), e.code()));
    }
    auto answer = co_await receiver.recv();
    if (!answer) {
        join(thread);
        co_return Result(std::unexpect, Error("a persona's service did not start"));
    }
    if (!*answer) {
        // The thread ends by itself once it has sent its error.
        thread.detach();
        co_return Result(std::unexpect, std::move(answer->error()));
    }
    co_return std::make_shared<Helper>(std::move(**answer), std::move(thread));
}

asio::awaitable<void> halt(std::shared_ptr<Helper> helper) {
    // The flag keeps its value, so a halt before the run loop waits on it
    // still ends the instance.
    helper->hub->stop();
    std::optional<std::thread> taken;
    {
        auto guard = lock(helper->thread_mutex);
        taken.swap(helper->thread);
    }
    if (!taken) co_return;
    auto thread = std::make_shared<std::thread>(std::move(*taken));
    if (auto runtime = velkaron_platform::runtime::current()) {
        auto wait = [thread] {
            if (thread->joinable()) thread->join();
        };
        (void)co_await runtime->spawn_blocking(std::move(wait));
    }
    // Without a blocking pool (or one that stopped before running the
    // join), the wait happens here.
    join(*thread);
}

}  // namespace velkarond::helper
