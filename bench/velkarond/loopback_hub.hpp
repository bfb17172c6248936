#pragma once
// A hub started in the benchmark's process on 127.0.0.1, with discovery,
// port mapping and the mount off, on a runtime of its own; stopped and
// joined when it goes.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_loopback {

inline velkarond::config::Config loopback(const std::string& name) {
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    if (!name.empty()) config.name = name;
    return config;
}

// Lays out what the hub starts with before it starts (an identity, most
// often); false aborts the benchmark.
using Prepare = std::function<bool(const velkarond::paths::Paths&, const velkarond::config::Config&)>;

// An identity from setup, named `person`.
inline Prepare identity(std::string person) {
    return [person = std::move(person)](const velkarond::paths::Paths& paths, const velkarond::config::Config& config) {
        auto prepared = velkarond::setup::prepare(paths);
        return prepared && velkarond::setup::install(paths, std::move(*prepared), config, person).has_value();
    };
}

class LoopbackHub {
  public:
    LoopbackHub(const std::filesystem::path& home, velkarond::config::Config config, const Prepare& prepare,
                const char* threads)
        : runtime_(2, threads) {
        using namespace std::chrono_literals;
        paths_ = velkarond::paths::Paths::inside(home);
        if (prepare && !prepare(paths_, config)) std::abort();
        auto lock = velkarond::daemon::Daemon::take(paths_);
        if (!lock) std::abort();
        auto started = runtime_.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths_, std::move(config), std::move(*lock)));
        if (!started) std::abort();
        hub_ = *started;
        running_ = runtime_.handle().spawn(hub_->run());
    }
    ~LoopbackHub() {
        using namespace std::chrono_literals;
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        hub_->endpoint.close();
        hub_.reset();
        runtime_.shutdown(2000ms);
    }
    LoopbackHub(const LoopbackHub&) = delete;
    LoopbackHub& operator=(const LoopbackHub&) = delete;

    const std::shared_ptr<velkarond::daemon::Daemon>& hub() const { return hub_; }
    template <class T>
    T block_on(asio::awaitable<T> a) {
        return runtime_.handle().block_on(std::move(a));
    }

  private:
    velkarond::paths::Paths paths_;
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<velkarond::daemon::Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
};

}  // namespace bench_loopback
