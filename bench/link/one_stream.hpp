#pragma once
// Two endpoints on loopback and one stream between them: the link's own
// goodput, measured where another benchmark wants it as its ceiling.

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "link/endpoint.hpp"
#include "link/session.hpp"
#include "platform/runtime.hpp"

namespace velkaron_bench::one_stream {

using namespace velkaron_link;

struct Directory final : directory::PeerDirectory {
    std::mutex mutex;
    std::map<Key32, velkaron_crypto::hybrid::HybridPublicKey> keys;
    std::map<Key32, std::pair<Key32, Key32>> devices;
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(
        const Key32& k) const override {
        auto* self = const_cast<Directory*>(this);
        std::lock_guard g(self->mutex);
        auto it = keys.find(k);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
    bool verify_device(const Key32& id, const Key32& dev, const Key32& link) const override {
        auto* self = const_cast<Directory*>(this);
        std::lock_guard g(self->mutex);
        auto it = devices.find(link);
        return it != devices.end() && it->second == std::pair{id, dev};
    }
};

struct Device {
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::optional<endpoint::Endpoint> ep;
};

inline double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline Device make_device(velkaron_platform::runtime::Runtime& rt, const std::shared_ptr<Directory>& dir) {
    Device d;
    d.keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
        velkaron_crypto::hybrid::HybridKeyPair::generate());
    auto signing = std::make_shared<velkaron_crypto::sign::SigningKey>(
        velkaron_crypto::sign::SigningKey::generate());
    Key32 identity;
    velkaron_crypto::random::fill_random(identity);
    const auto& pub = d.keys->public_key();
    {
        std::lock_guard g(dir->mutex);
        dir->keys.insert_or_assign(pub.x25519(), pub);
        dir->devices[pub.x25519()] = {identity, signing->public_key()};
    }
    endpoint::EndpointConfig cfg(d.keys, dir);
    cfg.proof = directory::LocalIdentity{signing, identity};
    const auto lo = carrier::SocketAddr::v4(127, 0, 0, 1, 0);
    auto r = rt.handle().block_on(endpoint::Endpoint::bind(cfg, lo, lo));
    if (!r) throw std::runtime_error("bind: " + r.error().message());
    d.ep.emplace(std::move(*r));
    return d;
}

inline asio::awaitable<bool> sender(session::Session s, std::uint64_t n) {
    auto st = s.open_stream(frame::Service::core_service(9), frame::Priority::Background);
    if (!st) co_return false;
    std::vector<std::uint8_t> buf(1 << 20, 0x5a);
    std::uint64_t off = 0;
    while (off < n) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
        if (!co_await st->write_all({buf.data(), len})) co_return false;
        off += len;
    }
    st->finish();
    co_return (co_await st->flush()).has_value();
}

inline asio::awaitable<std::uint64_t> receiver(session::Session s) {
    auto st = co_await s.accept_stream();
    if (!st) co_return 0;
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        auto r = co_await st->read(buf);
        if (!r || *r == 0) co_return total;
        total += *r;
    }
}

struct Goodput {
    double seconds = 0;
    std::uint64_t received = 0;
    // Both ends, every thread of the process.
    double cpu_seconds = 0;
};

// `n` bytes over one stream of a fresh pair of endpoints, or split over
// `streams` streams sent at once.
inline Goodput transfer(velkaron_platform::runtime::Runtime& rt, carrier::CarrierKind kind, std::uint64_t n,
                        std::size_t streams = 1) {
    auto dir = std::make_shared<Directory>();
    Device a = make_device(rt, dir);
    Device b = make_device(rt, dir);
    const auto addr = kind == carrier::CarrierKind::Tcp ? *b.ep->tcp_addr() : *b.ep->udp_addr();
    auto sa = rt.handle().block_on(a.ep->connect(endpoint::Target::make(addr, kind, b.keys->public_key())));
    if (!sa) throw std::runtime_error("connect: " + sa.error().display());
    auto sb = rt.handle().block_on(b.ep->accept());
    if (!sb) throw std::runtime_error("accept failed");
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<decltype(rt.handle().spawn([s = *sb]() { return receiver(s); }))> rxs;
    std::vector<decltype(rt.handle().spawn([s = *sa, n]() { return sender(s, n); }))> txs;
    for (std::size_t i = 0; i < streams; ++i) {
        rxs.push_back(rt.handle().spawn([s = *sb]() { return receiver(s); }));
        txs.push_back(rt.handle().spawn([s = *sa, each = n / streams]() { return sender(s, each); }));
    }
    bool ok = true;
    std::uint64_t total = 0;
    for (auto& tx : txs) {
        auto sent = rt.handle().block_on(tx.join());
        ok = ok && sent && *sent;
    }
    for (auto& rx : rxs) {
        auto got = rt.handle().block_on(rx.join());
        ok = ok && got;
        if (got) total += *got;
    }
    Goodput g;
    g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g.cpu_seconds = process_cpu_seconds() - cpu0;
    if (!ok) throw std::runtime_error("transfer failed");
    g.received = total;
    sa->close("done");
    a.ep->close();
    b.ep->close();
    return g;
}

}  // namespace velkaron_bench::one_stream
