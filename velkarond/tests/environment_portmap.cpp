// PCP and NAT-PMP messages and answer rules, the exchange and the asking
// pass against a router of the test's own on loopback.

#include <gtest/gtest.h>

#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/portmap.hpp"
#include "velkarond/tests/environment_fake_router.hpp"

namespace {

using namespace velkarond::portmap;
using namespace std::chrono_literals;

// Checks the bytes of PCP and NAT-PMP requests, the rules for accepting answers, and then the
// whole asking pass against a fake router. The message tests work on byte vectors alone. The
// router tests install a reply handler, run the pass to its end, and then compare the outcome and
// often the number of requests the router logged. This nonce goes into the requests and is also
// the one answers are checked against.
const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(EnvironmentPcpMessages, RequestBytes) {
    const auto r = pcp_request(SocketAddr::v4(192, 168, 1, 10, 0), 7171, 7172, 7200, nonce);
    // Numbers are big-endian: 7200 is 0x1c20, 7171 is 0x1c03 and 7172 is 0x1c04. IPv4 addresses
    // fill 16 bytes in their IPv6-mapped form, and the last 16 bytes name no particular outside
    // address. The whole request is 60 bytes long.
    const RouterBytes want = {2, 1, 0, 0, 0, 0, 0x1c, 0x20,                          // version, op, lifetime
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 10,  // client
                              1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                   // nonce
                              17, 0, 0, 0, 0x1c, 0x03, 0x1c, 0x04,                     // udp, ports
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(r, want);
    EXPECT_EQ(natpmp_address_request(), (RouterBytes{0, 0}));
    // A lifetime of 0 together with an outside port of 0 is how NAT-PMP asks for a mapping to be
    // deleted.
    EXPECT_EQ(natpmp_map_request(7171, 0, 0), (RouterBytes{0, 1, 0, 0, 0x1c, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST(EnvironmentPcpMessages, AnswerRules) {
    const auto request = pcp_request(SocketAddr::v4(10, 0, 0, 2, 0), 7171, 7171, 7200, nonce);
    const auto good = pcp_mapped(request, 3600, mapped_v4(93, 184, 216, 9), 40000);
    // Copies the good answer and changes one byte, so each case below fails or passes for that
    // byte alone. Byte 1 holds the response bit, 3 the result, 24 to 35 the nonce, 36 the
    // protocol, and 40 and 41 the inside port.
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    auto answer = [&](const RouterBytes& b) { return pcp_answer(b, 7171, nonce); };
    EXPECT_EQ(answer(good), (Answer{Mapped{SocketAddr::v4(93, 184, 216, 9, 40000), 3600, 7171}}));
    EXPECT_EQ(answer(RouterBytes{2, 0x81, 0}), std::nullopt);                     // under 4 bytes
    // Version 0 is recognised from four bytes, before the longer PCP length is required.
    EXPECT_EQ(answer(RouterBytes{0, 0, 0, 0}), (Answer{Unsupported{}}));          // NAT-PMP only
    // Parentheses matter here: this is twenty bytes of value 2, where braces would make two bytes.
    EXPECT_EQ(answer(RouterBytes(20, 2)), std::nullopt);                          // short
    EXPECT_EQ(answer(with(1, 0x01)), std::nullopt);                               // not a response
    // Result 1 gives the same value as a version 0 answer and is not reported as a refusal.
    EXPECT_EQ(answer(with(3, 1)), (Answer{Unsupported{}}));
    EXPECT_EQ(answer(with(3, 2)), (Answer{Refused{2}}));
    EXPECT_EQ(answer(with(3, 8)), (Answer{Refused{8}}));
    EXPECT_EQ(answer(with(24, 99)), std::nullopt);                                // another nonce
    EXPECT_EQ(answer(with(36, 6)), std::nullopt);                                 // TCP
    // Clearing the low byte turns port 7171 (0x1c03) into 7168 (0x1c00).
    EXPECT_EQ(answer(with(41, 0)), std::nullopt);                                 // another port
    EXPECT_EQ(answer(RouterBytes(good.begin(), good.begin() + 59)), std::nullopt);
    // A refusal needs only 24 bytes.
    const auto refusal = with(3, 2);
    // The nonce starts at byte 24, so a refusal this short is accepted without a nonce to compare.
    EXPECT_EQ(answer(RouterBytes(refusal.begin(), refusal.begin() + 24)), (Answer{Refused{2}}));
    // A plain IPv6 address stays IPv6.
    std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x48, 0x60};
    const auto six = pcp_answer(pcp_mapped(request, 60, v6, 1), 7171, nonce);
    ASSERT_TRUE(six && std::holds_alternative<Mapped>(*six));
    EXPECT_TRUE(std::get<Mapped>(*six).external.v6);
}

TEST(EnvironmentNatPmpMessages, AnswerRules) {
    EXPECT_EQ(natpmp_address(natpmp_address_answer({94, 130, 1, 4})), (Address{Ipv4{94, 130, 1, 4}}));
    // A nonzero result is read before the address, so the zero address here does not matter.
    EXPECT_EQ(natpmp_address(natpmp_address_answer({0, 0, 0, 0}, 3)), (Address{Refused{3}}));
    EXPECT_EQ(natpmp_address(RouterBytes{0, 128, 0, 0, 0, 0, 0, 0}), std::nullopt);  // no address
    // Operation 129 answers a mapping request, not an address request; the next case has the wrong
    // version.
    EXPECT_EQ(natpmp_address(RouterBytes{0, 129, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), std::nullopt);
    EXPECT_EQ(natpmp_address(RouterBytes{1, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), std::nullopt);

    const auto request = natpmp_map_request(7171, 7171, 7200);
    EXPECT_EQ(natpmp_mapping(natpmp_map_answer(request, 40001, 100), 7171), (NatMapping{NatMapped{40001, 100}}));
    EXPECT_EQ(natpmp_mapping(natpmp_map_answer(request, 1, 1, 2), 7171), (NatMapping{Refused{2}}));
    // NAT-PMP carries no nonce, so the inside port is what ties an answer to its request. An
    // answer for 7171 is ignored when 7000 was asked for.
    EXPECT_EQ(natpmp_mapping(natpmp_map_answer(request, 1, 1), 7000), std::nullopt);
    auto short_one = natpmp_map_answer(request, 1, 1);
    // A full mapping answer is 16 bytes, so this one lacks the last byte of its lifetime.
    short_one.resize(15);
    EXPECT_EQ(natpmp_mapping(short_one, 7171), std::nullopt);
}

TEST(EnvironmentPortmapWords, SentencesNonceAndTimes) {
    EXPECT_EQ(refused("PCP", 2),
              "your router doesn't let apps open ports: set up a forward by hand, or turn on PCP/UPnP in the router");
    // Result 2 has one sentence for both protocols; result 4 below names the protocol and the
    // number.
    EXPECT_EQ(refused("NAT-PMP", 2), refused("PCP", 2));
    EXPECT_EQ(refused("NAT-PMP", 4), "the router said no (NAT-PMP result 4)");
    EXPECT_EQ(forwarded_elsewhere(7171, "laptop"), "port 7171 is forwarded to laptop; this device gets none");

    std::array<std::uint8_t, 32> key{};
    key[0] = 7;
    // The nonce must come out the same for the same key and port, because PCP renews or deletes a
    // mapping only under the nonce that made it.
    EXPECT_EQ(nonce_for(key, 7171), nonce_for(key, 7171));
    EXPECT_NE(nonce_for(key, 7171), nonce_for(key, 7172));
    key[0] = 8;
    EXPECT_NE(nonce_for(key, 7171), (nonce_for(std::array<std::uint8_t, 32>{}, 7171)));

    // The first two nonce bytes, big-endian, are taken modulo 64511 and added to 1024, so the port
    // lies between 1024 and 65534. For example 0xffff is 65535, leaves 1024, and gives 2048.
    EXPECT_EQ(derived_port(Nonce{0, 0}), 1024);
    EXPECT_EQ(derived_port(Nonce{0xfb, 0xfe}), 65534);  // 64510
    EXPECT_EQ(derived_port(Nonce{0xfb, 0xff}), 1024);   // 64511
    EXPECT_EQ(derived_port(Nonce{0xff, 0xff}), 2048);

    // Renewal comes after half the lifetime, rounded down, but not before 60 seconds: 100 would
    // give 50 and is raised to 60, while 7201 gives 3600.
    EXPECT_EQ(renewal_after(100), 60s);
    EXPECT_EQ(renewal_after(121), 60s);
    EXPECT_EQ(renewal_after(7200), 3600s);
    EXPECT_EQ(renewal_after(7201), 3600s);

    EXPECT_EQ(unmapped(mapped_v4(1, 2, 3, 4)), SocketAddr::v4(1, 2, 3, 4, 0));
}

TEST(EnvironmentPortmapWords, TestGatewayVariable) {
    using velkarond::Env;
    EXPECT_TRUE(test_gateway_mistyped(Env::with({{"VELKARON_TEST_GATEWAY", "router"}})));
    // The word none is a valid setting that means no gateway. The gateway function returns nothing
    // for it, so that result alone does not show a typing mistake.
    EXPECT_FALSE(test_gateway_mistyped(Env::with({{"VELKARON_TEST_GATEWAY", "none"}})));
    EXPECT_FALSE(test_gateway_mistyped(Env::with({{"VELKARON_TEST_GATEWAY", "[::1]:5351"}})));
    EXPECT_EQ(gateway(Env::with({{"VELKARON_TEST_GATEWAY", "none"}})), std::nullopt);
    EXPECT_EQ(gateway(Env::with({{"VELKARON_TEST_GATEWAY", "127.0.0.1:9999"}})), SocketAddr::v4(127, 0, 0, 1, 9999));
}

// ---- the pass against the router of the test's own ----

class EnvironmentAskRouter : public ::testing::Test {
  protected:
    // Runs one whole pass and blocks until its outcome is there. Without a gateway text the fake
    // router's own address is used. The reply handler must be installed before this call.
    Outcome ask(std::optional<std::uint16_t> previous_upnp = std::nullopt, std::string gateway = {}) {
        around.env = velkarond::Env::with({{"VELKARON_TEST_GATEWAY", gateway.empty() ? router.gateway() : gateway}});
        return runtime.handle().block_on(ask_router(around, previous_upnp, 7171, 7171, nonce));
    }
    std::size_t count(bool (*kind)(const RouterBytes&)) {
        std::size_t n = 0;
        for (const auto& r : router.udp_log()) n += kind(r);
        return n;
    }

    // The runtime is declared before the router because the router is built from its handle.
    // Members are destroyed in reverse order, so the router goes first.
    velkaron_platform::runtime::Runtime runtime{2, "portmap-test"};
    FakeRouter router{runtime.handle()};
    velkarond::environment::Surroundings around;
};

TEST_F(EnvironmentAskRouter, PcpMapsAndIgnoresAnswersForOthers) {
    router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (!is_pcp(r)) return {};
        auto other = pcp_mapped(r, 3600, mapped_v4(93, 184, 216, 9), 1);
        other[30] ^= 1;  // another nonce: ignored, the same deadline runs on
        // Both datagrams answer one request, the wrong one first, so the pass has to read past it.
        // Their ports and lifetimes differ, which shows which one was used.
        return {other, pcp_mapped(r, 100, mapped_v4(93, 184, 216, 9), 40000)};
    });
    const auto out = ask();
    ASSERT_TRUE(std::holds_alternative<Mapping>(out));
    EXPECT_EQ(std::get<Mapping>(out), (Mapping{SocketAddr::v4(93, 184, 216, 9, 40000), 100, 7171, Protocol::Pcp}));
    // A single request shows that the ignored answer did not cause a resend.
    EXPECT_EQ(count(is_pcp), 1u);
}

TEST_F(EnvironmentAskRouter, PcpRefusalEndsThePass) {
    router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        // The router would answer NAT-PMP, so the count of 0 below means that the pass did not
        // ask, not that it got no reply.
        if (!is_pcp(r)) return {natpmp_address_answer({1, 2, 3, 4})};
        return {pcp_mapped(r, 0, {}, 0, 2)};
    });
    const auto out = ask();
    EXPECT_EQ(out, (Outcome{Failed{refused("PCP", 2)}}));
    EXPECT_EQ(count(is_natpmp_address), 0u);
}

TEST_F(EnvironmentAskRouter, NatPmpOnlyRouterIsRecognisedAtOnce) {
    router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (is_pcp(r)) return {RouterBytes{0, 0x81, 0, 1}};  // version 0
        if (is_natpmp_address(r)) return {natpmp_address_answer({94, 130, 1, 4})};
        if (is_natpmp_map(r)) return {natpmp_map_answer(r, 40002, 600)};
        return {};
    });
    const auto started = std::chrono::steady_clock::now();
    const auto out = ask();
    // The mapping is put together from two answers: the address from the first and port 40002 from
    // the second.
    EXPECT_EQ(out, (Outcome{Mapping{SocketAddr::v4(94, 130, 1, 4, 40002), 600, 7171, Protocol::NatPmp}}));
    EXPECT_EQ(count(is_pcp), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(EnvironmentAskRouter, AddressWithoutPortAndThenNothingOnLoopback) {
    router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (is_pcp(r)) return {RouterBytes{0, 0, 0, 0}};
        if (is_natpmp_address(r)) return {natpmp_address_answer({94, 130, 1, 4})};
        return {};
    });
    EXPECT_EQ(ask(), (Outcome{Failed{"the router gave its address but no port"}}));
    // The unanswered mapping request is sent four times in all before the pass gives up.
    EXPECT_EQ(count(is_natpmp_map), 4u);

    // Silent to NAT-PMP too: a loopback gateway ends without any search.
    router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (is_pcp(r)) return {RouterBytes{0, 0, 0, 0}};
        return {};
    });
    EXPECT_EQ(ask(), (Outcome{Failed{"the router does not give ports (no answer to PCP, NAT-PMP or UPnP)"}}));
}

TEST_F(EnvironmentAskRouter, MistypedGatewaySendsNothing) {
    // Text that cannot be read as an address gives Skipped, not Failed, and the pass does not fall
    // back to asking the router here.
    EXPECT_EQ(ask(std::nullopt, "not an address"), (Outcome{Skipped{}}));
    EXPECT_TRUE(router.udp_log().empty());
}

// Router input stays bounded: a datagram longer than the 1,100-byte buffer
// is read cut to it.
TEST_F(EnvironmentAskRouter, LongAnswersAreCutToTheBuffer) {
    router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (!is_pcp(r)) return {};
        auto big = pcp_mapped(r, 100, mapped_v4(93, 184, 216, 9), 40000);
        // The fields fill the first 60 bytes and the rest is padding, so the cut at 1,100 bytes
        // loses only padding. The answer still counts because extra bytes after the fields are
        // ignored.
        big.resize(1500, 0xAA);
        return {big};
    });
    const auto out = ask();
    ASSERT_TRUE(std::holds_alternative<Mapping>(out));
    EXPECT_EQ(std::get<Mapping>(out).external.port, 40000);
}

}  // namespace
