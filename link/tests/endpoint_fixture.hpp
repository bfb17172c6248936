/*
 * Runs whole endpoints inside one test process. A World owns the runtime, the nodes and the
 * directory they share; the test thread drives coroutines through run() while the runtime's
 * threads serve the endpoints. node() enters a device in the directory before binding it, pair()
 * turns two nodes into a connected session at each end, and transfer() sends bytes that the reader
 * can recompute from their offset. LossyGateway stands apart from the runtime, with its own socket
 * and thread.
 */
#pragma once
// Real endpoints on 127.0.0.1 for end-to-end tests: devices with hybrid
// keys and identity proofs, one directory that knows them all, transfers
// checked byte by byte, and a lossy UDP gateway.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "link/endpoint.hpp"
#include "link/session.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace velkaron_link::testing {

using endpoint::Endpoint;
using endpoint::EndpointConfig;
using endpoint::Target;
using session::Session;
using namespace std::chrono_literals;

// One instance serves all nodes of a World. Runtime threads may look keys up while the test thread
// adds nodes, so both maps are used under the mutex.
struct Directory final : directory::PeerDirectory {
    mutable std::mutex mutex;
    std::map<Key32, velkaron_crypto::hybrid::HybridPublicKey> keys;
    struct Device {
        Key32 identity, device;
    };
    std::map<Key32, Device> devices;  // by static key

    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(
        const Key32& k) const override {
        std::lock_guard g(mutex);
        auto it = keys.find(k);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
    // All three values must belong together: a known link key claimed with another device's
    // identity is refused, as is a link key that was never entered.
    bool verify_device(const Key32& id, const Key32& dev, const Key32& link) const override {
        std::lock_guard g(mutex);
        auto it = devices.find(link);
        return it != devices.end() && it->second.identity == id && it->second.device == dev;
    }
};

struct Node {
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::shared_ptr<velkaron_crypto::sign::SigningKey> signing;
    Key32 identity{};
    std::optional<Endpoint> ep;

    Key32 static_key() const { return keys->public_key().x25519(); }
    // Only for a node bound with UDP, since the optional is dereferenced unchecked; tcp() likewise
    // needs a TCP address.
    carrier::SocketAddr udp() const { return *ep->udp_addr(); }
    carrier::SocketAddr tcp() const { return *ep->tcp_addr(); }
    Target target(carrier::CarrierKind kind) const {
        return Target::make(kind == carrier::CarrierKind::Tcp ? tcp() : udp(), kind,
                            keys->public_key());
    }
};

inline carrier::SocketAddr loopback(std::uint16_t port = 0) {
    return carrier::SocketAddr::v4(127, 0, 0, 1, port);
}

class World {
  public:
    explicit World(std::size_t threads = 4) : rt_(threads, "endpoint-test") {}
    // The order matters: endpoints are closed and then destroyed while the runtime they work on is
    // still there, and the runtime stops last, with 2 s given to its shutdown.
    ~World() {
        for (auto& n : nodes_)
            if (n->ep) n->ep->close();
        nodes_.clear();
        rt_.shutdown(std::chrono::milliseconds(2000));
    }

    velkaron_platform::runtime::Handle handle() { return rt_.handle(); }

    // Blocks the calling thread until the coroutine is done and sets no limit of its own, so a
    // wait that may not end needs a timeout inside the coroutine.
    template <class T>
    T run(asio::awaitable<T> a) {
        return rt_.handle().block_on(std::move(a));
    }

    // A device known to the shared directory, with an endpoint bound on
    // loopback (UDP and TCP on free ports unless told otherwise).
    Node& node(const std::function<void(EndpointConfig&)>& adjust = {}, bool udp = true,
               bool tcp = true, bool known = true) {
        auto n = std::make_unique<Node>();
        n->keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        n->signing = std::make_shared<velkaron_crypto::sign::SigningKey>(
            velkaron_crypto::sign::SigningKey::generate());
        velkaron_crypto::random::fill_random(n->identity);
        if (known) {
            std::lock_guard g(dir->mutex);
            dir->keys.insert_or_assign(n->static_key(), n->keys->public_key());
            dir->devices[n->static_key()] = {n->identity, n->signing->public_key()};
        }
        EndpointConfig cfg(n->keys, dir);
        cfg.proof = directory::LocalIdentity{n->signing, n->identity};
        if (adjust) adjust(cfg);
        auto r = run(Endpoint::bind(cfg, udp ? std::optional(loopback()) : std::nullopt,
                                    tcp ? std::optional(loopback()) : std::nullopt));
        // gtest's ASSERT macros need a function returning void, so a failed bind is thrown and
        // fails the test that way.
        if (!r) throw std::runtime_error("bind failed: " + r.error().message());
        n->ep.emplace(std::move(*r));
        // Nodes sit behind unique_ptr: when the vector grows only the pointers move, and
        // references handed out earlier stay valid.
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    // Connects a to b and waits until b has accepted the session.
    std::pair<Session, Session> pair(Node& a, Node& b, carrier::CarrierKind kind) {
        auto r = run(a.ep->connect(b.target(kind)));
        if (!r) throw std::runtime_error("connect failed: " + r.error().display());
        auto s = run(accept_within(*b.ep, 5s));
        if (!s) throw std::runtime_error("nothing accepted");
        return {std::move(*r), std::move(*s)};
    }

    static asio::awaitable<std::optional<Session>> accept_within(const Endpoint& ep, Duration d) {
        auto r = co_await velkaron_platform::timer::timeout(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), ep.accept());
        if (!r) co_return std::nullopt;
        co_return std::move(*r);
    }

    std::shared_ptr<Directory> dir = std::make_shared<Directory>();

  private:
    velkaron_platform::runtime::Runtime rt_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

// Waits (in real time, generously) until `pred` holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Each block of 8 offsets shares one product, and i & 7 picks a byte of it. For i = 8 the product
// is the constant itself: its lowest byte 0x15 XOR bits 40 to 47, 0x79, gives 0x6C. The value
// depends on the offset alone, so a misplaced piece shows up.
inline std::uint8_t pattern(std::uint64_t i) {
    std::uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint8_t>((x >> (8 * (i & 7))) ^ (x >> 40));
}

inline asio::awaitable<bool> send_pattern(Session s, std::uint64_t n) {
    auto st = s.open_stream(frame::Service::core_service(7), frame::Priority::Background);
    if (!st) co_return false;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t off = 0;
    while (off < n) {
        const std::size_t len =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
        for (std::size_t i = 0; i < len; ++i) buf[i] = pattern(off + i);
        auto w = co_await st->write_all({buf.data(), len});
        if (!w) co_return false;
        off += len;
    }
    // Marks the end that the reader sees as a read of 0 bytes; without it receive_pattern would
    // wait for more.
    st->finish();
    auto f = co_await st->flush();
    // Keep the stream until the reader has taken everything.
    co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(1));
    co_return f.has_value();
}

// Reads the peer's first stream to its end; the byte count, or -1 at the
// first wrong byte or error.
inline asio::awaitable<std::int64_t> receive_pattern(Session s) {
    auto st = co_await s.accept_stream();
    if (!st) co_return -1;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t off = 0;
    for (;;) {
        auto r = co_await st->read(buf);
        if (!r) co_return -1;
        if (*r == 0) co_return static_cast<std::int64_t>(off);
        for (std::size_t i = 0; i < *r; ++i)
            if (buf[i] != pattern(off + i)) co_return -1;
        off += *r;
    }
}

// Moves n bytes from a to b over one stream; the count that arrived intact.
inline std::int64_t transfer(World& w, const Session& a, const Session& b, std::uint64_t n) {
    // The reader is started first and runs beside the sender; with no one reading, a large
    // transfer could fill the buffers and never finish.
    auto rx = w.handle().spawn([b]() { return receive_pattern(b); });
    const bool sent = w.run(send_pattern(a, n));
    auto got = w.run(rx.join());
    if (!sent || !got) return -2;
    return *got;
}

// A UDP gateway for endpoints configured with `udp_gateway`: it strips the
// destination header, adds the source header, and loses a share of the
// datagrams.
class LossyGateway {
  public:
    // The draws lie in [0, 1), so a loss of 0 drops nothing and 1 drops everything. The fixed seed
    // gives the same sequence of draws in each run.
    explicit LossyGateway(double loss, std::uint32_t seed = 1) : loss_(loss), rng_(seed) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LossyGateway() {
        // The thread polls for at most 50 ms at a time, so it soon sees the flag. The socket is
        // closed only after the join, as loop() uses it until then.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    carrier::SocketAddr addr() const { return loopback(port_); }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t forwarded() const { return forwarded_; }

  private:
    void loop() {
        std::uint8_t buf[2048];
        std::uniform_real_distribution<double> u(0, 1);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // Six header bytes, four of address and two of port, have to be there; this also skips
            // a failed receive, where n is -1.
            if (n < 6) continue;
            if (u(rng_) < loss_) {
                ++dropped_;
                continue;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr.s_addr, buf, 4);
            // The port is little-endian in the header, unlike in sockaddr_in: bytes 0x39 0x30 give
            // 0x3039, port 12345.
            to.sin_port = htons(static_cast<std::uint16_t>(buf[4] | buf[5] << 8));
            // The source header goes over the destination header, which has been read by now; both
            // are six bytes, so the length stays n.
            std::memcpy(buf, &from.sin_addr.s_addr, 4);
            const std::uint16_t sp = ntohs(from.sin_port);
            buf[4] = static_cast<std::uint8_t>(sp);
            buf[5] = static_cast<std::uint8_t>(sp >> 8);
            ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            ++forwarded_;
        }
    }

    double loss_;
    std::mt19937 rng_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0}, forwarded_{0};
    std::thread thread_;
};

}  // namespace velkaron_link::testing
