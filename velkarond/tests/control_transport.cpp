// The control transport and the program's own client: the peer check of a
// client of another user, the writer's refusals, and `ask` against a server
// that closes unanswered, nothing at all, and a running hub.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interface/client.hpp"
#include "velkarond/control/ask.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace {

using ControlTransport = ControlHub;

// In a child: connects as `uid`, sends one message and waits for the
// server's answer. Exit 0 when the server closed without answering.
[[noreturn]] void other_user_client(const fs::path& path, uid_t uid) {
    // The group goes first: once setuid has given up root, setgid to another group would fail.
    // Exit 3 tells the parent that the switch itself failed.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    // Bounds the wait below: a server that neither answers nor closes makes recv fail after 10 s,
    // so the child exits with 5 and the parent's waitpid does not hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::uint8_t hello[] = {0x0d, 0x00, 0x08};
    (void)::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
    char buf[64];
    // Zero is an orderly close by the server. A Unix socket closed with our message still unread
    // gives ECONNRESET instead, which counts as closed unanswered too.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
}

TEST_F(ControlTransport, AClientOfAnotherUserIsRefusedEvenWhenThePathIsOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ControlLog log;
    // Connecting needs search permission on the folder and write permission on the socket. Both
    // are opened so that the refusal comes from the server's peer check, not from the file system,
    // which would end the child with 4.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(paths.socket, fs::perms::all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) other_user_client(paths.socket, 65534);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the other user's client was answered or could not connect";
    // The child may be gone before the server's line reaches the log, so this polls instead of
    // reading once.
    ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
    EXPECT_EQ(1u, log.lines().size());
    EXPECT_NE(std::string::npos, log.lines().front().find("uid 65534"));
    // This user is still served.
    auto c = client();
    EXPECT_EQ(Replied{}, ask(c, request<table::HelloArgs>()));
}

TEST_F(ControlTransport, TheWriterRefusesTooLongMessagesAndTheNextPasses) {
    auto c = client();
    // One byte over the limit comes back as an error from send. The same connection carries the
    // next request, so a refusal must neither close it nor leave part of the message behind.
    auto refused = runtime.handle().block_on(c.writer.send(Bytes(transport::LIMIT + 1, 0)));
    ASSERT_FALSE(refused);
    EXPECT_EQ("a message is at most 262144 bytes", refused.error().message());
    EXPECT_EQ(Replied{}, ask(c, request<table::HelloArgs>()));
}

TEST_F(ControlTransport, TheOwnClientAsksPageByPageAndGetsTheRefusal) {
    velkaron_interface::client::Pages<table::ConflictsArgs, table::ConflictsReply> pages(table::CONFLICTS,
                                                                                        {});
    auto asked = velkarond::control::ask(paths.socket, pages);
    // Two results are kept apart: `asked` says whether the exchange worked, while the daemon's
    // refusal is a reply and comes out of done().
    ASSERT_TRUE(asked);
    auto reply = std::move(pages).done();
    ASSERT_FALSE(reply);
    EXPECT_EQ(1u, reply.error().status);
    EXPECT_EQ("this device does not belong to anyone yet: run `velkaron init` or `velkaron pair`",
              reply.error().message);
}

std::string ask_error(const fs::path& endpoint) {
    velkaron_interface::client::Pages<table::StatusArgs, table::StatusReply> pages(table::STATUS,
                                                                                  {});
    auto asked = velkarond::control::ask(endpoint, pages);
    if (asked) return "answered";
    auto* e = std::get_if<velkarond::Error>(&asked.error());
    return e ? e->message() : "unreadable";
}

TEST(ControlAsk, AServerThatClosesUnansweredAndNoServerAtAll) {
    TempDir dir;
    velkaron_platform::runtime::Runtime rt(2, "ask-test");
    auto h = rt.handle();
    const auto path = dir / "closing.sock";
    auto listener = transport::Listener::bind(h, path);
    ASSERT_TRUE(listener) << listener.error().message();
    auto closer = h.spawn([l = std::move(*listener)]() mutable -> asio::awaitable<int> {
        auto c = co_await l.accept();
        // Returning ends `c` and with it the connection. The request is received first, so the
        // client is already past sending when the close reaches it.
        if (!c) co_return 1;
        (void)co_await c->reader.recv();  // the request, then closed unanswered
        co_return 0;
    });
    EXPECT_EQ("the daemon closed the connection", ask_error(path));
    EXPECT_EQ(0, h.block_on(closer.join()).value_or(-1));

    const auto none = ask_error(dir / "none.sock");
    EXPECT_NE(std::string::npos, none.find("No such file or directory")) << none;
}

}  // namespace
