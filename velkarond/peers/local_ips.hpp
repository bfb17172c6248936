#pragma once
// This machine's own addresses as the hub sees them, and which addresses
// lie outside every private network.

#include <vector>

#include <asio/ip/address.hpp>

namespace velkarond::daemon {

// The local address of the interface that routes outward (the default
// route), learnt without sending anything; with no such route, the IPv4
// addresses of every up interface but loopback, in the system's order.
std::vector<asio::ip::address> local_ips();

// A loopback address, or the address local_ips gives.
bool is_local_ip(const asio::ip::address& ip);

}  // namespace velkarond::daemon

namespace velkarond::outside {

// A public address: none of the private, shared, loopback, link-local,
// documentation, benchmarking, multicast or reserved ranges (an IPv4 address
// mapped into IPv6 is judged as IPv4; of IPv6 only global unicast outside the documentation range counts).
bool is_outside(const asio::ip::address& ip);

}  // namespace velkarond::outside
