// A LAN behind a NAT router: its devices reach the outside LAN, whose
// devices see only the router's address and cannot reach in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velkarond/tests/devices/lab.hpp"

namespace {

using namespace testbed;

// A UDP socket made inside a host's namespace, bound to its address there.
class Udp {
  public:
    Udp(const Lab& lab, int host, const std::string& ip, std::uint16_t port) {
        netns_test::Inside inside(lab.host_at(host).space);
        if (!inside.ok()) return;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const sockaddr_in a = at(ip, port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Udp() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send_to(const sockaddr_in& to) const {
        ::sendto(fd_, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The sender of the next datagram within the socket's limit.
    std::optional<sockaddr_in> receive() const {
        char b[16];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return std::nullopt;
        return from;
    }
    static sockaddr_in at(const std::string& ip, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        return a;
    }
    static std::string ip_of(const sockaddr_in& a) {
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    }

  private:
    int fd_ = -1;
};

TEST(LabRouter, ALanBehindANatReachesOutAndNothingReachesIn) {
    if (const auto why = lab_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const auto nat : {nat_rules::Nat::PortRestricted, nat_rules::Nat::Symmetric}) {
        Lab lab;
        const int outside = lab.lan();
        const int inside = lab.lan_behind(outside, nat);
        const int out = lab.host("out", outside);
        const int in = lab.host("in", inside);
        ASSERT_TRUE(lab.ok()) << lab.unavailable();
        const std::string out_ip = lab.port(out, outside).ip, in_ip = lab.port(in, inside).ip;
        Udp there(lab, out, out_ip, 9000);
        Udp here(lab, in, in_ip, 9000);
        ASSERT_TRUE(there.ok() && here.ok());

        // Out through the router, seen from its outside address; the
        // answer finds the way back by the router's mapping alone.
        here.send_to(Udp::at(out_ip, 9000));
        const auto seen = there.receive();
        ASSERT_TRUE(seen);
        EXPECT_EQ(Udp::ip_of(*seen), "10." + std::to_string(outside) + ".0." + std::to_string(200 + inside));
        there.send_to(*seen);
        EXPECT_TRUE(here.receive());
        // Nothing new comes in.
        Udp other(lab, out, out_ip, 9001);
        ASSERT_TRUE(other.ok());
        other.send_to(*seen);
        EXPECT_FALSE(here.receive()) << "an unsolicited datagram passed the router";
    }
}

}  // namespace
