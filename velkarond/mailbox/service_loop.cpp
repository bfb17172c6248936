#include "velkarond/mailbox/service_loop.hpp"

#include "platform/beat.hpp"
#include "platform/race.hpp"
#include "velkarond/host/hosting_task.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/deliver.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/mailbox/pull.hpp"
#include "velkarond/mailbox/take_in.hpp"

namespace velkarond::mailbox {

namespace service_loop {

using namespace std::chrono_literals;
using daemon::PeerClock;

inline constexpr auto pause = 500ms;

// Whether the hub still runs after the wait for the ticker, a change or the
// stop. The waits that lose end quietly: in an idle daemon each tick would
// otherwise unwind the other two as exceptions.
asio::awaitable<bool> wait(daemon::Daemon& hub, Ticker& ticker,
                           velkaron_platform::watch::Receiver<std::uint64_t>& changes,
                           velkaron_platform::watch::Receiver<bool>& stop) {
    const auto stopped = [](bool v) { return v; };
    auto woke = co_await velkaron_platform::race::first(hub.sessions->clock.quiet_sleep_until(ticker.next()),
                                                        changes.quiet_changed(), stop.quiet_wait_for(stopped));
    if (woke.index() == 0) ticker.ticked();
    if (woke.index() == 1 && std::get<1>(woke) && !*std::get<1>(woke)) co_return false;
    co_return woke.index() != 2 && !hub.stopping.get();
}

// Runs a pass unless the hub stops first, which ends the pass where it
// waits: a stopped hub is let go at once, not after a visit's 30 s.
asio::awaitable<bool> until_stopped(asio::awaitable<void> pass, velkaron_platform::watch::Receiver<bool>& stop) {
    const auto stopped = [](bool v) { return v; };
    auto done = co_await velkaron_platform::race::first(std::move(pass), stop.quiet_wait_for(stopped));
    co_return done.index() == 0;
}

asio::awaitable<void> take_in_task(std::shared_ptr<daemon::Daemon> hub) {
    auto changes = hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    Ticker ticker(hub->sessions->clock, take_in_tick);
    Pause rest(hub->sessions->clock, pause);
    while (co_await wait(*hub, ticker, changes, stop)) {
        co_await rest.kept();
        if (!co_await until_stopped(collect(*hub), stop)) break;
        rest.passed();
    }
}

asio::awaitable<void> main_loop(std::shared_ptr<daemon::Daemon> hub) {
    auto changes = hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    auto& clock = hub->sessions->clock;
    Ticker ticker(clock, main_tick(pull_every()));
    Pause rest(clock, pause);
    std::optional<PeerClock::Mono> last_pull;
    while (co_await wait(*hub, ticker, changes, stop)) {
        co_await rest.kept();
        if (!co_await until_stopped(deliver(*hub), stop)) break;
        const auto now = clock.mono();
        if (!last_pull || now - *last_pull >= pull_every()) {
            last_pull = now;
            if (!co_await until_stopped(pull_all(*hub), stop)) break;
        }
        rest.passed();
    }
}

}  // namespace service_loop

asio::awaitable<void> Pause::kept() {
    if (until_ && clock_.mono() < *until_) co_await clock_.sleep_until(*until_);
}

void Ticker::ticked() {
    // The tick after the first comes on the period's beat, which the
    // daemon's other loops keep too: an idle daemon wakes once for all.
    // Saturates: a period as long as the clock never ticks again.
    next_ = velkaron_platform::timer::next_beat(next_, period_);
}

asio::awaitable<void> collect(daemon::Daemon& hub) {
    if (!hub.mailbox || !outside::serving(hub)) co_return;
    const auto device = hub.keys->signing->public_key();
    std::uint64_t after = 0;
    for (;;) {
        Page page;
        {
            std::lock_guard lock(hub.mailbox->own_mutex);
            page = hub.mailbox->own.fetch(device, after, hub.mailbox->clock());
        }
        for (auto& held : page.items) {
            const auto seq = held.seq;
            if (!co_await take_in(hub, std::move(held))) {
                std::lock_guard lock(hub.mailbox->own_mutex);
                hub.mailbox->own.taken(seq);
            }
            if (hub.stopping.get()) co_return;
        }
        if (!page.more || page.items.empty()) co_return;
        after = page.items.back().seq;
    }
}

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    if (!hub->mailbox || !hub->mailbox->service_loop || !hub->sessions) return;
    if (hub->mailbox->hosting_task) {
        hub->mailbox->hosting_task(hub);
    } else {
        hosting::start(hub);
    }
    hub->runtime.spawn([hub] { return service_loop::take_in_task(hub); });
    hub->runtime.spawn([hub] { return service_loop::main_loop(hub); });
}

}  // namespace velkarond::mailbox
