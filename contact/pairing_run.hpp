#pragma once
// The two sides of pairing as tasks: the typer over a wire, and the shower
// listening on its UDP socket and on incoming Bluetooth LE channels.
#include <memory>
#include <optional>

#include "contact/code.hpp"
#include "contact/pairing_shower.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/udp.hpp"

namespace velkaron_contact::pairing {

// How long the typer waits before sending a turn again over UDP.
inline constexpr auto udp_resend = std::chrono::milliseconds(300);
// Channels the shower reads at once, and how long one read may wait.
inline constexpr std::size_t max_channels = 4;
inline constexpr auto channel_read_limit = std::chrono::seconds(15);
// How long the shower keeps answering a typer's resent info after pairing over UDP.
inline constexpr auto linger = std::chrono::seconds(5);
inline constexpr auto default_attempt_limit = std::chrono::seconds(10);
inline constexpr auto default_code_lifetime = std::chrono::seconds(600);

// The messages, each as a 2-byte little-endian length and its bytes, in one
// write, then a flush.
asio::awaitable<std::error_code> write_messages(ble::Channel& channel,
                                                std::span<const std::vector<std::uint8_t>> messages);
// One framed message; a length above 4096 is an invalid-data error.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> read_message(
    ble::Channel& channel);

// The typer's transport: a UDP socket talking to the shower's address only,
// or a byte channel.
class Wire {
  public:
    static Wire udp(std::shared_ptr<velkaron_platform::udp::Socket> socket,
                    asio::ip::udp::endpoint shower);
    static Wire channel(ble::ChannelPtr channel);

    bool is_udp() const { return socket_ != nullptr; }
    asio::awaitable<std::error_code> send(std::span<const std::vector<std::uint8_t>> messages);
    // The next message; none once the deadline passed.
    asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> recv(
        Clock::time_point deadline);

  private:
    std::shared_ptr<velkaron_platform::udp::Socket> socket_;
    asio::ip::udp::endpoint shower_;
    ble::ChannelPtr channel_;
    std::shared_ptr<velkaron_platform::udp::RecvBatch> batch_;
    std::deque<std::vector<std::uint8_t>> queued_;
};

asio::awaitable<std::expected<Paired, ContactError>> typer(Duration limit, LocalDevice local,
                                                           code::PairingCode code, Wire wire);

// An incoming Bluetooth LE channel with its first message already read.
struct IncomingPairing {
    ble::ChannelPtr channel;
    std::vector<std::uint8_t> first;
};

class Shower {
  public:
    static std::expected<Shower, ContactError> bind(velkaron_platform::runtime::Handle rt,
                                                    const asio::ip::udp::endpoint& at,
                                                    LocalDevice local, code::PairingCode code,
                                                    Duration attempt_limit = default_attempt_limit,
                                                    Duration lifetime = default_code_lifetime);
    Shower with_channels(velkaron_platform::channel::Receiver<IncomingPairing> channels) &&;
    asio::ip::udp::endpoint local_addr() const { return socket_->local_endpoint(); }

    asio::awaitable<std::expected<Paired, ContactError>> run() &&;

  private:
    Shower(velkaron_platform::runtime::Handle rt,
           std::shared_ptr<velkaron_platform::udp::Socket> socket, LocalDevice local,
           code::PairingCode code, Duration attempt_limit, Duration lifetime)
        : rt_(std::move(rt)), socket_(std::move(socket)), local_(std::move(local)),
          code_(code), attempt_limit_(attempt_limit), lifetime_(lifetime) {}

    velkaron_platform::runtime::Handle rt_;
    std::shared_ptr<velkaron_platform::udp::Socket> socket_;
    LocalDevice local_;
    code::PairingCode code_;
    Duration attempt_limit_;
    Duration lifetime_;
    std::optional<velkaron_platform::channel::Receiver<IncomingPairing>> channels_;
};

}  // namespace velkaron_contact::pairing
