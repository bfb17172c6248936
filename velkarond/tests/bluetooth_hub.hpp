#pragma once
// A hub on a scratch data directory with a Bluetooth radio on an in-memory
// medium, its periods shortened, and the Bluetooth service's log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contact/ble_memory.hpp"
#include "platform/timer.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace bt = velkarond::bluetooth;
namespace ble = velkaron_contact::ble;
using namespace std::chrono_literals;

inline bool soon(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One end of an in-memory channel ends when the other was shut down.
inline bool closed(const ble::ChannelPtr& ch, velkaron_platform::runtime::Runtime& rt) {
    std::array<std::uint8_t, 8> buf{};
    auto r = rt.handle().block_on(velkaron_platform::timer::timeout(5s, ch->read_some(buf)));
    return r && (!*r || **r == 0);
}

// The channel number the hub's radio listens on, 0 while off.
inline std::uint16_t psm_of(velkarond::daemon::Daemon& hub) {
    auto& st = bt::state(hub);
    std::lock_guard g(st.status_mutex);
    return st.status.psm.value_or(0);
}

// A service's log lines at every level (the Bluetooth service's unless
// named), while it lives.
class BluetoothLog : public velkarond_test::LogCapture {
  public:
    explicit BluetoothLog(std::string name = "velkarond::bluetooth")
        : LogCapture({std::move(name)}, spdlog::level::debug, 256, true) {}
    // Whether a line at the level holds `part`.
    bool holds(spdlog::level::level_enum level, std::string_view part) const {
        for (const auto& line : lines(level))
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // How many lines at the level say exactly `text`.
    std::size_t count(spdlog::level::level_enum level, std::string_view text) const {
        std::size_t n = 0;
        for (const auto& line : lines(level))
            if (line == text) ++n;
        return n;
    }
};

class BluetoothHub : public ::testing::Test {
  protected:
    void SetUp() override {
        ether = ble::MemoryEther::make(runtime.handle());
        auto lock = velkarond::daemon::Daemon::take(paths);
        ASSERT_TRUE(lock) << lock.error().message();
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        // Kept off through a reload of the settings file, which names none.
        config.this_run.no_mount = true;
        auto started = runtime.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths, std::move(config), std::move(*lock)));
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        auto& timing = bt::state(*hub).timing;
        timing.tick = 20ms;
        timing.supervise = 50ms;
        timing.retry = 20ms;
        timing.refresh = 300ms;
        timing.refresh_pairing = 100ms;
    }
    void TearDown() override {
        if (hub) {
            hub->stop();
            hub->endpoint.close();
        }
        hub.reset();
        runtime.shutdown(2000ms);
    }
    void set_mode(const char* mode) {
        hub->config()->bluetooth = mode;
        hub->bluetooth_wake.notify_one();
    }
    bool on() { return bt::state(*hub).is_on(); }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{3, "bluetooth-test"};
    std::shared_ptr<ble::MemoryEther> ether;
    std::shared_ptr<velkarond::daemon::Daemon> hub;
};

}  // namespace
