#pragma once
// Two ceilings the link's goodput is compared against, measured in the same
// run as the link itself:
// - a raw blast of 1,232-byte UDP datagrams on loopback, sent in batches with
//   sendmmsg and received with recvmmsg, one thread each, no runtime, no
//   crypto: what the socket layer alone can move;
// - ChaCha20-Poly1305 seal and open of 1,200-byte buffers on one thread: what
//   one core can encrypt and decrypt.
#include <poll.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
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

struct SealCeiling {
    double seconds = 0;
    std::uint64_t buffers = 0;  // each sealed once and opened once
    double buffers_per_second = 0;
    double bytes_per_second = 0;  // payload bytes through seal and open
    double cpu_ns_per_byte = 0;   // thread CPU time per payload byte
};

namespace detail {

inline double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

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

// Seals and opens `size`-byte buffers in place (ChaCha20-Poly1305, IETF
// nonce, 16-byte tag, 16 bytes of associated data as a packet header) for
// `length` on the calling thread.
inline SealCeiling seal_open(std::chrono::milliseconds length = std::chrono::seconds(1),
                             std::size_t size = 1200) {
    using Clock = std::chrono::steady_clock;
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    unsigned char key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    randombytes_buf(key, sizeof key);
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    unsigned char ad[16] = {4};
    unsigned char tag[crypto_aead_chacha20poly1305_IETF_ABYTES];
    std::vector<unsigned char> buf(size, 0xA5);

    SealCeiling f;
    const double cpu0 = detail::thread_cpu_seconds();
    const auto start = Clock::now();
    const auto end = start + length;
    std::uint64_t counter = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            ++counter;
            for (int b = 0; b < 8; ++b)
                nonce[4 + b] = static_cast<unsigned char>(counter >> (8 * b));
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag, nullptr, buf.data(),
                                                               buf.size(), ad, sizeof ad, nullptr,
                                                               nonce, key);
            if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(),
                                                                   buf.size(), tag, ad, sizeof ad,
                                                                   nonce, key) != 0)
                throw std::runtime_error("a sealed buffer did not open");
        }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = detail::thread_cpu_seconds() - cpu0;
    sodium_memzero(key, sizeof key);
    f.buffers = counter;
    f.buffers_per_second = double(counter) / f.seconds;
    f.bytes_per_second = f.buffers_per_second * double(size);
    f.cpu_ns_per_byte = counter ? cpu * 1e9 / (double(counter) * double(size)) : 0;
    return f;
}

// One line each, for the benchmark's report.
inline std::string describe(const UdpCeiling& u) {
    if (!u.available) return "raw UDP ceiling: not available";
    char line[200];
    std::snprintf(line, sizeof line,
                  "raw UDP ceiling: %.0f packets/s, %.1f MB/s payload (sent %.0f packets/s, "
                  "lost %.1f%%)",
                  u.packets_per_second, u.payload_bytes_per_second / 1e6,
                  double(u.sent) / u.seconds, 100.0 * u.loss);
    return line;
}

inline std::string describe(const SealCeiling& s) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "seal+open ceiling: %.0f buffers/s, %.1f MB/s, %.2f CPU ns/byte (one thread)",
                  s.buffers_per_second, s.bytes_per_second / 1e6, s.cpu_ns_per_byte);
    return line;
}

}  // namespace velkaron_bench::ceilings
