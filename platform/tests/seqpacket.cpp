#include "platform/seqpacket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/timer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define SEQPACKET_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEQPACKET_TEST_ASAN 1
#endif
#endif
#ifdef SEQPACKET_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using namespace velkaron_platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using seqpacket::Received;

class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/seqpacket-test-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* tail) const { return path_ / tail; }

  private:
    fs::path path_;
};

std::vector<std::uint8_t> packet_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

struct Pair {
    seqpacket::Listener listener;
    seqpacket::Socket server;
    seqpacket::Socket client;
};

Pair connected(runtime::Handle& h, const fs::path& path) {
    auto l = seqpacket::Listener::bind(h.executor(), path);
    if (!l) throw std::system_error(l.error().error);
    auto c = h.block_on(seqpacket::connect(path));
    if (!c) throw std::system_error(c.error());
    auto s = h.block_on(l->accept());
    if (!s) throw std::system_error(s.error());
    return {std::move(*l), std::move(*s), std::move(*c)};
}

TEST(SeqpacketSizes, TheLimitPassesOneMoreIsTooLargeAndTheNextPasses) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto p = connected(h, dir / "s.sock");
    EXPECT_EQ(::geteuid(), p.server.peer()->uid);
    EXPECT_EQ(::getpid(), p.server.peer()->pid);

    const auto whole = packet_bytes(seqpacket::LIMIT);
    const auto small = packet_bytes(5);
    // The client's send buffer takes the largest message; the one over
    // the limit is sent raw, past the check of `send`.
    EXPECT_FALSE(h.block_on(p.client.send(whole)));
    auto r = h.block_on(p.server.receive());
    ASSERT_EQ(Received::Kind::Message, r.kind);
    EXPECT_EQ(whole, r.bytes);

    const auto over = packet_bytes(seqpacket::LIMIT + 1);
    ASSERT_EQ(static_cast<ssize_t>(over.size()),
              ::send(p.client.native_handle(), over.data(), over.size(), MSG_NOSIGNAL));
    EXPECT_FALSE(h.block_on(p.client.send({})));
    EXPECT_FALSE(h.block_on(p.client.send(small)));
    EXPECT_EQ(Received::Kind::TooLarge, h.block_on(p.server.receive()).kind);
    r = h.block_on(p.server.receive());
    ASSERT_EQ(Received::Kind::Message, r.kind) << "an empty message is not the end";
    EXPECT_TRUE(r.bytes.empty());
    r = h.block_on(p.server.receive());
    ASSERT_EQ(Received::Kind::Message, r.kind);
    EXPECT_EQ(small, r.bytes);

    p.client = {};  // the last handle: the peer closes
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Received::Kind::End, h.block_on(p.server.receive()).kind);
}

TEST(SeqpacketSizes, AnOversizedSendWritesNothingAndTheNextPasses) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto p = connected(h, dir / "s.sock");
    EXPECT_EQ(std::errc::message_size, h.block_on(p.server.send(packet_bytes(seqpacket::LIMIT + 1))));
    EXPECT_FALSE(h.block_on(p.server.send(packet_bytes(3))));
    auto r = h.block_on(p.client.receive());
    ASSERT_EQ(Received::Kind::Message, r.kind);
    EXPECT_EQ(packet_bytes(3), r.bytes);
}

TEST(SeqpacketSizes, CloseEndsAWaitingReceive) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto p = connected(h, dir / "s.sock");
    auto waiting = h.spawn([s = p.server]() mutable { return s.receive(); });
    p.server.close();
    auto r = h.block_on(waiting.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(Received::Kind::End, r->kind);
}

TEST(SeqpacketHangUp, ThePeersCloseIsSeenBehindMessagesNotYetRead) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "the peer's last handle dropped" : "the peer closed");
        auto p = connected(h, dir / (dropped ? "d.sock" : "c.sock"));
        for (std::size_t n = 1; n <= 3; ++n) ASSERT_FALSE(h.block_on(p.client.send(packet_bytes(n))));
        // Messages waiting are no hang-up.
        auto early = h.block_on(timer::timeout(200ms, p.server.hung_up()));
        EXPECT_FALSE(early) << "ended while the peer was still there";
        auto waiting = h.spawn([s = p.server]() mutable { return s.hung_up(); });
        if (dropped) {
            p.client = seqpacket::Socket();
        } else {
            p.client.close();
        }
        EXPECT_TRUE(h.block_on(timer::timeout(10s, waiting.join()))) << "the close was seen";
        // What was sent before is all still there, then the end.
        for (std::size_t n = 1; n <= 3; ++n) {
            auto r = h.block_on(p.server.receive());
            ASSERT_EQ(Received::Kind::Message, r.kind);
            EXPECT_EQ(packet_bytes(n), r.bytes);
        }
        EXPECT_EQ(Received::Kind::End, h.block_on(p.server.receive()).kind);
    }
}

// The bytes the process's heap holds now, mapped chunks included.
long long heap_in_use() {
#ifdef SEQPACKET_TEST_ASAN
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const auto m = ::mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

// A socket that has received a small message holds no buffer sized for the
// largest one: many idle control connections must stay cheap.
TEST(SeqpacketMemory, ASocketThatReceivedASmallMessageHoldsLittle) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto l = seqpacket::Listener::bind(h.executor(), dir / "s.sock");
    ASSERT_TRUE(l);
    constexpr int count = 64;
    std::vector<seqpacket::Socket> clients, servers;
    for (int i = 0; i < count; ++i) {
        auto c = h.block_on(seqpacket::connect(dir / "s.sock"));
        ASSERT_TRUE(c);
        auto s = h.block_on(l->accept());
        ASSERT_TRUE(s);
        clients.push_back(std::move(*c));
        servers.push_back(std::move(*s));
    }
    const auto small = packet_bytes(40);
    const long long before = heap_in_use();
    for (int i = 0; i < count; ++i) {
        ASSERT_FALSE(h.block_on(clients[i].send(small)));
        auto r = h.block_on(servers[i].receive());
        ASSERT_EQ(Received::Kind::Message, r.kind);
        EXPECT_EQ(small, r.bytes);
    }
    const long long grown = heap_in_use() - before;
    EXPECT_LT(grown, count * 16 * 1024) << grown / count << " bytes a socket";
}

TEST(SeqpacketBind, OwnerOnlyAndTheRulesOfAPathInUse) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    const auto path = dir / "s.sock";
    ::umask(0);
    auto first = seqpacket::Listener::bind(h.executor(), path);
    ::umask(022);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A live listener is refused, and keeps its path.
    auto second = seqpacket::Listener::bind(h.executor(), path);
    ASSERT_FALSE(second);
    EXPECT_EQ(seqpacket::BindError::Kind::InUse, second.error().kind);
    EXPECT_EQ(std::errc::address_in_use, second.error().error);
    EXPECT_TRUE(h.block_on(seqpacket::connect(path)));

    // Stale: nobody listens on the socket left behind.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto stale_path = dir / "stale.sock";
    std::strcpy(a.sun_path, stale_path.c_str());
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ::close(stale);
    auto replaced = seqpacket::Listener::bind(h.executor(), stale_path);
    ASSERT_TRUE(replaced) << replaced.error().error.message();
    EXPECT_TRUE(h.block_on(seqpacket::connect(stale_path)));

    // A file that is not a socket is left alone.
    const auto file = dir / "file";
    std::ofstream(file) << "keep";
    auto refused = seqpacket::Listener::bind(h.executor(), file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(seqpacket::BindError::Kind::InUse, refused.error().kind);
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(SeqpacketBind, ThePathIsRemovedOnlyWhileItIsStillOurs) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    const auto path = dir / "s.sock";
    auto first = seqpacket::Listener::bind(h.executor(), path);
    ASSERT_TRUE(first);
    // Another took the path over since.
    fs::remove(path);
    auto second = seqpacket::Listener::bind(h.executor(), path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(first->remove_path());
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(second->remove_path());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(SeqpacketConnect, AFullBacklogIsRetriedThenGivenUp) {
    Scratch dir;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    const auto path = dir / "s.sock";
    auto l = seqpacket::Listener::bind(h.executor(), path, 0);
    ASSERT_TRUE(l);
    // Nobody accepts: fill the backlog until the system says busy.
    std::vector<seqpacket::Socket> held;
    seqpacket::Retry once;
    once.attempts = 1;
    for (int i = 0; i < 64; ++i) {
        auto c = h.block_on(seqpacket::connect(path, once));
        if (!c) {
            ASSERT_EQ(std::errc::resource_unavailable_try_again, c.error());
            break;
        }
        held.push_back(std::move(*c));
    }
    int attempts = 0;
    seqpacket::Retry retry;
    retry.wait = 1ms;
    retry.on_attempt = [&](int n) { attempts = n; };
    auto c = h.block_on(seqpacket::connect(path, retry));
    ASSERT_FALSE(c);
    EXPECT_EQ(std::errc::resource_unavailable_try_again, c.error());
    EXPECT_EQ(21, attempts);

    // Nothing at the path fails at once.
    attempts = 0;
    c = h.block_on(seqpacket::connect(dir / "none.sock", retry));
    ASSERT_FALSE(c);
    EXPECT_EQ(std::errc::no_such_file_or_directory, c.error());
    EXPECT_EQ(1, attempts);
}

// Clients that queue faster than they are served must not hold the loop:
// the hang-ups of those served are seen only when the reactor runs.
TEST(SeqpacketAccept, AStreamOfWaitingClientsLetsTheLoopRunBetweenThem) {
    Scratch dir;
    runtime::Runtime rt(1);
    auto h = rt.handle();
    const auto path = dir / "s.sock";
    auto l = seqpacket::Listener::bind(h.executor(), path);
    ASSERT_TRUE(l);
    constexpr int CLIENTS = 16;
    std::vector<seqpacket::Socket> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        auto c = h.block_on(seqpacket::connect(path));
        ASSERT_TRUE(c);
        clients.push_back(std::move(*c));
    }
    // Every client waits in the backlog, so every accept succeeds at once.
    // A handler queued after the first accept runs before the last one.
    // Atomic: where the handler did not run in time, it runs on the loop's
    // thread while the test reads.
    std::atomic<int> accepted{0};
    std::atomic<int> accepted_when_it_ran{-1};
    auto took = h.block_on([&]() -> asio::awaitable<bool> {
        std::vector<seqpacket::Socket> served;
        for (int i = 0; i < CLIENTS; ++i) {
            auto s = co_await l->accept();
            if (!s) co_return false;
            served.push_back(std::move(*s));
            if (++accepted == 1)
                asio::post(co_await asio::this_coro::executor, [&] { accepted_when_it_ran = accepted.load(); });
        }
        co_return true;
    }());
    ASSERT_TRUE(took);
    EXPECT_EQ(CLIENTS, accepted.load());
    const int ran_at = accepted_when_it_ran.load();
    EXPECT_GE(ran_at, 1);
    EXPECT_LT(ran_at, CLIENTS);
}

}  // namespace
