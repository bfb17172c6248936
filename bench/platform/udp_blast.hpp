#pragma once
// The raw ceiling of the loopback: datagrams sent with sendmmsg and received
// with recvmmsg through the platform socket, one sending thread and one
// receiving thread, no runtime in between and no crypto. The platform's own
// benchmark prints it, and the link's goodput is measured against it.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/udp.hpp"

namespace velkaron_bench::ceilings {

struct UdpCeiling {
    double seconds = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double packets_per_second = 0;        // received
    double payload_bytes_per_second = 0;  // received datagram bytes
    double loss = 0;                      // fraction of sent datagrams not received
    bool available = false;               // false when the address could not be bound
};

namespace detail {

inline void wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 10);
}

}  // namespace detail

// Blasts `datagram`-byte datagrams for `length` from one socket to another on
// `address` (127.0.0.1 or ::1), 32 per sendmmsg and per recvmmsg.
inline UdpCeiling raw_udp(std::chrono::milliseconds length = std::chrono::seconds(2),
                          const char* address = "127.0.0.1", std::size_t datagram = 1232) {
    namespace udp = velkaron_platform::udp;
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t batch = 32;

    velkaron_platform::runtime::Runtime rt(1);
    udp::Options o;
    o.receive_buffer = 8 << 20;
    o.send_buffer = 8 << 20;
    const udp::Endpoint any(asio::ip::make_address(address), 0);
    auto rx = udp::Socket::bind(rt.handle().executor(), any, o);
    auto tx = udp::Socket::bind(rt.handle().executor(), any, o);
    UdpCeiling f;
    if (!rx || !tx) return f;
    f.available = true;

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread receiver([&] {
        udp::RecvBatch in(batch, 2048);
        while (!stop.load(std::memory_order_relaxed)) {
            auto n = (*rx)->try_receive_batch(in);
            if (n) {
                received.fetch_add(*n, std::memory_order_relaxed);
            } else {
                detail::wait_fd((*rx)->native_handle(), POLLIN);
            }
        }
    });

    std::vector<std::uint8_t> payload(datagram, 0x5A);
    std::vector<udp::Outgoing> out(batch, udp::Outgoing{payload, (*rx)->local_endpoint()});
    const auto start = Clock::now();
    const auto end = start + length;
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            auto r = (*tx)->try_send_batch(out);
            f.sent += r.sent;
            if (r.error) detail::wait_fd((*tx)->native_handle(), POLLOUT);
        }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let what is in flight land, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    receiver.join();
    f.received = received.load();
    f.packets_per_second = double(f.received) / f.seconds;
    f.payload_bytes_per_second = f.packets_per_second * double(datagram);
    f.loss = f.sent ? double(f.sent - std::min(f.sent, f.received)) / double(f.sent) : 0.0;
    return f;
}

}  // namespace velkaron_bench::ceilings
