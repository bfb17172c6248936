// Routes, the router's identity, subnets, sweep lists, the local-link test
// and the kernel's text tables.

#include <gtest/gtest.h>

#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/portmap.hpp"

namespace {

using namespace velkarond::networks;

Route def(std::uint32_t metric, Ipv4 via) { return Route{{}, metric, 0, true, via}; }
// A route to a directly attached network: no gateway, metric 0.
Route link(Ipv4 dst, std::uint8_t prefix) { return Route{dst, 0, prefix, false, {}}; }

TEST(EnvironmentGateway, LowestMetricThenFirst) {
    struct Case {
        std::vector<Route> routes;
        std::optional<Ipv4> want;
    };
    const std::vector<Case> cases = {
        {{def(25, {10, 0, 0, 1}), def(10, {10, 0, 0, 2})}, Ipv4{10, 0, 0, 2}},
        {{def(10, {10, 0, 0, 1}), def(10, {10, 0, 0, 2})}, Ipv4{10, 0, 0, 1}},
        {{link({10, 0, 0, 0}, 24), Route{{}, 0, 0, false, {}}}, std::nullopt},  // no gateway
        {{Route{{10, 1, 0, 0}, 1, 16, true, {10, 0, 0, 9}}, def(50, {10, 0, 0, 3})}, Ipv4{10, 0, 0, 3}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(default_route(c.routes), c.want);
}

TEST(EnvironmentGateway, RouterFromNeighbours) {
    const Mac mac{2, 0, 0, 0, 0, 1};
    EXPECT_EQ(router_in(Ipv4{10, 0, 0, 1}, std::vector<NeighbourEntry>{{{10, 0, 0, 2}, {9, 9, 9, 9, 9, 9}},
                                                                      {{10, 0, 0, 1}, mac}}),
              mac);
    // An entry the table left out (incomplete, all zero) gives no router.
    EXPECT_EQ(router_in(Ipv4{10, 0, 0, 1}, std::vector<NeighbourEntry>{}), std::nullopt);
    // Without a gateway no neighbour can be called the router, even when the table has entries.
    EXPECT_EQ(router_in(std::nullopt, std::vector<NeighbourEntry>{{{10, 0, 0, 1}, mac}}), std::nullopt);
}

TEST(EnvironmentRouterText, ParseAndWrite) {
    struct Case {
        const char* text;
        std::optional<Mac> want;
    };
    // A valid text has exactly six groups of one or two hex digits, split by colons or dashes,
    // with blanks around it ignored. The group 100 would be 256, more than a byte holds, and an
    // empty group is refused, not read as zero.
    const std::vector<Case> cases = {
        {"02:00:5e:10:00:01", Mac{2, 0, 0x5e, 0x10, 0, 1}},
        {"  02-00-5E-10-00-FF\n", Mac{2, 0, 0x5e, 0x10, 0, 0xff}},
        {"2:0:5e:10:0:1", Mac{2, 0, 0x5e, 0x10, 0, 1}},
        {"02:00:5e:10:00", std::nullopt},
        {"02:00:5e:10:00:01:02", std::nullopt},
        {"02:00:5e:10:00:100", std::nullopt},
        {"02:00:5e:10:00:g1", std::nullopt},
        {"02::5e:10:00:01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_router(c.text), c.want) << c.text;
    // Written with colons, lower case and two digits a group, so each spelling accepted above ends
    // in the same text for the same router.
    EXPECT_EQ(router_text(Mac{2, 0, 0x5e, 0xab, 0, 1}), "02:00:5e:ab:00:01");
}

TEST(EnvironmentRouterText, TestOverrideDecidesAlone) {
    const auto dashes = velkarond::Env::with({{"VELKARON_TEST_ROUTER_MAC", "02-00-00-00-00-07"}});
    EXPECT_EQ(router_now(dashes), (Mac{2, 0, 0, 0, 0, 7}));
    const auto five = velkarond::Env::with({{"VELKARON_TEST_ROUTER_MAC", "02-00-00-00-00"}});
    // An unreadable override gives no router; the system's own tables are not tried in its place.
    EXPECT_EQ(router_now(five), std::nullopt);
    // Two levels: the outer value tells whether the variable is set, the inner mac whether it
    // could be read.
    ASSERT_TRUE(test_router(five));
    EXPECT_FALSE(test_router(five)->mac);
    EXPECT_FALSE(test_router(velkarond::Env::with({})));
}

TEST(EnvironmentSubnets, OnLinkRowsOnly) {
    const std::vector<Route> routes = {
        def(1, {10, 0, 0, 1}),
        link({192, 168, 1, 77}, 24),
        link({10, 9, 0, 5}, 32),        // host route
        link({224, 0, 0, 0}, 4),        // multicast
        link({239, 1, 0, 0}, 16),       // multicast
        Route{{10, 2, 0, 0}, 0, 16, true, {10, 0, 0, 1}},  // via a gateway
        link({172, 16, 0, 0}, 12),
    };
    EXPECT_EQ(subnets_of(routes), (std::vector<Subnet>{{{192, 168, 1, 0}, {255, 255, 255, 0}},
                                                      {{172, 16, 0, 0}, {255, 240, 0, 0}}}));
}

TEST(EnvironmentSweep, Lists) {
    const Ipv4 own{192, 168, 1, 10};
    const auto wide = sweep_range(own, {{{192, 168, 0, 0}, {255, 255, 0, 0}}});
    // A /16 is too wide to sweep and is cut to the /24 around the own address: 254 hosts less the
    // own one leaves 253.
    ASSERT_EQ(wide.size(), 253u);
    EXPECT_EQ(wide.front(), (Ipv4{192, 168, 1, 1}));
    EXPECT_EQ(wide.back(), (Ipv4{192, 168, 1, 254}));
    EXPECT_EQ(std::ranges::count(wide, own), 0);

    const auto two = sweep_range(own, {{{192, 168, 0, 0}, {255, 255, 254, 0}}});
    // A /23 is swept whole: 512 addresses less network, broadcast and own leaves 509.
    ASSERT_EQ(two.size(), 509u);
    EXPECT_EQ(two.front(), (Ipv4{192, 168, 0, 1}));
    EXPECT_EQ(two.back(), (Ipv4{192, 168, 1, 254}));

    // The longest prefix wins; a mask with holes is not considered.
    const auto small = sweep_range(own, {{{192, 168, 0, 0}, {255, 255, 254, 0}},
                                         {{192, 168, 1, 8}, {255, 255, 255, 248}},
                                         {{192, 168, 1, 0}, {255, 255, 0, 255}}});
    EXPECT_EQ(small, (std::vector<Ipv4>{{192, 168, 1, 9}, {192, 168, 1, 11}, {192, 168, 1, 12},
                                        {192, 168, 1, 13}, {192, 168, 1, 14}}));
    // With no subnet known the list is as long as for a single /24.
    EXPECT_EQ(sweep_range(own, {}).size(), 253u);
}

TEST(EnvironmentLocalLink, Cases) {
    const auto plain = velkarond::Env::with({});
    const auto loop = velkarond::Env::with({{"VELKARON_TEST_MDNS_INTERFACE", "127.0.0.1"}});
    const auto ip = [](const char* t) { return asio::ip::make_address(t); };
    const std::vector<Subnet> one{{{192, 168, 1, 0}, {255, 255, 255, 0}}};
    // No value means the subnets could not be read; a private address then passes as local.
    EXPECT_TRUE(on_local_link_in(ip("10.1.2.3"), std::nullopt, plain));
    // Once subnets are known they decide, and a private address outside them is not local.
    EXPECT_FALSE(on_local_link_in(ip("10.1.2.3"), one, plain));
    EXPECT_TRUE(on_local_link_in(ip("192.168.1.4"), one, plain));
    EXPECT_TRUE(on_local_link_in(ip("169.254.3.3"), one, plain));
    EXPECT_TRUE(on_local_link_in(ip("172.20.0.1"), std::vector<Subnet>{}, plain));
    EXPECT_FALSE(on_local_link_in(ip("172.32.0.1"), std::nullopt, plain));
    EXPECT_FALSE(on_local_link_in(ip("8.8.8.8"), std::nullopt, plain));
    EXPECT_FALSE(on_local_link_in(ip("127.0.0.1"), std::nullopt, plain));
    EXPECT_TRUE(on_local_link_in(ip("127.0.0.5"), std::nullopt, loop));
    EXPECT_FALSE(on_local_link_in(ip("::1"), std::nullopt, loop));
    EXPECT_FALSE(on_local_link_in(ip("fe80::1"), std::nullopt, plain));
}

TEST(EnvironmentTextTables, ArpRouteAndGateway) {
    const char* arp =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.0.0.5         0x1         0x0         02:00:00:00:00:05     *        eth0\n"
        "10.0.0.1         0x1         0x2         02:00:00:00:00:01     *        eth0\n"
        "10.0.0.6         0x1         6           02:00:00:00:00:06     *        eth0\n";
    EXPECT_EQ(arp_lookup(arp, {10, 0, 0, 1}), (Mac{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(arp_lookup(arp, {10, 0, 0, 5}), std::nullopt);  // incomplete
    EXPECT_EQ(arp_lookup(arp, {10, 0, 0, 6}), (Mac{2, 0, 0, 0, 0, 6}));
    EXPECT_EQ(arp_lookup(arp, {10, 0, 0, 9}), std::nullopt);

    const char* route =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t0000FFFF\t0\t0\t0\n"
        "eth1\t0002000A\t0100000A\t0003\t0\t0\t100\t0000FFFF\t0\t0\t0\n";
    EXPECT_EQ(on_link_subnets(route), (std::vector<Subnet>{{{10, 0, 0, 0}, {255, 255, 255, 0}},
                                                          {{192, 168, 0, 0}, {255, 255, 0, 0}}}));
    EXPECT_EQ(velkarond::portmap::default_gateway(route), (Ipv4{10, 0, 0, 1}));
    // The first line is taken as the heading, so a lone line holds no route.
    EXPECT_EQ(velkarond::portmap::default_gateway("header only"), std::nullopt);
    // Three columns are enough, and a plus sign and carriage returns do no harm: 0101A8C0 is
    // 192.168.1.1.
    EXPECT_EQ(velkarond::portmap::default_gateway("h\r\neth0 00000000 +0101A8C0\r\n"), (Ipv4{192, 168, 1, 1}));
    // Neither a zero gateway nor one that is not hex counts as a gateway.
    EXPECT_EQ(velkarond::portmap::default_gateway("h\neth0 00000000 00000000\neth0 00000000 zz\n"), std::nullopt);
}

}  // namespace
