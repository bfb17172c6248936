// In a namespace of the test's own: the gateway from the kernel's table, and
// the router probe that makes the kernel learn the router's hardware address.

#include <gtest/gtest.h>

#include <sstream>

#include "platform/runtime.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/tests/environment_namespace.hpp"

namespace {

using namespace velkarond::networks;

// The checks run in a child process, where a failed EXPECT would not reach the parent's results.
// They collect text instead, and an empty string means success.
TEST(EnvironmentNamespace, GatewayAndRouterProbe) {
    const auto result = in_namespace([]() -> std::string {
        RouterNamespace router;
        // A router that could not be set up is returned as text and fails the test; only a system
        // that gives no namespace skips it.
        if (!router.ok()) return "router namespace: " + router.error();
        std::ostringstream errors;
        const auto plain = velkarond::Env::with({});
        if (gateway_ip() != Ipv4{10, 77, 0, 1}) errors << "gateway differs; ";
        // Has to come before find_router: the kernel has not yet spoken to the router, and the
        // probe is what fills its neighbour table.
        if (router_now(plain)) errors << "a router before the probe; ";
        velkaron_platform::runtime::Runtime runtime(1, "probe");
        const auto found = runtime.handle().block_on(find_router(plain));
        if (!found || router_text(*found) != RouterNamespace::mac)
            errors << "the probe found " << (found ? router_text(*found) : "nothing") << "; ";
        const auto subnets = link_subnets();
        if (!subnets || *subnets != std::vector<Subnet>{{{10, 77, 0, 0}, {255, 255, 255, 0}}})
            errors << "subnets differ; ";
        if (!on_local_link(asio::ip::make_address("10.77.0.9"), plain)) errors << "10.77.0.9 not on the link; ";
        if (on_local_link(asio::ip::make_address("10.78.0.9"), plain)) errors << "10.78.0.9 on the link; ";
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

}  // namespace
