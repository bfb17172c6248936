#pragma once
// Devices for pairing tests: hubs in this process, each with its own data
// directory and runtime, linked on loopback, discovery off unless asked;
// one may be set up with an identity and its account first.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/pair.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace pair = velkarond::pair;
using namespace std::chrono_literals;

inline bool in_time(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class PairDevice {
  public:
    explicit PairDevice(const char* thread) : runtime_(2, thread) {}
    ~PairDevice() {
        if (hub_) {
            hub_->stop();
            (void)runtime_.handle().block_on(running_.join());
            hub_->endpoint.close();
        }
        hub_.reset();
        runtime_.shutdown(2000ms);
    }
    PairDevice(const PairDevice&) = delete;
    PairDevice& operator=(const PairDevice&) = delete;

    // Starts the hub; with `identity` setup gives it one, with its account.
    void start(const std::string& name, bool identity, const std::function<void(velkarond::config::Config&)>& adjust = {}) {
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        // Kept off through a reload of the settings file, which names none.
        config.this_run.no_mount = true;
        config.name = name;
        if (adjust) adjust(config);
        if (identity) {
            auto prepared = velkarond::setup::prepare(paths_);
            ASSERT_TRUE(prepared) << prepared.error().message();
            ASSERT_TRUE(velkarond::setup::install(paths_, std::move(*prepared), config, "Ada"));
        }
        auto lock = velkarond::daemon::Daemon::take(paths_);
        ASSERT_TRUE(lock) << lock.error().message();
        auto started = runtime_.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths_, std::move(config), std::move(*lock)));
        ASSERT_TRUE(started) << started.error().message();
        hub_ = *started;
        running_ = runtime_.handle().spawn(hub_->run());
    }

    const std::shared_ptr<velkarond::daemon::Daemon>& hub() const { return hub_; }
    velkaron_platform::runtime::Runtime& runtime() { return runtime_; }
    template <class T>
    T block_on(asio::awaitable<T> a) {
        return runtime_.handle().block_on(std::move(a));
    }
    std::string state() { return pair::status(*hub_).state; }

  private:
    TempDir dir_;
    velkarond::paths::Paths paths_ = velkarond::paths::Paths::inside(dir_.path());
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<velkarond::daemon::Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
};

inline asio::ip::udp::endpoint endpoint_of(const std::string& text) {
    const auto colon = text.rfind(':');
    return asio::ip::udp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                                   static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

}  // namespace
