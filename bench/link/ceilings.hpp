#pragma once
// Two ceilings the link's goodput is compared against, measured in the same
// run as the link itself:
// - a raw blast of 1,232-byte UDP datagrams on loopback, sent in batches with
//   sendmmsg and received with recvmmsg, one thread each, no runtime, no
//   crypto: what the socket layer alone can move;
// - ChaCha20-Poly1305 seal and open of 1,200-byte buffers on one thread: what
//   one core can encrypt and decrypt.
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/platform/udp_blast.hpp"

namespace velkaron_bench::ceilings {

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

}  // namespace detail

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
