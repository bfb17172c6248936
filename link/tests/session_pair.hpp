#pragma once
// Two sessions joined by a real handshake and a loopback "network" in
// memory: each side's drive task hands its batches to a sender that feeds
// the other side's `recv`, as the endpoint's dispatch would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "link/session.hpp"
#include "link/tests/sim.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace velkaron_link::testing {

using session::Session;
using session::SessionInner;

enum class PathKind { Udp, Stream, RelayedStream };

struct NetOptions {
    PathKind kind = PathKind::Udp;
    conn::Settings settings;
};

// One side's view of the wire.
struct Side {
    std::shared_ptr<SessionInner> inner;
    carrier::Path path;  // where this side sends, and where it hears the other from
    std::shared_ptr<carrier::StreamCarrier> carrier;
    std::atomic<bool> drop{false};  // packets sent are lost
    std::atomic<bool> fail{false};  // sends fail with broken pipe
    std::atomic<std::uint64_t> packets{0};
    std::mutex mutex;
    std::vector<std::size_t> batches;  // sizes, in order

    std::vector<std::size_t> batch_log() {
        std::lock_guard l(mutex);
        return batches;
    }
};

struct Net {
    Device da = Device::make(1), db = Device::make(2);
    std::shared_ptr<TestDirectory> dir_a = std::make_shared<TestDirectory>();
    std::shared_ptr<TestDirectory> dir_b = std::make_shared<TestDirectory>();
    Side side[2];
    velkaron_platform::runtime::Runtime rt{2, "session-test"};
    std::vector<velkaron_platform::runtime::Task<void>> tasks{2};

    explicit Net(NetOptions opt = {}) {
        know_each_other(da, db, *dir_a, *dir_b);
        for (int s = 0; s < 2; ++s) {
            if (opt.kind == PathKind::Udp) {
                side[s].path = carrier::Path::udp(
                    carrier::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(2 - s), 7171));
            } else {
                side[s].carrier = std::make_shared<carrier::StreamCarrier>();
                side[s].carrier->id = carrier::next_tcp_id();
                side[s].carrier->remote = carrier::SocketAddr::v4(127, 0, 0, 9, 4000);
                side[s].path = carrier::Path::stream(side[s].carrier);
                if (opt.kind == PathKind::RelayedStream)
                    side[s].path = carrier::Path::relayed(side[s].path, 99);
            }
        }

        PairOptions known;
        known.settings = opt.settings;
        auto [ia, ib] = handshake_inits(da, db, dir_a, dir_b, known, side[0].path, side[1].path);
        const Instant now = std::chrono::steady_clock::now();
        side[0].inner =
            SessionInner::create(std::move(ia), now, false, db.keys.public_key().x25519(), 11, {});
        side[1].inner =
            SessionInner::create(std::move(ib), now, true, da.keys.public_key().x25519(), 22, {});
    }

    ~Net() { rt.shutdown(std::chrono::milliseconds(2000)); }

    Session a() { return Session(side[0].inner); }
    Session b() { return Session(side[1].inner); }

    static asio::awaitable<std::error_code> send(Net* net, int from,
                                                 std::span<const Bytes> packets) {
        Side& me = net->side[from];
        Side& other = net->side[1 - from];
        {
            std::lock_guard l(me.mutex);
            me.batches.push_back(packets.size());
        }
        if (me.fail) co_return std::make_error_code(std::errc::broken_pipe);
        me.packets += packets.size();
        if (me.drop) co_return std::error_code{};
        // The test may let go of the other side while this one still sends.
        std::shared_ptr<SessionInner> peer;
        {
            std::lock_guard l(other.mutex);
            peer = other.inner;
        }
        if (!peer) co_return std::error_code{};
        bool wake = false;
        for (const auto& p : packets) wake |= peer->recv(p, other.path);
        if (wake) peer->flush_wakes();
        co_return std::error_code{};
    }

    // Lets go of one side's session, safely against the other side's sends.
    void release(int s) {
        std::lock_guard l(side[s].mutex);
        side[s].inner.reset();
    }

    // Starts the drive task of one side.
    void start(int s) {
        auto inner = side[s].inner;
        Net* self = this;
        session::BatchSender sender = [self, s](const carrier::Path&,
                                                std::span<const Bytes> packets) {
            return send(self, s, packets);
        };
        tasks[s] = rt.handle().spawn(
            [inner, sender]() mutable { return session::drive_with(inner, sender); });
    }
    void start() {
        start(0);
        start(1);
    }

    // Runs a task to its end on the runtime.
    template <class T>
    T run(asio::awaitable<T> a) {
        return rt.handle().block_on(std::move(a));
    }

    // Waits (in real time, generously) until `pred` holds.
    template <class P>
    bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }

    bool established() {
        return eventually([&] {
            return side[0].inner->lock()->is_established() &&
                   side[1].inner->lock()->is_established();
        });
    }
};

}  // namespace velkaron_link::testing
