#include <asio/experimental/awaitable_operators.hpp>

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

asio::awaitable<void> dial_loop(std::shared_ptr<Sessions> sessions,
                                velkaron_platform::watch::Receiver<bool> stopping) {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    // Named for g++ 12, which destroys a lambda written inside a co_await twice.
    const auto stopped = [](bool v) { return v; };
    // The user turning to people wakes this loop once rendezvous keeps a
    // set of people turned to; until then only the ticks do.
    auto next = sessions->clock.mono();
    sessions->connect_to(false);
    for (;;) {
        next += 2s;
        // The stop ends the wait at once: a loop left sleeping would keep the
        // stopped hub's sessions, and through them its ports, for a tick.
        auto woke = co_await (sessions->clock.sleep_until(next) || stopping.wait_for(stopped));
        if (woke.index() == 1 || stopping.get()) break;
        const Verdict verdict = sessions->pass(sessions->clock.mono());
        if (verdict != Verdict::None) sessions->connect_to(verdict == Verdict::Sparing);
    }
}

}  // namespace velkarond::daemon
