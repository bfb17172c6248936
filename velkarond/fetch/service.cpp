// The rate sampler and the fetch loop.

#include "velkarond/fetch/service.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/beat.hpp"
#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "velkarond/fetch/pass.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::fetch {

namespace {

using namespace std::chrono_literals;

constexpr int SLEEPS = 20;
constexpr auto SLEEP = 500ms;
constexpr auto SETTLE = 100ms;
// The first pass waits this long after the start: its plan looks at every
// entry of a long conversation under the core lock (later plans only at
// those placed since), and the requests a start brings (a client asking
// for the status) are then answered first rather than after it.
constexpr auto FIRST_PASS_AFTER = 500ms;

}  // namespace

asio::awaitable<void> sample_rate(std::shared_ptr<daemon::Daemon> hub) {
    using namespace asio::experimental::awaitable_operators;
    using namespace std::chrono_literals;
    RateWindow window;
    velkaron_platform::timer::Interval every(1s);
    auto stop = hub->stopping.subscribe();
    const auto stopped = [](bool v) { return v; };
    for (;;) {
        co_await every.tick();
        bool steady = false;
        hub->progress.update([&](Figures& f) {
            f.rate = window.add(f.bytes_fetched);
            steady = window.steady() && f.rate == 0;
        });
        if (hub->stopping.get()) co_return;
        if (!steady) continue;
        // Nothing fetched over the window: the samples to come would all be
        // the same until bytes arrive, so the next is a second after they do.
        (void)co_await (hub->progress.fetched() || stop.wait_for(stopped));
        if (hub->stopping.get()) co_return;
        every.reset();
    }
}

namespace {

// Until the change counter moves, the next 10 s beat, or (after a failed
// pass) the own devices online change; the stop signal ends it too. False
// when only the time passed: there is then nothing to let settle.
asio::awaitable<bool> wait_for_work(daemon::Daemon& hub, velkaron_platform::watch::Receiver<std::uint64_t>& changes,
                                    velkaron_platform::watch::Receiver<bool>& stop, bool last_failed) {
    if (!last_failed) {
        // Nothing to look at in between: one wait for the whole span, of
        // quiet waits, since it mostly passes with neither moving and each
        // loser would unwind as an exception. It ends on the beat the
        // daemon's other loops keep, so an idle daemon wakes once for all.
        const auto stopped = [](bool v) { return v; };
        const auto until = velkaron_platform::timer::next_beat(velkaron_platform::timer::Clock::now(), SLEEP * SLEEPS);
        auto woke = co_await velkaron_platform::race::first(velkaron_platform::timer::quiet_sleep_until(until),
                                                            changes.quiet_changed(), stop.quiet_wait_for(stopped));
        co_return woke.index() != 0;
    }
    const auto reference = online_keys(hub);
    for (int i = 0; i < SLEEPS; ++i) {
        auto changed = changes.changed();
        auto woke = co_await velkaron_platform::timer::timeout(SLEEP, std::move(changed));
        if (woke || changes.has_changed() || hub.stopping.get()) co_return true;
        if (last_failed && online_keys(hub) != reference) co_return true;
    }
    co_return true;
}

// After a pass, at least this many times what its plan took before the
// next (and at most MOST_REST): planning reads every held space under the
// core lock, and a long conversation under way changes the hub at every
// message; so the plans take at most a fifth of the lock, however long the
// history.
constexpr int REST_PER_PASS = 4;
constexpr auto MOST_REST = 5s;

// A blob found complete stays complete until the store removes an object
// (a clean-up pass, a damaged copy thrown away): until then a pass lists
// only the blobs not yet complete, so that a pass after a commit of many
// new files costs those files and not every chunk of every file held. A
// pass that fails, a removal since the last pass began, and a minute
// since the last full pass each make the next one list every blob again.
constexpr auto FULL_PASS_EVERY = 60s;

// Which store, and how many objects it has removed.
using Removals = std::pair<const void*, std::uint64_t>;

Removals removals(const daemon::Daemon& hub) {
    if (!hub.net || !hub.net->objects) return {nullptr, 0};
    return {hub.net->objects.get(), hub.net->objects->removals()};
}

asio::awaitable<void> fetch_loop(std::shared_ptr<daemon::Daemon> hub) {
    auto changes = hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    {
        const auto stopped = [](bool v) { return v; };
        (void)co_await velkaron_platform::race::first(velkaron_platform::timer::quiet_sleep(FIRST_PASS_AFTER),
                                                      stop.quiet_wait_for(stopped));
        if (hub->stopping.get()) co_return;
    }
    Completed completed;
    BlobNodes nodes;
    // The store's removals when the completed blobs were last all found held.
    std::optional<Removals> trusted;
    std::chrono::steady_clock::time_point full_at{};
    for (;;) {
        std::chrono::steady_clock::duration took{};
        const auto began = std::chrono::steady_clock::now();
        const auto removed = removals(*hub);
        const bool full = trusted != removed || began - full_at >= FULL_PASS_EVERY;
        auto done = co_await pass(hub, completed, &took, !full, &nodes);
        if (full) full_at = began;
        trusted = done ? std::optional(removed) : std::nullopt;
        const bool failed = !done;
        if (failed) {
            const auto text = done.error().message();
            log().debug("background fetch: {}", text);
            hub->progress.update([&](Figures& f) { f.last_error = text; });
        }
        if (hub->stopping.get()) co_return;
        const auto passed = std::chrono::steady_clock::now();
        const bool moved = co_await wait_for_work(*hub, changes, stop, failed);
        const auto rest = std::min<velkaron_platform::timer::Clock::duration>(REST_PER_PASS * took, MOST_REST);
        if (moved) {
            co_await velkaron_platform::timer::sleep(std::max<velkaron_platform::timer::Clock::duration>(SETTLE, rest));
        } else if (std::chrono::steady_clock::now() < passed + rest) {
            // Only the beat came: the rest is kept, with no change to settle.
            co_await velkaron_platform::timer::sleep_until(passed + rest);
        }
        if (hub->stopping.get()) co_return;
    }
}

}  // namespace

std::uint64_t RateWindow::add(std::uint64_t fetched) {
    samples_.push_back(fetched);
    if (samples_.size() > WINDOW) samples_.pop_front();
    if (samples_.size() < 2) return 0;
    return minus(samples_.back(), samples_.front()) / (samples_.size() - 1);
}

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    hub->runtime.spawn([hub] { return sample_rate(hub); });
    hub->runtime.spawn([hub] { return fetch_loop(hub); });
}

}  // namespace velkarond::fetch
