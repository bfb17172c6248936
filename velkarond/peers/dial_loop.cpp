#include <asio/experimental/awaitable_operators.hpp>

#include "platform/beat.hpp"

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;

// Waits for nothing: the loop's wake-up while rendezvous is not bound.
asio::awaitable<void> never() {
    velkaron_platform::notify::Notify none;
    co_await none.notified();
}

// The 2 s beat, pass after pass; it never ends by itself. The waits raced
// against it stay armed across its ticks: racing them anew at every tick
// cancelled two of them each time, and each cancelled wait unwinds as an
// exception, which cost an idle daemon more than the pass itself.
asio::awaitable<void> passes(std::shared_ptr<Sessions> sessions, PeerClock::Mono& next,
                             velkaron_platform::watch::Receiver<bool>& stopping) {
    for (;;) {
        co_await sessions->clock.sleep_until(next);
        next += 2s;
        if (stopping.get()) co_return;
        const Verdict verdict = sessions->pass(sessions->clock.mono());
        if (verdict != Verdict::None) sessions->connect_to(verdict == Verdict::Sparing);
    }
}

}  // namespace

asio::awaitable<void> dial_loop(std::shared_ptr<Sessions> sessions,
                                velkaron_platform::watch::Receiver<bool> stopping) {
    using namespace asio::experimental::awaitable_operators;
    // Named for g++ 12, which destroys a lambda written inside a co_await twice.
    const auto stopped = [](bool v) { return v; };
    // On the beat LAN discovery keeps too: one wake-up for both.
    auto next = velkaron_platform::timer::on_beat(sessions->clock.mono() + 2s, 2s);
    sessions->connect_to(false);
    // The people turned to (rendezvous' dial-now set) are dialled at once;
    // the beat keeps its own time meanwhile.
    for (;;) {
        auto beat = passes(sessions, next, stopping);
        auto wake = sessions->rendezvous.dial_wake ? sessions->rendezvous.dial_wake() : never();
        // The stop ends the wait at once: a loop left sleeping would keep
        // the stopped hub's sessions, and through them its ports, for a tick.
        auto stop = stopping.wait_for(stopped);
        auto woke = co_await (std::move(beat) || std::move(wake) || std::move(stop));
        if (woke.index() != 1 || stopping.get()) co_return;
        std::set<Key32> people;
        if (sessions->rendezvous.take_dial_now) people = sessions->rendezvous.take_dial_now();
        const std::vector<Key32> list(people.begin(), people.end());
        sessions->turned_to(list);
    }
}

}  // namespace velkarond::daemon
