#include "platform/tcp.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_platform;
using namespace std::chrono_literals;

std::optional<tcp::Listener> listen_or_skip(runtime::Handle& h, const char* address) {
    auto l = tcp::Listener::bind(h.executor(), tcp::Endpoint(asio::ip::make_address(address), 0));
    if (!l) return std::nullopt;
    return std::move(*l);
}

class TcpLoopback : public ::testing::TestWithParam<const char*> {};

// The client writes and reads at the same time from two tasks, as the
// reader and writer of one connection do.
TEST_P(TcpLoopback, ConnectAcceptEchoAndEndOfStream) {
    runtime::Runtime rt(4);
    auto h = rt.handle();
    auto listener = listen_or_skip(h, GetParam());
    if (!listener) GTEST_SKIP() << "no " << GetParam() << " on this system";
    EXPECT_NE(listener->local_endpoint().port(), 0);

    auto server = h.spawn([l = *listener]() mutable -> asio::awaitable<std::size_t> {
        auto s = co_await l.accept();
        if (!s) throw std::system_error(s.error());
        std::size_t echoed = 0;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n) {
                if (n.error() != asio::error::eof) throw std::system_error(n.error());
                break;
            }
            if (auto ec = co_await s->write_all(std::span(buf).first(*n)))
                throw std::system_error(ec);
            echoed += *n;
        }
        s->close();
        co_return echoed;
    });

    std::vector<std::uint8_t> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    auto client = h.block_on(tcp::Stream::connect(listener->local_endpoint()));
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->remote_endpoint(), listener->local_endpoint());
    EXPECT_FALSE(client->set_no_delay(true));

    auto writer = h.spawn([c = *client, &data]() mutable -> asio::awaitable<std::error_code> {
        for (std::size_t off = 0; off < data.size(); off += 10'000) {
            auto ec = co_await c.write_all(
                std::span(data).subspan(off, std::min<std::size_t>(10'000, data.size() - off)));
            if (ec) co_return ec;
        }
        co_return c.shutdown_send();
    });
    auto back = h.block_on([c = *client]() mutable -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(1 << 20);
        auto ec = co_await c.read_exact(out);
        if (ec) throw std::system_error(ec);
        std::uint8_t extra;
        auto end = co_await c.read_some(std::span(&extra, 1));
        EXPECT_EQ(end.error(), asio::error::eof);
        co_return out;
    }());
    EXPECT_EQ(back, data);
    EXPECT_FALSE(*h.block_on(writer.join()));
    EXPECT_EQ(h.block_on(server.join()).value(), data.size());
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpLoopback, ::testing::Values("127.0.0.1", "::1"));

struct StreamPair {
    tcp::Stream client;
    tcp::Stream server;
};

StreamPair connected_streams(runtime::Handle& h) {
    auto l = listen_or_skip(h, "127.0.0.1");
    EXPECT_TRUE(l);
    auto accepted = h.spawn(
        [l = *l]() mutable -> asio::awaitable<tcp::Stream> { co_return *co_await l.accept(); });
    auto c = h.block_on(tcp::Stream::connect(l->local_endpoint()));
    EXPECT_TRUE(c);
    return {*c, *h.block_on(accepted.join())};
}

// A read cut short by a deadline leaves the connection usable, and nothing
// that arrives later is lost.
TEST(Tcp, TimedOutReadLeavesStreamUsable) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto [client, server] = connected_streams(h);
    auto r = h.block_on([c = client]() mutable -> asio::awaitable<bool> {
        std::uint8_t b[4];
        auto t = co_await timer::timeout(20ms, c.read_exact(b));
        co_return t.has_value();
    }());
    EXPECT_FALSE(r);
    const std::uint8_t hello[4] = {'h', 'e', 'y', '!'};
    EXPECT_FALSE(h.block_on(server.write_all(hello)));
    auto got = h.block_on([c = client]() mutable -> asio::awaitable<std::string> {
        std::uint8_t b[4];
        auto ec = co_await c.read_exact(b);
        if (ec) throw std::system_error(ec);
        co_return std::string(b, b + 4);
    }());
    EXPECT_EQ(got, "hey!");
}

TEST(Tcp, CloseEndsPendingReadAndPeerSeesTheEnd) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto [client, server] = connected_streams(h);
    auto reader = h.spawn([c = client]() mutable -> asio::awaitable<std::error_code> {
        std::uint8_t b[1];
        auto r = co_await c.read_some(b);
        co_return r ? std::error_code{} : r.error();
    });
    h.block_on(timer::sleep(20ms));
    EXPECT_FALSE(reader.is_finished());
    client.close();
    EXPECT_TRUE(client.is_closed());
    EXPECT_TRUE(*h.block_on(reader.join()));  // some error, promptly
    // The peer reads the end; writing on into the dead connection fails
    // (without a signal that would end the process).
    auto peer = h.block_on([s = server]() mutable -> asio::awaitable<std::pair<bool, bool>> {
        std::uint8_t b[1];
        auto r = co_await s.read_some(b);
        std::vector<std::uint8_t> big(1 << 16);
        std::error_code w;
        for (int i = 0; i < 100 && !w; ++i) w = co_await s.write_all(big);
        co_return std::pair{!r && r.error() == asio::error::eof, bool(w)};
    }());
    EXPECT_TRUE(peer.first);
    EXPECT_TRUE(peer.second);
    std::uint8_t b[1] = {0};
    EXPECT_EQ(h.block_on(client.write_all(b)), std::errc::operation_canceled);
}

TEST(Tcp, ListenerCloseEndsAcceptAndRefusedConnect) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto l = listen_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(l);
    const auto where = l->local_endpoint();
    auto acceptor = h.spawn([l = *l]() mutable -> asio::awaitable<std::error_code> {
        auto s = co_await l.accept();
        co_return s ? std::error_code{} : s.error();
    });
    h.block_on(timer::sleep(20ms));
    l->close();
    EXPECT_EQ(*h.block_on(acceptor.join()), std::errc::operation_canceled);
    auto refused = h.block_on(tcp::Stream::connect(where));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::connection_refused);
}

TEST(Tcp, BusyPortIsAddressInUse) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    auto l = listen_or_skip(h, "127.0.0.1");
    ASSERT_TRUE(l);
    auto again = tcp::Listener::bind(h.executor(), l->local_endpoint());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::address_in_use);
}

}  // namespace
