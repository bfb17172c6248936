#pragma once
// Whether a host text names this device: loopback, an address a UDP
// socket binds to, or a name that resolves to one of those.

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace velkarond::host {

// Loopback, or a UDP socket binds to it on port 0 (closed at once).
bool is_this_address(const asio::ip::address& ip);

// Names are looked up on the blocking pool of the current runtime; one that
// does not resolve is not this device.
asio::awaitable<bool> is_this_device(std::string host);

}  // namespace velkarond::host
