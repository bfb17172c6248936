// Adding a device by code with no address between two daemons in network
// namespaces on one bridge, discovery on inside them: the typing device
// finds the showing one by multicast DNS. Needs root (skips elsewhere);
// nothing multicasts outside the test's namespaces.

#include "contact/tests/netns.hpp"
#include "velkarond/tests/bridge_contacts.hpp"
#include "velkarond/tests/pair_hubs.hpp"

namespace {

// A device whose runtime, and so every socket its hub opens, lives in the namespace.
std::unique_ptr<PairDevice> pair_device_in(const std::string& space, const char* thread) {
    netns_test::Inside inside(space);
    if (!inside.ok()) return nullptr;
    return std::make_unique<PairDevice>(thread);
}

// Listening on the namespace's bridge address, discovery on.
std::function<void(velkarond::config::Config&)> on_bridge(int i) {
    return [i](velkarond::config::Config& c) {
        c.listen = bridge_contacts::ip_of(i) + ":0";
        c.discovery = true;
    };
}

TEST(PairMdnsBridge, TypedWithoutAnAddressFindsTheShowerByMulticastDns) {
    if (const auto why = bridge_contacts::unavailable(); !why.empty()) GTEST_SKIP() << why;
    netns_test::Namespaces spaces;
    const auto names = spaces.bridged(2);
    if (names.size() != 2) GTEST_SKIP() << "network namespaces could not be made";
    auto adding = pair_device_in(names[0], "pair-mdns-a");
    auto added = pair_device_in(names[1], "pair-mdns-b");
    ASSERT_TRUE(adding && added);
    adding->start("Laptop", true, on_bridge(0));
    added->start("Laptop", false, on_bridge(1));
    ASSERT_FALSE(HasFatalFailure());

    auto shown = added->block_on(pair::show(added->hub()));
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_EQ(shown->addrs.size(), 1u);
    EXPECT_TRUE(shown->addrs.front().starts_with(bridge_contacts::ip_of(1) + ":")) << shown->addrs.front();
    const auto type = [&](std::string code) {
        pair::TypeArgs args;  // no address: found on the local network
        args.code = std::move(code);
        return adding->block_on(pair::type_code(adding->hub(), std::move(args)));
    };

    // A code with the right channel and other words reaches the shower
    // and is refused there.
    const auto dash = shown->code.find('-');
    const std::string words = shown->code.substr(dash + 1);
    auto refused =
        type(shown->code.substr(0, dash) + (words == "abandon-ability-able" ? "-about-above-absent" : "-abandon-ability-able"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the code does not match the one shown; check it and try again");

    auto name = type(shown->code);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "Laptop 2");
    const auto new_key = added->hub()->keys->device.signing.public_key();
    {
        auto c = adding->hub()->core();
        EXPECT_EQ(c->identity->log.state()->power(new_key), 1);
        EXPECT_EQ(c->device_names().at(new_key), "Laptop 2");
    }
    ASSERT_TRUE(in_time([&] { return added->state() == "joined"; })) << added->state();
    EXPECT_EQ(pair::status(*added->hub()).admin, "Laptop");
    // The sessions run over the bridge, not loopback. The pairing session
    // may close once the device has joined, before the next one opens.
    const auto link_key = added->hub()->keys->link->public_key().x25519();
    velkarond::daemon::SessionRef session;
    ASSERT_TRUE(in_time([&] {
        session = adding->hub()->sessions->session(link_key);
        return session && session->remote_addr();
    }));
    EXPECT_TRUE(velkarond::socket_addr_text(*session->remote_addr()).starts_with(bridge_contacts::ip_of(1) + ":"));
}

// Listening on every interface, as by default, on a bridge with no default
// route (two computers on a cable): the code shown names the address on
// the bridge, and the typing device finds the shower by multicast DNS sent
// on each interface.
TEST(PairMdnsBridge, WithoutADefaultRouteACodeTypedWithoutAnAddressPairs) {
    if (const auto why = bridge_contacts::unavailable(); !why.empty()) GTEST_SKIP() << why;
    netns_test::Namespaces spaces;
    const auto names = spaces.bridged(2);
    if (names.size() != 2) GTEST_SKIP() << "network namespaces could not be made";
    auto adding = pair_device_in(names[0], "pair-any-a");
    auto added = pair_device_in(names[1], "pair-any-b");
    ASSERT_TRUE(adding && added);
    const auto everywhere = [](velkarond::config::Config& c) {
        c.listen = "0.0.0.0:0";
        c.discovery = true;
    };
    adding->start("Laptop", true, everywhere);
    added->start("Laptop", false, everywhere);
    ASSERT_FALSE(HasFatalFailure());

    auto shown = added->block_on(pair::show(added->hub()));
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_TRUE(std::ranges::any_of(shown->addrs, [](const std::string& a) {
        return a.starts_with(bridge_contacts::ip_of(1) + ":");
    })) << testing::PrintToString(shown->addrs);
    pair::TypeArgs args;  // no address: found on the local network
    args.code = shown->code;
    auto name = adding->block_on(pair::type_code(adding->hub(), std::move(args)));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "Laptop 2");
    ASSERT_TRUE(in_time([&] { return added->state() == "joined"; })) << added->state();
}

}  // namespace
