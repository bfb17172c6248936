#pragma once
// Reaching a device just added: its first session on the local network or
// on the Bluetooth LE channel the pairing ran over, and finding it again
// over Bluetooth while it has no other way.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/pair/pair.hpp"

namespace velkarond::pair {

// A pairing and where the other device was found.
struct Found {
    Paired paired;
    std::optional<asio::ip::address> ip;   // on the local network
    std::optional<bluetooth::Seen> seen;   // over Bluetooth LE
};

// Opens the first session to the added device; the refusal when it cannot.
asio::awaitable<std::expected<void, std::string>> reach(std::shared_ptr<daemon::Daemon> hub, Found& found,
                                                        std::uint16_t code_channel);
// Ten passes, a second apart, over the candidate addresses.
asio::awaitable<std::expected<void, std::string>> link_on_lan(std::shared_ptr<daemon::Daemon> hub,
                                                              const Paired& paired, asio::ip::address found);
// Keeps a Bluetooth LE link to the added device for up to 600 s.
asio::awaitable<void> dial_again(std::weak_ptr<daemon::Daemon> hub, std::shared_ptr<const Paired> paired,
                                 std::optional<velkaron_link::session::Session> session,
                                 std::uint16_t code_channel);

}  // namespace velkarond::pair
