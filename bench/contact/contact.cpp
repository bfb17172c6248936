// Multicast DNS reading per datagram (a real announcement and the worst
// datagrams of the fuzz corpus), TXT-tag checks, and one pairing on loopback.
#include <benchmark/benchmark.h>

#include "contact/discovery.hpp"
#include "contact/mdns.hpp"
#include "contact/pairing_run.hpp"
#include "crypto/random.hpp"

namespace {

using namespace velkaron_contact;
using Buf = std::vector<std::uint8_t>;

const auto sender = asio::ip::make_address("192.0.2.1");

Buf announcement() {
    const std::array<std::uint8_t, 32> key{7};
    mdns::ServiceInfo info{"_velkaron._udp",
                           discovery::random_label(),
                           {discovery::device_txt(key, {1, 2, 3, 4, 5, 6, 7, 8}),
                            discovery::tag_txt("c=", key, {8, 7, 6, 5, 4, 3, 2, 1})},
                           discovery::random_label(),
                           {},
                           4000};
    return mdns::build_announcement(info);
}

// As many PTR records as fit in 9,000 bytes, each naming a long instance name
// through pointers (the "worst" seed of the fuzz corpus).
Buf many_long_instances() {
    Buf w = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t svc = w.size();
    mdns::write_name(w, "_velkaron._udp.local");
    // The first PTR holds the long instance names: three 60-byte labels, then
    // the service name by pointer (205 bytes in wire form).
    w.insert(w.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 185});
    const std::size_t longname = w.size();
    for (int i = 0; i < 3; ++i) {
        w.push_back(60);
        w.insert(w.end(), 60, static_cast<std::uint8_t>('a' + i));
    }
    w.push_back(static_cast<std::uint8_t>(0xC0 | (svc >> 8)));
    w.push_back(static_cast<std::uint8_t>(svc));
    std::size_t records = 1;
    while (w.size() + 14 <= 9000) {
        w.push_back(static_cast<std::uint8_t>(0xC0 | (svc >> 8)));
        w.push_back(static_cast<std::uint8_t>(svc));
        w.insert(w.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 2});
        const std::size_t target = longname + 61 * (records % 3);
        w.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
        w.push_back(static_cast<std::uint8_t>(target));
        ++records;
    }
    w[6] = static_cast<std::uint8_t>(records >> 8);
    w[7] = static_cast<std::uint8_t>(records);
    return w;
}

// A 4,096-byte run of labels and owners pointing into it (the "long_name"
// seed): without the 255-byte limit these owners add up to megabytes.
Buf long_owner_names() {
    Buf l = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t run = l.size();
    for (int i = 0; i < 64; ++i) {
        l.push_back(63);
        l.insert(l.end(), 63, 'x');
    }
    l.push_back(0);
    l.insert(l.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
    std::size_t count = 1;
    while (l.size() + 12 <= 9000) {
        const std::size_t at = run + 64 * (count % 64);
        l.push_back(static_cast<std::uint8_t>(0xC0 | (at >> 8)));
        l.push_back(static_cast<std::uint8_t>(at));
        l.insert(l.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
        ++count;
    }
    l[6] = static_cast<std::uint8_t>(count >> 8);
    l[7] = static_cast<std::uint8_t>(count);
    return l;
}

void parse(benchmark::State& state, const Buf& datagram) {
    for (auto _ : state) {
        auto found = mdns::parse_response(datagram, sender, "_velkaron._udp");
        benchmark::DoNotOptimize(found);
    }
    state.counters["bytes"] = static_cast<double>(datagram.size());
}

void BM_ParseResponseAnnouncement(benchmark::State& state) { parse(state, announcement()); }
void BM_ParseResponseWorstManyInstances(benchmark::State& state) {
    parse(state, many_long_instances());
}
void BM_ParseResponseWorstLongNames(benchmark::State& state) { parse(state, long_owner_names()); }

void BM_TxtTagChecks(benchmark::State& state) {
    const auto key = discovery::discovery_key(velkaron_crypto::random::random_bytes<32>());
    const auto tag = discovery::device_txt(key.bytes(), velkaron_crypto::random::random_bytes<8>());
    for (auto _ : state) benchmark::DoNotOptimize(discovery::check_device_txt(key.bytes(), tag));
    state.counters["checks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

pairing::LocalDevice device(std::optional<pairing::Key32> identity,
                            std::optional<std::uint64_t> power) {
    static const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate();
    return {power,
            "bench",
            std::make_shared<const velkaron_crypto::sign::SigningKey>(
                velkaron_crypto::sign::SigningKey::generate()),
            link.public_key(),
            endpoint::EndpointAddr::make(endpoint::CarrierKind::Udp,
                                         velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 1)),
            identity};
}

void BM_PairingOnLoopback(benchmark::State& state) {
    velkaron_platform::runtime::Runtime rt(2);
    auto h = rt.handle();
    const asio::ip::udp::endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
    const auto fresh = device(std::nullopt, std::nullopt);
    const auto adder = device(pairing::Key32{1}, pairing::power_device);
    for (auto _ : state) {
        const auto code = code::PairingCode::generate();
        auto shower = pairing::Shower::bind(h, lo, fresh, code);
        const auto at = shower->local_addr();
        auto shown = h.spawn([s = std::move(*shower)]() mutable { return std::move(s).run(); });
        auto socket = *velkaron_platform::udp::Socket::bind(h.executor(), lo);
        auto typed = h.block_on(pairing::typer(std::chrono::seconds(30), adder, code,
                                               pairing::Wire::udp(socket, at)));
        auto done = h.block_on(shown.join());
        if (!typed || !done || !*done) state.SkipWithError("pairing failed");
    }
    state.SetLabel("hello to Paired, both sides");
}

BENCHMARK(BM_ParseResponseAnnouncement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseResponseWorstManyInstances)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseResponseWorstLongNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TxtTagChecks);
BENCHMARK(BM_PairingOnLoopback)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
