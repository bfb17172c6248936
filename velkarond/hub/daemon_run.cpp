// The instance's life after start-up: the hub's own loops, the wait for a
// reason to stop, and the orderly stop.

#include <csignal>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/allocator.hpp"
#include "platform/beat.hpp"
#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "velkarond/apps/endpoint.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/contacts/introductions.hpp"
#include "velkarond/copies/checks.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/known/start.hpp"
#include "velkarond/guardians/tend.hpp"
#include "velkarond/fetch/service.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/groups/task.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/hub/version.hpp"
#include "velkarond/mailbox/service_loop.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/net/serve_env.hpp"
#include "velkarond/peers/mount.hpp"
#include "velkarond/recovering/helping.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;

// Logs every closed session and hands it to the sessions' close handling.
asio::awaitable<void> closed_sessions(
    std::shared_ptr<Daemon> hub,
    velkaron_platform::broadcast::Receiver<velkaron_link::endpoint::EndpointEvent> events) {
    using namespace asio::experimental::awaitable_operators;
    // The endpoint's events go on past its graceful close, so the loop also
    // ends on the stopping flag: it must not keep the stopped hub.
    auto stop = hub->stopping.subscribe();
    const auto stopped = [](bool v) { return v; };
    for (;;) {
        auto next = co_await (events.recv() || stop.wait_for(stopped));
        if (next.index() != 0) break;
        auto& event = std::get<0>(next);
        if (!event) {
            if (event.error().kind == velkaron_platform::broadcast::RecvError::Kind::Closed) break;
            continue;
        }
        const auto* closed =
            std::get_if<velkaron_link::endpoint::EndpointEvent::Closed>(&event->v);
        if (!closed) continue;
        log().debug("{}", closed_line(closed->peer, closed->reason));
        hub->sessions->closed_event(closed->peer);
    }
}

// link.json at once, then every 30 s until the instance stops. It ends as
// soon as the stopping flag turns true, so that once the run loop is over no
// task of the hub holds it any more: the hub, its core with its open files
// and its endpoint, goes when its owner lets go, not when the runtime stops.
asio::awaitable<void> save_counters_loop(std::shared_ptr<Daemon> hub) {
    using Clock = velkaron_platform::timer::Clock;
    constexpr auto every = 30s;
    auto stop_seen = hub->stopping.subscribe();
    // Named for g++ 12, which destroys a lambda written inside a co_await twice.
    const auto stopped = [](bool v) { return v; };
    // Ticks missed while busy are not made up: the next is the first beat after.
    auto next = Clock::now();
    for (;;) {
        // Quiet waits: the stop wait loses every tick, and would unwind as
        // an exception each time.
        auto woke = co_await velkaron_platform::race::first(velkaron_platform::timer::quiet_sleep_until(next),
                                                            stop_seen.quiet_wait_for(stopped));
        if (woke.index() == 1 || hub->stopping.get()) break;
        // On the beat the daemon's other loops keep: one wake-up for all.
        const auto now = Clock::now();
        next = velkaron_platform::timer::next_beat(std::max(next, now), every);
        hub->save_counters();
    }
}

// A held space's per-entry tables, the set of ids it offers and its
// conversation's index grow ahead of arrivals to twice what they need, and a
// start builds them to fit: a daemon that took 10^4 messages held some 3 MB
// of live heap a fresh start on the same data did not. Giving that room back
// in the give-back below bounds it, once the daemon is quiet, to nothing past
// what the entries need. The next arrival grows a table again (one copy of
// it); the give-back runs only after a change, and a table already fitting is
// left as it is.
void compact_held(Daemon& hub) {
    auto core = hub.core();
    for (auto& [id, holder] : core->holders) {
        if (holder.space) holder.space->shrink_to_fit();
        holder.ids.shrink_to_fit();
        holder.conversation.shrink_to_fit();
    }
}

// Free heap pages go back to the system once the daemon has been quiet for a few seconds after
// a change (every round at most while changes go on), then once more a round later, and again
// each round while the last one handed back a MiB or more. What a burst of writes, listings or
// syncing freed then goes back soon after it ends, not up to a round later; and what the work
// that follows a change frees without being one (a peer catching up, delivery records saved,
// notices drained) goes back too, where it stayed resident until the next change. A start's
// loading counts as a change. An idle daemon is not woken: the loop waits on the change
// counter. Ends on the stopping flag, as the loop above. VELKARON_TEST_GIVE_BACK_MS sets the
// round (and bounds the quiet) for tests that compare resident sizes.
asio::awaitable<void> give_back_loop(std::shared_ptr<Daemon> hub) {
    using namespace asio::experimental::awaitable_operators;
    std::chrono::milliseconds round = 30s;
    if (auto ms = net::test_setting(Env::system(), "VELKARON_TEST_GIVE_BACK_MS"); ms && *ms > 0)
        round = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 3'600'000));
    const std::chrono::milliseconds quiet = std::min<std::chrono::milliseconds>(3s, round);
    constexpr std::size_t worth_again = 1 << 20;
    auto changes = hub->changes.subscribe();
    auto stop_seen = hub->stopping.subscribe();
    // Named for g++ 12, which destroys a lambda written inside a co_await twice.
    const auto stopped = [](bool v) { return v; };
    const auto give_back = [&hub]() -> asio::awaitable<std::size_t> {
        auto handed = co_await hub->runtime.spawn_blocking([hub] {
            compact_held(*hub);
            return velkaron_platform::allocator::give_back();
        });
        co_return handed ? *handed : 0;
    };
    bool owed = true;
    bool again = false;
    for (;;) {
        if (!owed) {
            if (again) {
                auto woke = co_await (changes.changed() || stop_seen.wait_for(stopped) ||
                                      velkaron_platform::timer::sleep(round));
                if (woke.index() == 1 || hub->stopping.get()) break;
                if (woke.index() == 0 && !std::get<0>(woke)) break;
                if (woke.index() == 2) {
                    again = co_await give_back() >= worth_again;
                    continue;
                }
            } else {
                auto woke = co_await (changes.changed() || stop_seen.wait_for(stopped));
                if (woke.index() == 1 || hub->stopping.get()) break;
                if (!std::get<0>(woke)) break;
            }
        }
        // A span of `quiet` with no change, a round at most.
        const auto began = Clock::now();
        bool still = false;
        do {
            changes.mark_seen();
            auto woke = co_await (velkaron_platform::timer::sleep(quiet) || stop_seen.wait_for(stopped));
            if (woke.index() == 1 || hub->stopping.get()) co_return;
            still = changes.has_changed();
        } while (still && Clock::now() - began < round);
        // Changes still going on owe the next give-back at once.
        owed = still;
        (void)co_await give_back();
        again = true;
    }
}

enum class Reason { Interrupted, Terminated, StopRequested };

asio::awaitable<void> clear_left_mount_task(std::shared_ptr<Daemon> hub) {
    auto clear = [hub] { clear_left_mount(*hub); };
    (void)co_await hub->runtime.spawn_blocking(std::move(clear));
}

const char* reason_text(Reason r) {
    switch (r) {
        case Reason::Interrupted:
            return "interrupted";
        case Reason::Terminated:
            return "terminated";
        case Reason::StopRequested:
            break;
    }
    return "stop requested";
}

}  // namespace

asio::awaitable<std::expected<void, Error>> Daemon::run() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    bool extra;
    {
        auto c = config();
        extra = c->this_run.helper || c->this_run.persona;
    }
    // Set up before the start line, so a notice sent once it shows is caught.
    asio::signal_set signals(runtime.context());
    std::error_code signal_error;
    signals.add(SIGINT, signal_error);
    if (!signal_error) signals.add(SIGTERM, signal_error);
    auto stop_seen = stopping.subscribe();
    // The control endpoint, before the start line: a daemon that cannot be
    // reached does not start.
    // Extra instances: the recovery helper and personas serve no control endpoint.
    std::optional<control::Server> server;
    if (!extra) {
        auto served = control::serve(self);
        if (!served) co_return std::unexpected(std::move(served.error()));
        server = std::move(*served);
    }
    // The application endpoint, right after the control endpoint.
    std::optional<velkaron_platform::runtime::Task<void>> apps_accept;
    if (!extra) {
        auto accepting = apps::serve(self);
        if (!accepting) co_return std::unexpected(std::move(accepting.error()));
        apps_accept = std::move(*accepting);
    }

    const auto tcp = endpoint.tcp_addr();
    log().info("velkaron {} daemon started: data in {}, listening on {}, control socket {}",
               velkarond::version, paths.data_dir.string(), tcp ? socket_addr_text(*tcp) : "",
               paths.socket.string());
    if (!extra && !core()->identity) {
        log().info("this device does not belong to anyone yet: run `velkaron init` (first device) "
                   "or `velkaron pair` (to add it to your other devices)");
    }

    // A dead mount a killed run left on the folder answers every program
    // ENOTCONN until cleared; cleared whether or not this run mounts.
    if (!extra) {
        runtime.spawn([self]() { return clear_left_mount_task(self); });
    }

    // Following: one step before the loops start.
    following::follow(self);

    runtime.spawn([self]() { return accepted_sessions(self); });
    runtime.spawn([self, events = endpoint.events()]() mutable {
        return closed_sessions(self, std::move(events));
    });
    runtime.spawn([sessions = sessions, stop = stopping.subscribe()]() mutable {
        return dial_loop(sessions, std::move(stop));
    });
    runtime.spawn([self]() { return save_counters_loop(self); });
    runtime.spawn([self]() { return give_back_loop(self); });
    // Copy checks: the round task, with the tracker loaded unless set.
    copies::start(self);
    // Blob fetch: the rate sampler and the fetch loop.
    fetch::start(self);
    // Storage clean-up: the periodic pass, in every instance.
    cleanup::start(self);
    // The mailbox: hosting's task, the take-in of the own store, the main
    // loop; in every instance, since the recovery helper and the personas
    // reach their contacts through hosts as any person does.
    mailbox::start(self);
    // Groups: the task that fetches offered groups and the logs they name.
    groups::start(self);
    // Calls: the task that rings kept rings once their group is offered.
    calls::ring_kept(self);
    // Introductions: the service that carries them on after each change.
    introductions::start(self);
    // Names: the task that fills the picture cache.
    names::start(self);
    // The daily update check: the main instance only.
    if (!extra) runtime.spawn(update_checks(runtime, paths.config(), update_task));
    // Network environment: the port-mapping keeper, unless this instance runs no device services.
    if (const auto run = config()->this_run; !run.helper && !run.persona) portmap::start_keeper(*this);
    // Known devices: the probe listener and the paths task, after the keeper.
    if (const auto run = config()->this_run; !run.helper && !run.persona) known::start(*this);
    // Recovery: a recovery under way goes on, the main instance only.
    if (!extra) recovering::resume(self);
    // Guardians: the personas task, the main instance's last service.
    if (!extra) guardians::start_personas(self);
    housekeeping();

    Reason reason = Reason::Interrupted;
    if (!signal_error) {
        // The flag is looked at before waiting: a stop asked before run
        // began ends it at once.
        std::error_code wait_error;
        const auto stopped = [](bool v) { return v; };
        auto first =
            co_await (signals.async_wait(asio::redirect_error(asio::use_awaitable, wait_error)) ||
                      stop_seen.wait_for(stopped));
        if (first.index() == 1) {
            reason = Reason::StopRequested;
        } else if (!wait_error && std::get<0>(first) == SIGTERM) {
            reason = Reason::Terminated;
        }
    }
    signals.cancel();

    log().info("{}", reason_text(reason));
    stopping.send(true);
    // The path goes while it is still ours, so a daemon started since keeps
    // its own; then the listener closes, which ends the accept loop and its
    // hold on the hub (a loop left waiting would keep the hub alive).
    if (server) {
        server->listener->remove_path();
        server->listener->close();
    }
    if (apps_accept) apps_accept->abort();
    // Named for g++ 12, which destroys a temporary of a co_await twice.
    auto release = [self] { unmount(*self); };
    auto unmounted = co_await runtime.spawn_blocking(std::move(release));
    if (!unmounted) co_return std::unexpected(Error("cannot unmount: " + unmounted.error().message));
    save_counters();
    // The delivery records waiting for their next save are written now, not
    // left to the mailbox's end (which a task still holding the hub delays).
    if (mailbox) {
        auto records = [self] { (void)self->mailbox->flush_sent(); };
        (void)co_await runtime.spawn_blocking(std::move(records));
    }
    co_await endpoint.close_gracefully(500ms);
    // Extra instances: the main instance halts the recovery helper, then each persona.
    if (!extra) co_await helper::stop_all(self);
    log().info("stopped");
    co_return std::expected<void, Error>{};
}

}  // namespace velkarond::daemon
