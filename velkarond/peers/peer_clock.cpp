/*
 * Backs the clock interface with the standard steady and system clocks, and hands both kinds of
 * sleep to the platform timer.
 */
#include "velkarond/peers/peer_clock.hpp"

#include "platform/timer.hpp"

namespace velkarond::daemon {

namespace {

class SystemClock final : public PeerClock {
  public:
    Mono mono() const override { return std::chrono::steady_clock::now(); }
    Wall wall() const override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep_until(Mono when) override {
        return velkaron_platform::timer::sleep_until(when);
    }
    asio::awaitable<bool> quiet_sleep_until(Mono when) override {
        return velkaron_platform::timer::quiet_sleep_until(when);
    }
};

}  // namespace

PeerClock& system_clock() {
    // Built on the first call, which the language makes thread-safe; later callers share the same
    // object.
    static SystemClock clock;
    return clock;
}

}  // namespace velkarond::daemon
