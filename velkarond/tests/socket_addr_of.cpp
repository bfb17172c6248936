// Socket addresses made from IP addresses and from grants, as the peer book,
// the port-mapping keeper and rendezvous each take them.

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include "space/grant.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace {

using velkarond::Ipv6Scope;
using velkarond::SocketAddr;

TEST(SocketAddrOf, IpAddressesWithTheirScopeKeptOrDropped) {
    const auto v4 = velkarond::socket_addr_of(asio::ip::make_address("192.0.2.7"), 7171, Ipv6Scope::Kept);
    EXPECT_EQ(v4, SocketAddr::v4(192, 0, 2, 7, 7171));
    // An IPv4 address has no scope, so keeping or dropping it gives equal results.
    EXPECT_EQ(velkarond::socket_addr_of(asio::ip::make_address("192.0.2.7"), 7171, Ipv6Scope::Dropped), v4);

    // The "%3" is the zone of the address, which Asio parses into scope id 3.
    const auto link_local = asio::ip::make_address("fe80::1%3");
    const auto kept = velkarond::socket_addr_of(link_local, 40000, Ipv6Scope::Kept);
    EXPECT_TRUE(kept.v6);
    EXPECT_EQ(kept.port, 40000);
    EXPECT_EQ(kept.scope, 3u);
    EXPECT_EQ(kept.flow, 0u);
    EXPECT_EQ(kept.ip[0], 0xfe);
    EXPECT_EQ(kept.ip[1], 0x80);
    EXPECT_EQ(kept.ip[15], 1);
    auto dropped = velkarond::socket_addr_of(link_local, 40000, Ipv6Scope::Dropped);
    EXPECT_EQ(dropped.scope, 0u);
    EXPECT_EQ(velkarond::socket_addr_text(dropped), "[fe80::1]:40000");
    // Putting the scope back makes the two equal, which shows that dropping it changed no other
    // field.
    dropped.scope = 3;
    EXPECT_EQ(dropped, kept);

    // Back to the IP address, scope and all.
    EXPECT_EQ(velkarond::ip_address_of(v4), asio::ip::make_address("192.0.2.7"));
    EXPECT_EQ(velkarond::ip_address_of(kept), link_local);
}

// Only a link-local address needs its interface to be reached again.
TEST(SocketAddrOf, TheRedialFormKeepsTheScopeOfLinkLocalAddressesOnly) {
    struct Case {
        const char* ip;
        std::uint32_t scope;
    };
    // Link-local is fe80::/10, which runs up to febf, so febf::1 is the last prefix inside and
    // fec0::1 the first outside. A zone on any other address, such as 2001:db8::1%3, is dropped.
    for (const Case c : {Case{"fe80::1%3", 3}, Case{"febf::1%3", 3}, Case{"fec0::1%3", 0}, Case{"2001:db8::1%3", 0},
                         Case{"192.0.2.7", 0}}) {
        const auto ip = asio::ip::make_address(c.ip);
        EXPECT_EQ(velkarond::socket_addr_of(ip, 7171, Ipv6Scope::LinkLocal).scope, c.scope) << c.ip;
        auto with_flow = velkarond::socket_addr_of(ip, 7171, Ipv6Scope::Kept);
        // A non-zero flow, so that the zero expected below proves that redial_form clears it.
        with_flow.flow = 9;
        const auto redial = velkarond::redial_form(with_flow);
        EXPECT_EQ(redial.scope, c.scope) << c.ip;
        EXPECT_EQ(redial.flow, 0u) << c.ip;
        // The expected scope doubles as the answer here: 3 marks the link-local cases and 0 the
        // others.
        EXPECT_EQ(velkarond::is_link_local(redial), c.scope != 0) << c.ip;
    }
}

TEST(SocketAddrOf, GrantAddressesHaveNoScope) {
    velkaron_space::grant::SocketAddress v4{std::array<std::uint8_t, 4>{203, 0, 113, 9}, 443};
    EXPECT_EQ(velkarond::socket_addr_of(v4), SocketAddr::v4(203, 0, 113, 9, 443));

    // The bytes not listed start as zero, so setting the last one to 1 gives 2001:db8::1.
    std::array<std::uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
    ip[15] = 1;
    const auto v6 = velkarond::socket_addr_of(velkaron_space::grant::SocketAddress{ip, 4433});
    EXPECT_TRUE(v6.v6);
    EXPECT_EQ(v6.ip, ip);
    EXPECT_EQ(v6.port, 4433);
    EXPECT_EQ(v6.scope, 0u);
    EXPECT_EQ(velkarond::socket_addr_text(v6), "[2001:db8::1]:4433");
}

}  // namespace
