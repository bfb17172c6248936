#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

asio::awaitable<void> dial_loop(std::shared_ptr<Sessions> sessions,
                                velkaron_platform::watch::Receiver<bool> stopping) {
    using namespace std::chrono_literals;
    // The user turning to people wakes this loop once rendezvous keeps a
    // set of people turned to; until then only the ticks do.
    auto next = sessions->clock.mono();
    sessions->connect_to(false);
    for (;;) {
        next += 2s;
        co_await sessions->clock.sleep_until(next);
        if (stopping.get()) break;
        const Verdict verdict = sessions->pass(sessions->clock.mono());
        if (verdict != Verdict::None) sessions->connect_to(verdict == Verdict::Sparing);
    }
}

}  // namespace velkarond::daemon
