// A device seen at an IPv6 link-local address is dialled again there: the
// peer book keeps the address with its interface, in memory and in
// peers.json. Two namespaces the test makes (needs root and iproute2), one
// of them with a second interface holding a link-local address of its own,
// so the interface is what picks the way.

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "contact/tests/netns.hpp"
#include "link/carrier.hpp"
#include "velkarond/peers/book.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using velkarond::SocketAddr;
using velkarond::daemon::Key32;

// A UDP socket on [::] and any free port, whose receives wait 200 ms at most.
class Udp {
  public:
    Udp() {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        timeval limit{0, 200'000};
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t length = sizeof any;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length) == 0) port_ = ntohs(any.sin6_port);
    }
    ~Udp() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && port_ != 0; }
    std::uint16_t port() const { return port_; }
    // 0, or the errno of the send.
    int send_to(const SocketAddr& to, const std::string& text) const {
        const auto at = velkaron_link::carrier::udp_endpoint(to);
        return ::sendto(fd_, text.data(), text.size(), 0, at.data(), at.size()) < 0 ? errno : 0;
    }
    // The next datagram and where it came from; none after the wait.
    std::optional<std::pair<std::string, asio::ip::udp::endpoint>> receive() const {
        char buf[256];
        asio::ip::udp::endpoint from;
        socklen_t length = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, from.data(), &length);
        if (n < 0) return std::nullopt;
        from.resize(length);
        return std::pair{std::string(buf, std::size_t(n)), from};
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Sends `text` from `from` to `to` again and again until `receiver` has it
// (a datagram may be lost while the new link settles), for 10 s at most;
// none when a send fails or nothing arrives.
std::optional<std::pair<std::string, asio::ip::udp::endpoint>> delivered(const Udp& from, const SocketAddr& to,
                                                                       const std::string& text, const Udp& receiver) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (from.send_to(to, text) != 0) return std::nullopt;
        if (auto got = receiver.receive(); got && got->first == text) return got;
    }
    return std::nullopt;
}

TEST(PeersBookLinkLocal, ADeviceSeenAtALinkLocalAddressIsReachedThereAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    netns_test::Namespaces spaces;
    const std::string a = spaces.make("lla");
    const std::string b = spaces.make("llb");
    if (a.empty() || b.empty()) GTEST_SKIP() << "network namespaces could not be made";
    const auto sh = [](const std::string& command) { return netns_test::sh(command); };
    ASSERT_TRUE(sh("ip -n " + a + " link add la0 type veth peer name lb0 netns " + b) &&
                sh("ip -n " + a + " addr add fe80::1/64 dev la0 nodad") && sh("ip -n " + a + " link set la0 up") &&
                sh("ip -n " + b + " addr add fe80::2/64 dev lb0 nodad") && sh("ip -n " + b + " link set lb0 up") &&
                sh("ip -n " + b + " link add lb1 type veth peer name lb2") &&
                sh("ip -n " + b + " addr add fe80::3/64 dev lb1 nodad") && sh("ip -n " + b + " link set lb1 up") && sh("ip -n " + b + " link set lb2 up") &&
                // Without its interface, fe80::1 would leave by lb1.
                sh("ip -n " + b + " route add fe80::/64 dev lb1 metric 1"));

    std::optional<Udp> there, here;
    {
        netns_test::Inside inside(a);
        ASSERT_TRUE(inside.ok());
        there.emplace();
    }
    netns_test::Inside inside(b);
    ASSERT_TRUE(inside.ok());
    here.emplace();
    ASSERT_TRUE(there->ok() && here->ok());

    // The device in `a` reaches this side, which sees it at fe80::1 on lb0.
    SocketAddr to_here;
    {
        netns_test::Inside in_a(a);
        ASSERT_TRUE(in_a.ok());
        const auto to = velkarond::parse_socket_addr("[fe80::2%la0]:" + std::to_string(here->port()));
        ASSERT_TRUE(to && to->scope != 0);
        to_here = *to;
    }
    const auto hello = delivered(*there, to_here, "hello", *here);
    ASSERT_TRUE(hello);
    const auto seen = hello->second.address();
    ASSERT_TRUE(seen.is_v6() && seen.to_v6().is_link_local());
    ASSERT_EQ(seen.to_v6().scope_id(), ::if_nametoindex("lb0"));

    // Admission records the device at the IP it came from, with the port
    // it last used; the book goes to its file and is read back.
    TempDir dir;
    const auto file = dir.path() / "peers.json";
    const Key32 device{0x5e};
    {
        velkarond::daemon::Book book(file);
        ASSERT_TRUE(book.lock()->add(device, SocketAddr::v4(192, 0, 2, 1, there->port())));
        ASSERT_TRUE(book.lock()->moved(device, seen));
        book.save();
    }
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::string kept = "[fe80::1%lb0]:" + std::to_string(there->port());
    EXPECT_NE(text.find("\"" + kept + "\""), std::string::npos) << text;

    auto loaded = velkarond::daemon::Book::load(file);
    const auto known = loaded.known_addrs(device);
    ASSERT_FALSE(known.empty());
    EXPECT_EQ(velkarond::socket_addr_text(known.front()), kept);
    ASSERT_EQ(here->send_to(known.front(), "again"), 0) << "the redial has no way to the device";
    EXPECT_TRUE(delivered(*here, known.front(), "again", *there));
}

}  // namespace
