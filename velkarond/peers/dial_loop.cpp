#include <asio/experimental/awaitable_operators.hpp>

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

// Waits for nothing: the loop's wake-up while rendezvous is not bound.
asio::awaitable<void> never() {
    velkaron_platform::notify::Notify none;
    co_await none.notified();
}

}  // namespace

asio::awaitable<void> dial_loop(std::shared_ptr<Sessions> sessions,
                                velkaron_platform::watch::Receiver<bool> stopping) {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    // Named for g++ 12, which destroys a lambda written inside a co_await twice.
    const auto stopped = [](bool v) { return v; };
    auto next = sessions->clock.mono();
    sessions->connect_to(false);
    for (;;) {
        next += 2s;
        // The people turned to (rendezvous' dial-now set) are dialled at
        // once; the tick keeps its own beat meanwhile.
        for (;;) {
            auto tick = sessions->clock.sleep_until(next);
            auto wake = sessions->rendezvous.dial_wake ? sessions->rendezvous.dial_wake() : never();
            // The stop ends the wait at once: a loop left sleeping would keep
            // the stopped hub's sessions, and through them its ports, for a tick.
            auto stop = stopping.wait_for(stopped);
            auto woke = co_await (std::move(tick) || std::move(wake) || std::move(stop));
            if (woke.index() == 2 || stopping.get()) co_return;
            if (woke.index() == 0) break;
            std::set<Key32> people;
            if (sessions->rendezvous.take_dial_now) people = sessions->rendezvous.take_dial_now();
            const std::vector<Key32> list(people.begin(), people.end());
            sessions->turned_to(list);
        }
        const Verdict verdict = sessions->pass(sessions->clock.mono());
        if (verdict != Verdict::None) sessions->connect_to(verdict == Verdict::Sparing);
    }
}

}  // namespace velkarond::daemon
