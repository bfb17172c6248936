#include "platform/udp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "platform/bind_port.hpp"
#include "platform/runtime.hpp"
#include "platform/semaphore.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_platform;
using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Binds on a loopback address, or skips the test when the system has no such
// address (IPv6 turned off).
std::shared_ptr<udp::Socket> bind_or_skip(runtime::Handle& h, const char* address,
                                          udp::Options options = {}) {
    auto r =
        udp::Socket::bind(h.executor(), udp::Endpoint(asio::ip::make_address(address), 0), options);
    if (!r) return nullptr;
    return *r;
}

class UdpLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpLoopback, BatchSendAndReceiveKeepBytesOrderAndSource) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto rx = bind_or_skip(h, GetParam());
    auto tx = bind_or_skip(h, GetParam());
    if (!rx || !tx) GTEST_SKIP() << "no " << GetParam() << " on this system";
    EXPECT_NE(rx->local_endpoint().port(), 0);

    // Sizes from empty to the largest link packet, and one that will not fit.
    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::size_t i = 0; i < 80; ++i)
        payloads.push_back(pattern((i * 97) % 1233, std::uint8_t(i)));
    payloads.push_back(pattern(1232, 1));
    payloads.push_back(pattern(0, 0));
    payloads.push_back(pattern(3000, 9));  // longer than a receive slot
    std::vector<udp::Outgoing> out;
    for (auto& p : payloads) out.push_back({p, rx->local_endpoint()});

    auto sent = h.block_on(tx->send_batch(out));
    EXPECT_EQ(sent.sent, out.size());
    EXPECT_FALSE(sent.error);

    auto got = h.block_on([&]() -> asio::awaitable<std::size_t> {
        udp::RecvBatch batch(16, 2048);
        std::size_t seen = 0;
        std::size_t calls = 0;
        while (seen < payloads.size()) {
            auto n = co_await rx->receive_batch(batch);
            EXPECT_TRUE(n) << n.error().message();
            if (!n) break;
            ++calls;
            for (std::size_t i = 0; i < *n; ++i, ++seen) {
                const auto& want = payloads[seen];
                EXPECT_EQ(batch.source(i), tx->local_endpoint());
                if (want.size() > batch.slot_size()) {
                    EXPECT_TRUE(batch.truncated(i));
                    EXPECT_EQ(batch.data(i).size(), batch.slot_size());
                } else {
                    EXPECT_FALSE(batch.truncated(i));
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), batch.data(i).begin(),
                                           batch.data(i).end()))
                        << "datagram " << seen;
                }
            }
        }
        EXPECT_LT(calls, payloads.size());  // datagrams really came in batches
        co_return seen;
    }());
    EXPECT_EQ(got, payloads.size());
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpLoopback, ::testing::Values("127.0.0.1", "::1"));

// Many tasks send on one socket at once; each datagram arrives exactly once.
// A window of permits keeps the receive buffer from overflowing.
TEST(Udp, ConcurrentSendersOnOneSocket) {
    constexpr int tasks = 8;
    constexpr int each = 300;
    runtime::Runtime rt(4);
    auto h = rt.handle();
    auto rx = bind_or_skip(h, "127.0.0.1");
    auto tx = bind_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(rx && tx);
    semaphore::Semaphore window(64);
    std::vector<runtime::Task<void>> senders;
    for (int t = 0; t < tasks; ++t) {
        senders.push_back(h.spawn([=]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < each; ++i) {
                (co_await window.acquire())->forget();
                const std::uint8_t bytes[4] = {std::uint8_t(t), std::uint8_t(i),
                                               std::uint8_t(i >> 8), 0xAB};
                if (i % 2 == 0) {
                    auto ec = co_await tx->send_to(bytes, rx->local_endpoint());
                    if (ec) throw std::system_error(ec);
                } else {
                    udp::Outgoing one{bytes, rx->local_endpoint()};
                    auto r = co_await tx->send_batch(std::span(&one, 1));
                    if (r.error) throw std::system_error(r.error);
                }
            }
        }));
    }
    auto seen = h.block_on([&]() -> asio::awaitable<std::set<std::pair<int, int>>> {
        std::set<std::pair<int, int>> seen;
        udp::RecvBatch batch(32, 64);
        while (seen.size() < tasks * each) {
            auto n = co_await timer::timeout(5s, rx->receive_batch(batch));
            if (!n || !*n) break;
            for (std::size_t i = 0; i < **n; ++i) {
                auto d = batch.data(i);
                EXPECT_EQ(d.size(), 4u);
                EXPECT_TRUE(seen.insert({d[0], d[1] | (d[2] << 8)}).second) << "duplicate";
            }
            window.add_permits(**n);
        }
        co_return seen;
    }());
    EXPECT_EQ(seen.size(), std::size_t(tasks * each));
    for (auto& s : senders) EXPECT_TRUE(h.block_on(s.join()));
}

TEST(Udp, CloseEndsPendingReceiveAndRefusesSends) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto s = bind_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(s);
    auto receiver = h.spawn([s]() -> asio::awaitable<std::error_code> {
        udp::RecvBatch batch(4);
        auto r = co_await s->receive_batch(batch);
        co_return r ? std::error_code{} : r.error();
    });
    h.block_on(timer::sleep(20ms));
    EXPECT_FALSE(receiver.is_finished());
    s->close();
    auto ec = h.block_on(receiver.join());
    ASSERT_TRUE(ec);
    // Under load the receive may not have begun its wait before the close:
    // then it finds the socket closed instead of being cancelled.
    EXPECT_TRUE(*ec == std::errc::operation_canceled || *ec == std::errc::bad_file_descriptor)
        << ec->message();
    const std::uint8_t b[1] = {1};
    EXPECT_EQ(s->try_send_to(b, s->local_endpoint()), std::errc::bad_file_descriptor);
    udp::RecvBatch batch(1);
    EXPECT_EQ(s->try_receive_batch(batch).error(), std::errc::bad_file_descriptor);
}

TEST(Udp, TryFormsNeverWait) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    auto s = bind_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(s);
    udp::RecvBatch batch(4);
    EXPECT_EQ(s->try_receive_batch(batch).error(), std::errc::operation_would_block);
    const std::uint8_t b[3] = {1, 2, 3};
    EXPECT_FALSE(s->try_send_to(b, s->local_endpoint()));  // to itself
    // Wrong address family is an error of that datagram, not a wait.
    auto wrong = s->try_send_to(b, udp::Endpoint(asio::ip::make_address("::1"), 9));
    EXPECT_TRUE(wrong);
    auto n = h.block_on(timer::timeout(2s, s->receive_batch(batch)));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 1u);
    EXPECT_EQ(batch.data(0).size(), 3u);
}

TEST(Udp, OptionsAndBusyPort) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    udp::Options o;
    o.receive_buffer = 1 << 16;
    o.send_buffer = 1 << 16;
    auto a = bind_or_skip(h, "127.0.0.1", o);
    ASSERT_TRUE(a);
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(a->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    EXPECT_GE(size, 1 << 16);  // the system doubles what is asked

    auto again = udp::Socket::bind(h.executor(), a->local_endpoint());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::address_in_use);

    udp::Options v6;
    v6.v6_only = true;
    auto b = udp::Socket::bind(h.executor(), udp::Endpoint(asio::ip::make_address("::1"), 0), v6);
    if (b) {
        int on = 0;
        len = sizeof on;
        ASSERT_EQ(::getsockopt((*b)->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &on, &len), 0);
        EXPECT_EQ(on, 1);
    }
}

TEST(BindPort, FallbackRange) {
    struct Case {
        std::uint16_t port;
        std::size_t count;
        std::uint16_t first;
        std::uint16_t last;
    };
    for (const Case c : {Case{7171, 99, 7172, 7270}, Case{65500, 34, 65501, 65534},
                         Case{65436, 98, 65437, 65534}}) {
        auto ports = bind_port::fallback_ports(c.port);
        ASSERT_EQ(ports.size(), c.count) << c.port;
        EXPECT_EQ(ports.front(), c.first);
        EXPECT_EQ(ports.back(), c.last);
    }
    EXPECT_TRUE(bind_port::fallback_ports(65534).empty());
    EXPECT_TRUE(bind_port::fallback_ports(65535).empty());
}

TEST(BindPort, BusyPortMovesOnUnlessFixed) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    auto taken = bind_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_endpoint().port();
    auto bind = [&](std::uint16_t p) {
        return udp::Socket::bind(h.executor(),
                                 udp::Endpoint(asio::ip::make_address("127.0.0.1"), p));
    };
    auto moved = bind_port::bind_with_fallback(port, false, bind);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(moved->moved);
    EXPECT_GT(moved->port, port);
    EXPECT_LE(moved->port, port + 99);
    EXPECT_EQ(moved->value->local_endpoint().port(), moved->port);

    auto fixed = bind_port::bind_with_fallback(port, true, bind);
    ASSERT_FALSE(fixed);
    EXPECT_EQ(fixed.error(), std::errc::address_in_use);

    // Another kind of failure never moves on.
    int calls = 0;
    auto other = bind_port::bind_with_fallback(port, false, [&](std::uint16_t) {
        ++calls;
        return std::expected<int, std::error_code>(
            std::unexpected(std::make_error_code(std::errc::permission_denied)));
    });
    EXPECT_EQ(other.error(), std::errc::permission_denied);
    EXPECT_EQ(calls, 1);
}

// Multicast on the loopback interface only: a socket bound to the group and
// joined on 127.0.0.1 hears a datagram sent out of 127.0.0.1.
TEST(UdpMulticast, JoinedSocketHearsTheGroupOnLoopback) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    const auto group = asio::ip::make_address_v4("224.0.0.251");
    const auto lo = asio::ip::make_address_v4("127.0.0.1");
    udp::Options reuse;
    reuse.reuse_address = true;
    auto rx = udp::Socket::bind(h.executor(), udp::Endpoint(group, 0), reuse);
    ASSERT_TRUE(rx) << rx.error().message();
    if (auto ec = udp::join_group_v4(**rx, group, lo)) GTEST_SKIP() << "no multicast on loopback: " << ec.message();
    EXPECT_FALSE(udp::set_multicast_all_v4(**rx, false));
    auto tx = bind_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(tx);
    EXPECT_FALSE(udp::set_multicast_interface_v4(*tx, lo));
    EXPECT_FALSE(udp::set_multicast_loop_v4(*tx, true));
    EXPECT_FALSE(udp::set_multicast_ttl_v4(*tx, 255));
    EXPECT_TRUE(udp::set_multicast_ttl_v4(*tx, 256));  // out of range: the system's error

    const auto payload = pattern(40, 3);
    const auto to = udp::Endpoint(group, (*rx)->local_endpoint().port());
    const auto got = h.block_on([&]() -> asio::awaitable<bool> {
        udp::RecvBatch batch(4, 2048);
        // Resent until heard, within a deadline: the first may race the join.
        for (int i = 0; i < 50; ++i) {
            (void)tx->try_send_to(payload, to);
            auto n = co_await timer::timeout(100ms, (*rx)->receive_batch(batch));
            if (n && *n && **n > 0) {
                co_return std::equal(payload.begin(), payload.end(), batch.data(0).begin(),
                                     batch.data(0).end());
            }
        }
        co_return false;
    }());
    EXPECT_TRUE(got);
}

}  // namespace
