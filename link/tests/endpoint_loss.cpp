// Transfers through a UDP gateway that loses datagrams, and the 100 MB
// transfers (run only in builds without sanitizers, where they take seconds).
#include "link/tests/endpoint_fixture.hpp"

namespace velkaron_link::testing {
namespace {

using carrier::CarrierKind;

// g++ names AddressSanitizer with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define VELKARON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKARON_SANITIZED 1
#endif
#endif
#ifdef VELKARON_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
// The file may share a translation unit with others, which must not see it.
#undef VELKARON_SANITIZED

TEST(Loss, FivePercentThroughTheGatewayStaysByteExact) {
    LossyGateway gw(0.05, 7);
    World w;
    auto via = [&](EndpointConfig& c) { c.udp_gateway = gw.addr(); };
    auto& a = w.node(via);
    auto& b = w.node(via);
    auto [sa, sb] = w.pair(a, b, CarrierKind::Udp);
    constexpr std::uint64_t n = 3 << 20;
    EXPECT_EQ(transfer(w, sa, sb, n), static_cast<std::int64_t>(n));
    EXPECT_GT(gw.dropped(), 0u);
    EXPECT_GT(sa.stats().packets_lost, 0u);
}

TEST(Loss, GatewayRefusesOtherSources) {
    LossyGateway gw(0.0);
    World w;
    auto& a = w.node([&](EndpointConfig& c) { c.udp_gateway = gw.addr(); });
    auto probes = a.ep->probes();
    auto& b = w.node();
    std::vector<std::uint8_t> p(50, 6);
    b.ep->send_probe(p, a.udp());  // straight, not through the gateway
    auto r = w.run(velkaron_platform::timer::timeout(400ms, probes.recv()));
    EXPECT_FALSE(r && *r);
}

class Large : public ::testing::TestWithParam<int> {};

// 0: UDP, 1: TCP, 2: UDP with 5 % loss.
TEST_P(Large, HundredMegabytesByteExact) {
    if (sanitized) GTEST_SKIP() << "100 MB runs in builds without sanitizers";
    std::optional<LossyGateway> gw;
    if (GetParam() == 2) gw.emplace(0.05, 3);
    World w;
    auto via = [&](EndpointConfig& c) {
        if (gw) c.udp_gateway = gw->addr();
    };
    auto& a = w.node(via);
    auto& b = w.node(via);
    auto [sa, sb] = w.pair(a, b, GetParam() == 1 ? CarrierKind::Tcp : CarrierKind::Udp);
    constexpr std::uint64_t n = 100'000'000;
    EXPECT_EQ(transfer(w, sa, sb, n), static_cast<std::int64_t>(n));
}

INSTANTIATE_TEST_SUITE_P(Transfers, Large, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace velkaron_link::testing
