#pragma once
// Two devices of one person, each a hub in this process with a data
// directory and a runtime of its own, its link on loopback, discovery, port
// mapping and mounting off. Until devices can pair, one identity log holding
// both device keys (made on the first, the second's key added) is written
// into both data directories before the hubs start, so each loads it as a
// real start would.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "identity/log.hpp"
#include "platform/runtime.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/one_identity.hpp"

namespace {

namespace own_devices {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

inline constexpr auto DEADLINE = 20s;

// Waits until `done` holds, or the deadline passed; the last answer.
inline bool until(const std::function<bool()>& done, std::chrono::seconds limit = DEADLINE) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether both carriers could bind the loopback port now: the link lets go
// of its sockets a moment after its hub is gone.
inline bool port_free(std::uint16_t port) {
    const auto binds = [port](int type) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int on = 1;
        if (type == SOCK_STREAM) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        ::close(fd);
        return ok;
    };
    return binds(SOCK_DGRAM) && binds(SOCK_STREAM);
}

// A loopback port both carriers can bind now.
inline std::uint16_t free_port() {
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0;
        if (fd >= 0) ::close(fd);
        if (bound && port_free(ntohs(at.sin_port))) return ntohs(at.sin_port);
    }
}

class Device {
  public:
    explicit Device(const char* name) : runtime_(2, name) {}
    ~Device() {
        end();
        runtime_.shutdown(2000ms);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const velkarond::paths::Paths& paths() const { return paths_; }
    const std::shared_ptr<Daemon>& hub() const { return hub_; }
    // The device key the identity lists and the key its link answers with.
    const Key32& device() const { return device_; }
    const Key32& link() const { return link_; }

    // device.key and the store's marker, as a first start would make them.
    velkaron_identity::log::DeviceKeys make_keys() {
        auto keys = one_identity::device_keys(paths_);
        device_ = keys.device.signing.public_key();
        link_ = keys.link->public_key().x25519();
        return std::move(keys.device);
    }
    void write_identity(const std::vector<std::vector<std::uint8_t>>& log) {
        std::ofstream out(paths_.identity_log(), std::ios::binary | std::ios::trunc);
        const auto bytes = framed(log);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // Starts the hub on the data directory and runs it. `listen` "ip:port";
    // port 0 takes a free one. `before_run` sees the hub before its run.
    std::expected<void, velkarond::Error> start(const std::string& listen = "127.0.0.1:0",
                                                const std::function<void(Daemon&)>& before_run = {}) {
        auto config = loopback_config();
        config.listen = listen;
        config.this_run.listen_fixed = listen != "127.0.0.1:0";
        auto started = start_hub(runtime_, paths_, std::move(config));
        if (!started) return std::unexpected(started.error());
        hub_ = *started;
        if (before_run) before_run(*hub_);
        // The run holds the hub from its first step on.
        running_ = runtime_.handle().spawn(hub_->run());
        return {};
    }
    // Stops the run and waits until the hub is gone, its data directory
    // lock and its ports with it, as when the program ends, so that it can
    // start again on the same port.
    void stop() {
        if (!hub_) return;
        const auto at = hub_->endpoint.udp_addr() ? hub_->endpoint.udp_addr() : hub_->endpoint.tcp_addr();
        end();
        // Tasks of the peer sessions hold the link a moment longer.
        if (at && !until([&] { return port_free(at->port); }))
            ADD_FAILURE() << "the stopped hub's port is still taken";
    }

    // Where its link listens, for the other's `peers`.
    std::string address() const {
        const auto& at = hub_->endpoint.udp_addr() ? hub_->endpoint.udp_addr() : hub_->endpoint.tcp_addr();
        return at ? velkarond::socket_addr_text(*at) : std::string();
    }

  private:
    void end() {
        if (!hub_) return;
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        std::weak_ptr<Daemon> seen = hub_;
        hub_.reset();
        if (!until([&] { return seen.expired(); })) ADD_FAILURE() << "the stopped hub is still held";
    }

    TempDir dir_;
    velkarond::paths::Paths paths_ = velkarond::paths::Paths::inside(dir_.path());
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
    Key32 device_{};
    Key32 link_{};
};

// One identity made on `first` with `second`'s key added as a device, its
// log written into both data directories. Before either hub starts.
inline void make_one_identity(Device& first, Device& second) {
    const auto a = first.make_keys();
    const auto b = second.make_keys();
    auto created = velkaron_identity::log::IdentityLog::create(a);
    if (!created) std::abort();
    if (!created->log.add_key(a.signing,
                              b.request(created->log.id(), velkaron_identity::log::Power::Device),
                              &created->identity_key)) {
        std::abort();
    }
    const auto log = velkarond::core::log_bytes(created->log);
    first.write_identity(log);
    second.write_identity(log);
}

// The same through setup: an account as an install makes it, with
// `second`'s key added before the install; `device_name` names `first`.
inline ::testing::AssertionResult install_one_identity(Device& first, Device& second,
                                                       const std::optional<std::string>& device_name = {}) {
    first.make_keys();
    second.make_keys();
    auto settings = velkarond::config::Config::defaults();
    settings.mount.reset();
    // Kept off through a reload of the settings file, which names none.
    settings.this_run.no_mount = true;
    if (device_name) settings.name = *device_name;
    auto installed = one_identity::install(first.paths(), second.paths(), std::move(settings));
    if (!installed) return ::testing::AssertionFailure() << installed.error();
    return ::testing::AssertionSuccess();
}

// Both devices, installed as `install_one_identity` does, running, and
// `first` in session with `second` after dialling it.
inline ::testing::AssertionResult started_in_touch(Device& first, Device& second,
                                                   const std::optional<std::string>& device_name = {}) {
    if (auto installed = install_one_identity(first, second, device_name); !installed) return installed;
    for (Device* d : {&first, &second})
        if (auto started = d->start(); !started) return ::testing::AssertionFailure() << started.error().message();
    first.hub()->config()->peers = {second.address()};
    if (!until([&] { return first.hub()->sessions->is_online(second.link()); }))
        return ::testing::AssertionFailure() << "the first device never reached the second";
    return ::testing::AssertionSuccess();
}

}  // namespace own_devices

}  // namespace
