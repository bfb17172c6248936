#pragma once
// The multicast DNS announcement and browse tasks, each with its own socket.
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "contact/mdns.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/udp.hpp"

namespace velkaron_contact::mdns {

using Duration = std::chrono::steady_clock::duration;

struct MdnsConfig {
    asio::ip::address_v4 group = asio::ip::make_address_v4("224.0.0.251");
    // 0.0.0.0: any interface.
    asio::ip::address_v4 interface = asio::ip::address_v4::any();
    std::uint16_t port = 5353;
};

// Found instances queued between the browse task and its reader.
inline constexpr std::size_t found_queue = 64;
// An announcement task multicasts at most once in this time, whatever it hears.
inline constexpr auto min_announce_gap = std::chrono::seconds(1);

// An IPv4 socket bound for the group on the configured interface: for one
// interface it is bound to the group address itself, since Linux delivers no
// multicast to a socket bound to an interface's own address.
std::expected<std::shared_ptr<velkaron_platform::udp::Socket>, std::error_code> open_socket(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config);

// A browse task and its queue of found instances. Dropping it stops the task.
class Browser {
  public:
    Browser(velkaron_platform::runtime::Task<void> task,
            velkaron_platform::channel::Receiver<Found> found)
        : task_(std::move(task)), found_(std::move(found)) {}
    Browser(Browser&&) noexcept = default;
    Browser& operator=(Browser&&) noexcept = default;
    ~Browser() { task_.abort(); }

    // The next instance found; none once the task has ended.
    asio::awaitable<std::optional<Found>> recv() { return found_.recv(); }
    velkaron_platform::channel::Receiver<Found>& receiver() { return found_; }

  private:
    velkaron_platform::runtime::Task<void> task_;
    velkaron_platform::channel::Receiver<Found> found_;
};

// An announcement task. Dropping it stops the task (no goodbye is sent).
class Advertiser {
  public:
    explicit Advertiser(velkaron_platform::runtime::Task<void> task) : task_(std::move(task)) {}
    Advertiser(Advertiser&&) noexcept = default;
    Advertiser& operator=(Advertiser&&) noexcept = default;
    ~Advertiser() { task_.abort(); }
    bool is_running() const { return !task_.is_finished(); }

  private:
    velkaron_platform::runtime::Task<void> task_;
};

// Queries for `service` every `interval` and queues what answers.
std::expected<Browser, std::error_code> browse(velkaron_platform::runtime::Handle rt,
                                               const MdnsConfig& config, std::string service,
                                               Duration interval);

// Announces what `build` gives, built afresh every `interval`, and answers
// queries for its service type (at most one announcement a second).
std::expected<Advertiser, std::error_code> advertise(velkaron_platform::runtime::Handle rt,
                                                     const MdnsConfig& config, Duration interval,
                                                     std::function<ServiceInfo()> build);

}  // namespace velkaron_contact::mdns
