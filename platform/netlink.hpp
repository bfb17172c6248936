#pragma once
// The IPv4 routing and neighbour tables, read through rtnetlink: one dump
// request per call, answered afresh by the kernel. The readers of the reply
// bytes are separate, so that they can be tested and fuzzed without a socket.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace velkaron_platform::netlink {

using Ipv4 = std::array<std::uint8_t, 4>;
using Hardware = std::array<std::uint8_t, 6>;

// One unicast row of the main IPv4 table.
struct RouteRow {
    Ipv4 destination{};
    std::uint8_t prefix_len = 0;
    std::optional<Ipv4> gateway;  // RTA_GATEWAY, when the row has one
    std::uint32_t metric = 0;     // RTA_PRIORITY; 0 when absent
    std::uint32_t interface = 0;  // RTA_OIF; 0 when absent
    friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

// One usable row of the IPv4 neighbour table: a 6-byte hardware address,
// not all zero, in state probe, delay, stale, reachable or permanent.
struct NeighbourRow {
    Ipv4 address{};
    Hardware hardware{};
    friend bool operator==(const NeighbourRow&, const NeighbourRow&) = default;
};

// What one dump reply buffer (one or more messages) held.
struct Parsed {
    bool done = false;           // NLMSG_DONE was seen
    std::error_code error;       // NLMSG_ERROR with a nonzero code, or a malformed buffer
};

// Appends the rows of the route messages in `bytes`; rows on an interface
// for which `is_loopback` answers true are left out.
Parsed read_routes(std::span<const std::uint8_t> bytes, std::vector<RouteRow>& out,
                   const std::function<bool(std::uint32_t)>& is_loopback = {});
Parsed read_neighbours(std::span<const std::uint8_t> bytes, std::vector<NeighbourRow>& out);

// The tables now, in the kernel's order. An error when no netlink socket
// can be opened or the dump fails.
std::expected<std::vector<RouteRow>, std::error_code> routes();
std::expected<std::vector<NeighbourRow>, std::error_code> neighbours();

// Whether a NETLINK_ROUTE socket can be opened here.
bool available();

// Whether the links, the addresses or the IPv4 routes changed since it was
// last asked: a socket joined to the kernel's notices of them, read only
// when asked, so that it costs no wakeup. One caller at a time.
class Changes {
  public:
    // None when no such socket can be opened or joined.
    static std::optional<Changes> open();
    Changes(Changes&& other) noexcept;
    Changes& operator=(Changes&& other) noexcept;
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    ~Changes();

    // True when a notice came since the last call, or notices were lost
    // (the kernel dropped them for want of room), or the socket failed;
    // the notices are read and dropped.
    bool moved();

  private:
    explicit Changes(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace velkaron_platform::netlink
