// Goodput of one stream between two endpoints on loopback, over UDP and TCP,
// beside two ceilings measured in the same run: a raw blast of 1,232-byte
// UDP datagrams, and seal+open of 1,200-byte buffers.
//
// Beside each transfer: heap allocations per packet sent (both ends, all threads) and the peak
// resident memory.
//
// VELKARON_BENCH_BYTES sets the amount moved (default 1 GiB). The program tunes the allocator
// as the daemon does; VELKARON_BENCH_UNTUNED=1 leaves glibc's defaults.
#include "link/endpoint.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "bench/alloc_count.hpp"
#include "bench/link/ceilings.hpp"
#include "bench/link/one_stream.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "link/session.hpp"
#include "platform/allocator.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

using namespace velkaron_link;
using namespace std::chrono_literals;

namespace bench_link_endpoint {
namespace {

using velkaron_bench::one_stream::Device;
using velkaron_bench::one_stream::Directory;
using velkaron_bench::one_stream::make_device;
using velkaron_bench::one_stream::process_cpu_seconds;
using velkaron_bench::one_stream::receiver;
using velkaron_bench::one_stream::sender;

struct Run {
    double seconds = 0, goodput = 0, packets_per_second = 0, cpu_ns_per_byte = 0;
    std::uint64_t received = 0, lost = 0, rekeys = 0, packets = 0;
    velkaron_bench::alloc_count::Counts allocs;
};

Run run_once(velkaron_platform::runtime::Runtime& rt, Device& a, Device& b,
             carrier::CarrierKind kind, std::uint64_t n) {
    const auto addr = kind == carrier::CarrierKind::Tcp ? *b.ep->tcp_addr() : *b.ep->udp_addr();
    auto sa = rt.handle().block_on(
        a.ep->connect(endpoint::Target::make(addr, kind, b.keys->public_key())));
    if (!sa) throw std::runtime_error("connect: " + sa.error().display());
    auto sb = rt.handle().block_on(b.ep->accept());
    if (!sb) throw std::runtime_error("accept failed");

    const auto allocs0 = velkaron_bench::alloc_count::now();
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto rx = rt.handle().spawn([s = *sb]() { return receiver(s); });
    const bool ok = rt.handle().block_on(sender(*sa, n));
    auto got = rt.handle().block_on(rx.join());
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = process_cpu_seconds();
    const auto allocs = velkaron_bench::alloc_count::since(allocs0);
    if (!ok || !got) throw std::runtime_error("transfer failed");

    Run r;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.received = *got;
    r.goodput = double(r.received) / r.seconds;
    const auto st = sa->stats();
    r.packets_per_second = double(st.packets_sent) / r.seconds;
    r.packets = st.packets_sent;
    r.allocs = allocs;
    r.cpu_ns_per_byte = (cpu1 - cpu0) * 1e9 / double(std::max<std::uint64_t>(r.received, 1));
    r.lost = st.packets_lost;
    r.rekeys = st.rekeys;
    sa->close("done");
    std::this_thread::sleep_for(100ms);
    return r;
}

}  // namespace
}  // namespace bench_link_endpoint

int main() {
    using namespace bench_link_endpoint;
    const char* untuned = std::getenv("VELKARON_BENCH_UNTUNED");
    const bool tuned = !(untuned && *untuned && *untuned != '0');
    if (tuned) velkaron_platform::allocator::tune();
    std::printf("allocator %s\n", tuned ? "tuned as the daemon" : "untuned");
    std::uint64_t n = 1ull << 30;
    if (const char* e = std::getenv("VELKARON_BENCH_BYTES")) n = std::strtoull(e, nullptr, 10);

    const auto udp_ceiling = velkaron_bench::ceilings::raw_udp();
    const auto seal_ceiling = velkaron_bench::ceilings::seal_open();
    std::printf(
        "ceiling raw UDP (1,232-byte datagrams, sendmmsg/recvmmsg): %.1f MB/s, %.0f packets/s, "
        "loss %.2f %%\n",
        udp_ceiling.payload_bytes_per_second / 1e6, udp_ceiling.packets_per_second,
        udp_ceiling.loss * 100);
    std::printf("ceiling seal+open (1,200-byte buffers, one core): %.1f MB/s, %.2f CPU ns/byte\n",
                seal_ceiling.bytes_per_second / 1e6, seal_ceiling.cpu_ns_per_byte);

    velkaron_platform::runtime::Runtime rt(4, "bench-link");
    auto dir = std::make_shared<Directory>();
    Device a = make_device(rt, dir);
    Device b = make_device(rt, dir);
    for (auto kind : {carrier::CarrierKind::Udp, carrier::CarrierKind::Tcp}) {
        const Run r = run_once(rt, a, b, kind, n);
        std::printf(
            "link over %s, one stream, %.2f GiB: %.2f s, goodput %.1f MB/s, %.0f packets/s sent, "
            "%.2f CPU ns/byte (both ends), %llu lost, %llu rekeys; goodput / raw UDP ceiling = "
            "%.2f\n",
            carrier::debug_name(kind), double(r.received) / double(1ull << 30), r.seconds,
            r.goodput / 1e6, r.packets_per_second, r.cpu_ns_per_byte,
            static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.rekeys),
            r.goodput / udp_ceiling.payload_bytes_per_second);
        const double packets = double(std::max<std::uint64_t>(r.packets, 1));
        std::printf(
            "  %.2f allocations per packet sent (%.3f of 16 KiB or more), %.0f bytes per packet; "
            "peak resident memory so far %ld KiB\n",
            double(r.allocs.calls) / packets, double(r.allocs.large) / packets,
            double(r.allocs.bytes) / packets, velkaron_bench::alloc_count::peak_rss_kib());
        if (r.received != n)
            std::printf("  only %llu of %llu bytes arrived\n",
                        static_cast<unsigned long long>(r.received),
                        static_cast<unsigned long long>(n));
    }
    a.ep->close();
    b.ep->close();
    return 0;
}
