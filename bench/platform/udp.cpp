// The raw ceiling of the loopback: 1,232-byte UDP datagrams in batches of 32
// (sendmmsg/recvmmsg), on 127.0.0.1 and ::1.

#include <chrono>
#include <cstdio>

#include "bench/platform/udp_blast.hpp"

int main() {
    using velkaron_bench::ceilings::raw_udp;
    constexpr std::size_t datagram = 1232;
    std::printf("UDP loopback ceiling, %zu-byte datagrams, batches of 32 (sendmmsg/recvmmsg)\n",
                datagram);
    for (const char* address : {"127.0.0.1", "::1"}) {
        const auto f = raw_udp(std::chrono::seconds(2), address, datagram);
        if (!f.available || f.seconds == 0) {
            std::printf("%-10s not available\n", address);
            continue;
        }
        std::printf(
            "%-10s received %10.0f packets/s %8.1f MB/s (payload)  sent %10.0f packets/s, "
            "lost %.1f%%\n",
            address, f.packets_per_second, f.payload_bytes_per_second / 1e6,
            double(f.sent) / f.seconds, 100.0 * f.loss);
    }
    return 0;
}
