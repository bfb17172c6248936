#pragma once
// Deterministic simulator for connections: a virtual clock, two connections
// made through a real handshake, and a path per direction that loses,
// reorders, duplicates, delays and queues at a bottleneck.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

#include "crypto/random.hpp"
#include "link/connection.hpp"
#include "link/handshake.hpp"

namespace velkaron_link::testing {

using namespace velkaron_link;
using conn::Conn;

inline Instant t0() {
    return Instant{} + std::chrono::hours(1000);
}

struct TestDirectory : directory::PeerDirectory {
    std::vector<velkaron_crypto::hybrid::HybridPublicKey> keys;
    struct Device {
        Key32 identity, device, link;
    };
    std::vector<Device> devices;
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(
        const Key32& k) const override {
        for (const auto& x : keys)
            if (x.x25519() == k) return x;
        return std::nullopt;
    }
    bool verify_device(const Key32& id, const Key32& dev, const Key32& link) const override {
        for (const auto& d : devices)
            if (d.identity == id && d.device == dev && d.link == link) return true;
        return false;
    }
};

struct Device {
    handshake::StaticKeys keys = handshake::StaticKeys::generate();
    std::shared_ptr<velkaron_crypto::sign::SigningKey> signing;
    Key32 identity{};
    const velkaron_crypto::hybrid::HybridPublicKey& public_key() const { return keys.public_key(); }
    directory::LocalIdentity local_identity() const { return {signing, identity}; }

    static Device make(std::uint8_t tag) {
        Device d;
        Key32 seed{};
        seed.fill(tag);
        d.signing = std::make_shared<velkaron_crypto::sign::SigningKey>(
            velkaron_crypto::sign::SigningKey::from_seed(seed));
        d.identity.fill(static_cast<std::uint8_t>(tag + 100));
        return d;
    }
};

struct PairOptions {
    bool kem_both = true;
    std::optional<std::vector<std::uint8_t>> secret;  // a pre-shared secret
    bool restore = false;                             // the responder admits anyone
    conn::Settings settings;
    bool stream_carrier = false;
};

struct Pair {
    Device a, b;  // a initiates
    std::shared_ptr<TestDirectory> dir_a, dir_b;
    std::unique_ptr<Conn> ca, cb;
    carrier::Path path_a, path_b;  // the path each side uses to reach the other
};

// Each device in the other's directory.
inline void know_each_other(const Device& a, const Device& b, TestDirectory& dir_a,
                            TestDirectory& dir_b) {
    dir_a.keys.push_back(b.public_key());
    dir_b.keys.push_back(a.public_key());
    dir_a.devices.push_back({b.identity, b.signing->public_key(), b.keys.public_key().x25519()});
    dir_b.devices.push_back({a.identity, a.signing->public_key(), a.keys.public_key().x25519()});
}

// A handshake from a to b, and both ends' connection settings, each sending on its path.
inline std::pair<conn::ConnInit, conn::ConnInit> handshake_inits(
    const Device& a, const Device& b, std::shared_ptr<TestDirectory> dir_a,
    std::shared_ptr<TestDirectory> dir_b, const PairOptions& opt, carrier::Path path_a,
    carrier::Path path_b) {
    Key32 eph_a, eph_b;
    velkaron_crypto::random::fill_random(eph_a);
    velkaron_crypto::random::fill_random(eph_b);
    const auto& b_kem = b.keys.kem_secret().public_key();
    const auto& a_kem = a.keys.kem_secret().public_key();
    std::optional<ByteView> secret;
    std::vector<ByteView> secrets;
    if (opt.secret) {
        secret = ByteView(*opt.secret);
        secrets.push_back(*opt.secret);
    }
    auto pending =
        handshake::initiate(a.keys, b.keys.public_key().x25519(), opt.kem_both ? &b_kem : nullptr,
                            secret, 7, 11, eph_a, 0x123456);
    auto rcv = handshake::receive_initiation(b.keys, pending->packet, secrets, opt.restore,
                                             [](const Key32&) { return true; });
    if (!rcv) throw std::runtime_error("initiation refused");
    conn::Admission admission;
    admission.kind = rcv->secret     ? conn::Admission::Kind::Secret
                     : rcv->kem_used ? conn::Admission::Kind::Known
                                     : conn::Admission::Kind::Open;
    auto resp = handshake::respond(std::move(*rcv), opt.kem_both ? &a_kem : nullptr, 22, eph_b);
    auto fin = handshake::finish_initiation(std::move(*pending), a.keys, resp->packet);

    conn::ConnInit ia;
    ia.role = conn::Role::Initiator;
    ia.keys = fin->keys;
    ia.local_index = 11;
    ia.peer_index = 22;
    ia.counter = 7;
    ia.peer_static = b.keys.public_key().x25519();
    ia.peer_link_key = b.public_key();
    ia.directory = std::move(dir_a);
    ia.identity = a.local_identity();
    ia.settings = opt.settings;
    ia.path = std::move(path_a);
    conn::ConnInit ib;
    ib.role = conn::Role::Responder;
    ib.keys = resp->keys;
    ib.local_index = 22;
    ib.peer_index = 11;
    ib.counter = 7;
    ib.peer_static = a.keys.public_key().x25519();
    ib.peer_link_key = a.public_key();
    ib.admission = admission;
    ib.directory = std::move(dir_b);
    ib.identity = b.local_identity();
    ib.settings = opt.settings;
    ib.path = std::move(path_b);
    return {std::move(ia), std::move(ib)};
}

// Both sides know each other: a full handshake with ML-KEM both ways.
inline Pair make_pair(PairOptions opt = {}, Instant now = t0()) {
    Pair p;
    p.a = Device::make(1);
    p.b = Device::make(2);
    p.dir_a = std::make_shared<TestDirectory>();
    p.dir_b = std::make_shared<TestDirectory>();
    know_each_other(p.a, p.b, *p.dir_a, *p.dir_b);

    if (opt.stream_carrier) {
        auto c = std::make_shared<carrier::StreamCarrier>();
        c->id = 1;
        c->remote = carrier::SocketAddr::v4(10, 0, 0, 2, 7171);
        auto c2 = std::make_shared<carrier::StreamCarrier>();
        c2->id = 2;
        c2->remote = carrier::SocketAddr::v4(10, 0, 0, 1, 40000);
        p.path_a = carrier::Path::stream(c);
        p.path_b = carrier::Path::stream(c2);
    } else {
        p.path_a = carrier::Path::udp(carrier::SocketAddr::v4(10, 0, 0, 2, 7171));
        p.path_b = carrier::Path::udp(carrier::SocketAddr::v4(10, 0, 0, 1, 40000));
    }

    auto [ia, ib] = handshake_inits(p.a, p.b, p.dir_a, p.dir_b, opt, p.path_a, p.path_b);
    p.ca = std::make_unique<Conn>(std::move(ia), now);
    p.cb = std::make_unique<Conn>(std::move(ib), now);
    return p;
}

struct LinkModel {
    double bandwidth = 1e9;  // bytes per second at the bottleneck
    Duration delay = 10ms;   // one way
    double loss = 0, reorder = 0, duplicate = 0;
    Duration reorder_extra = 5ms;
    std::uint64_t queue_limit = 1 << 30;  // bytes waiting at the bottleneck
};

class Sim {
  public:
    Sim(Pair& p, LinkModel ab, LinkModel ba, std::uint64_t seed = 1)
        : p_(p), model_{ab, ba}, rng_(seed) {}

    Instant now = t0();
    std::uint64_t delivered[2] = {0, 0};
    std::uint64_t dropped[2] = {0, 0};
    // Set to false to cut a direction entirely.
    bool up[2] = {true, true};
    // Called after every step, for the application's reads and writes.
    std::function<void()> app;
    // When false the simulator never calls handle_timeout: the connection
    // must run its timers from poll_transmit alone.
    bool call_timers = true;
    // Extra delivery-side filter (packet bytes, direction) -> keep.
    std::function<bool(std::vector<std::uint8_t>&, int)> tamper;

    Conn& conn(int side) { return side == 0 ? *p_.ca : *p_.cb; }

    // Runs until `done` or the virtual deadline.
    bool run_until(const std::function<bool()>& done, Duration limit) {
        Instant end = now + limit;
        while (now < end) {
            if (done()) return true;
            step(end);
        }
        return done();
    }

    void run_for(Duration d) {
        run_until([] { return false; }, d);
    }

  private:
    struct InFlight {
        Instant at;
        std::uint64_t seq;
        int to;
        std::vector<std::uint8_t> bytes;
        bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    void send(int from, std::vector<std::uint8_t> bytes) {
        if (!up[from]) return;
        LinkModel& m = model_[from];
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < m.loss) {
            ++dropped[from];
            return;
        }
        Instant start = std::max(now, free_at_[from]);
        double backlog = seconds(start - now) * m.bandwidth;
        if (backlog > static_cast<double>(m.queue_limit)) {
            ++dropped[from];
            return;
        }
        auto tx = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(static_cast<double>(bytes.size()) / m.bandwidth));
        free_at_[from] = start + tx;
        Instant at = start + tx + m.delay;
        if (u(rng_) < m.reorder) at += m.reorder_extra;
        if (u(rng_) < m.duplicate) q_.push({at + 1ms, seq_++, 1 - from, bytes});
        q_.push({at, seq_++, 1 - from, std::move(bytes)});
    }

    void step(Instant end) {
        if (app) app();
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < 64; ++i) {
                auto t = conn(side).poll_transmit(now);
                if (!t) break;
                send(side, std::move(t->packet));
            }
        }
        Instant next = end;
        if (!q_.empty()) next = std::min(next, q_.top().at);
        for (int side = 0; side < 2; ++side)
            if (auto t = conn(side).poll_timeout()) next = std::min(next, std::max(*t, now));
        if (next == now) next = now + 1us;  // progress even when a deadline is already due
        now = next;
        while (!q_.empty() && q_.top().at <= now) {
            // The top is moved out just before it is popped.
            InFlight f = std::move(const_cast<InFlight&>(q_.top()));
            q_.pop();
            if (tamper && !tamper(f.bytes, 1 - f.to)) continue;
            ++delivered[1 - f.to];
            conn(f.to).recv_packet(f.bytes, f.to == 0 ? p_.path_a : p_.path_b, now);
            // Back to the sender, as the drive task gives sent buffers back.
            conn(1 - f.to).recycle_packet(std::move(f.bytes));
        }
        if (call_timers)
            for (int side = 0; side < 2; ++side)
                if (auto t = conn(side).poll_timeout(); t && *t <= now)
                    conn(side).handle_timeout(now);
    }

    Pair& p_;
    LinkModel model_[2];
    std::mt19937_64 rng_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> q_;
    std::uint64_t seq_ = 0;
    Instant free_at_[2] = {t0(), t0()};
};

}  // namespace velkaron_link::testing
