// Two roads of a restore through a host: a name that gives two addresses,
// the first with nothing listening, reaches the host at the second and
// restores without a word about the first (in a network namespace of the
// test's own, so that the name's lookup sends nothing out); and the hand-
// over of the new entry to a scripted host that takes it only at the
// fourth want, which the restore waits for.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/tests/session_pair.hpp"
#include "platform/tests/netlink_namespace.hpp"
#include "sync/message.hpp"
#include "velkarond/host/deliver.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/peers/resolved.hpp"
#include "velkarond/tests/host_devices.hpp"

namespace host_restore_paths_test {

using namespace host_test;
using velkaron_sync::message::Message;

// A loopback port where nothing listens, on TCP nor (most likely) on UDP.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(HostRestorePaths, ANameOfTwoAddressesReachesTheHostAtTheSecond) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto failed = in_namespace([]() -> std::string {
        const std::string up = run_command("ip link set lo up && echo ok");
        if (!up.ends_with("ok\n")) return "loopback: " + up;
        HostDevice h("host-h");
        const std::string words = h.make_identity("Desk");
        h.start("Desk");
        table::HostArgs hosting;
        hosting.addresses = std::vector<std::string>{h.address()};
        if (auto hosted = h.ask<table::HostReply>(hosting, "host"); !hosted) return "host: " + hosted.error().text;
        HostDevice n("host-n");
        n.start("New");
        // The name does not resolve in here; what it gave before does: first
        // an address where nothing listens, then the host's.
        const std::string at = "desk.invalid:" + std::to_string(h.port());
        const auto nowhere = velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(unused_port()));
        const auto host = velkarond::parse_socket_addr(h.address());
        if (!nowhere || !host) return "addresses do not parse";
        velkarond::resolved::Answers answers;
        answers[at] = velkarond::resolved::Resolved{{*nowhere, *host}, 1};
        write_file(n.paths().resolved(), velkarond::resolved::encode(answers));

        const auto k = h.host_key();
        table::RestoreFromHostArgs args;
        args.words = velkaron_crypto::bip39::SecretText(std::string(words));
        args.at = at;
        args.key = Bytes(k.begin(), k.end());
        auto restored = n.ask<table::RestoreFromHostReply>(args, "restore-from-host");
        if (!restored) return "refused: " + restored.error().text;
        if (restored->at != at) return "answered " + restored->at;
        if (!n.hub()->core()->identity) return "N has no identity";
        return {};
    });
    if (!failed) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(*failed, "");
}

// The host's side of the hand-over: the one objects message, then `turned`
// wants each answered by the end of its stream alone, then one answered
// with the entry. The number of wants it saw.
asio::awaitable<int> takes_late(velkaron_link::session::Session host, velkaron_sync::Id label, Bytes entry, int turned,
                                std::vector<Bytes>* given) {
    auto first = co_await host.accept_stream();
    if (!first) co_return -1;
    auto objects = co_await first->recv_message_max(1 << 20);
    if (!objects || !*objects) co_return -1;
    auto read = velkarond::net::from_value(**objects);
    if (!read || !read->objects()) co_return -1;
    *given = read->objects()->objects;
    for (int wants = 1;; ++wants) {
        auto stream = co_await host.accept_stream();
        if (!stream) co_return -1;
        auto want = co_await stream->recv_message_max(1 << 20);
        if (!want || !*want) co_return -1;
        auto asked = velkarond::net::from_value(**want);
        if (!asked || !std::holds_alternative<velkaron_sync::message::Want>(asked->body)) co_return -1;
        if (wants > turned) {
            const Message answer{label, velkaron_sync::message::Objects{{entry}}};
            if (!co_await stream->send_message(velkarond::net::to_value(answer))) co_return -1;
        }
        stream->finish();
        if (wants > turned) co_return wants;
    }
}

TEST(HostRestorePaths, TheHandOverWaitsForAHostThatTakesTheEntryLate) {
    velkaron_link::testing::Net net;
    net.start();
    ASSERT_TRUE(net.established());
    velkaron_sync::Id label{};
    label.fill(0x4c);
    velkaron_sync::Id id{};
    id.fill(0x1d);
    const Bytes entry(300, 0xe7);
    std::vector<Bytes> given;
    auto host = net.rt.handle().spawn(takes_late(net.b(), label, entry, 3, &given));
    auto delivered = net.run(velkarond::net::deliver(velkarond::daemon::link_session(net.a()), label, entry, id));
    EXPECT_TRUE(delivered) << delivered.error().message();
    const auto wants = net.run(host.join());
    ASSERT_TRUE(wants);
    EXPECT_EQ(*wants, 4) << "three wants turned away, the fourth answered";
    EXPECT_EQ(given, std::vector<Bytes>{entry}) << "the entry went once, before the wants";
}

}  // namespace host_restore_paths_test
