// Adding a device by code between two hubs on loopback: a wrong code, the
// pairing, the identity entry and account record on the adding device, the
// new device joined; and a second showing stopping the first.

#include "contact/code.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/tests/pair_hubs.hpp"

namespace {

std::string wrong_words(const std::string& code) {
    // The same channel with other words: the showing device counts one failure.
    const auto dash = code.find('-');
    const std::string words = code.substr(dash + 1);
    return code.substr(0, dash) + (words == "abandon-ability-able" ? "-about-above-absent" : "-abandon-ability-able");
}

TEST(PairFlow, WrongCodeThenJoined) {
    PairDevice adding("pair-a");
    PairDevice added("pair-b");
    adding.start("Laptop", true);
    added.start("Laptop", false);
    ASSERT_FALSE(HasFatalFailure());

    auto shown = added.block_on(pair::show(added.hub()));
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_EQ(shown->addrs.size(), 1u);  // bound to one address, so just that one
    EXPECT_EQ(added.state(), "showing");
    EXPECT_EQ(pair::status(*added.hub()).code, shown->code);
    const auto at = endpoint_of(shown->addrs.front());

    pair::TypeArgs wrong;
    wrong.code = wrong_words(shown->code);
    wrong.at = at;
    auto refused = adding.block_on(pair::type_code(adding.hub(), wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the code does not match the one shown; check it and try again");

    pair::TypeArgs right;
    right.code = shown->code;
    right.at = at;
    auto name = adding.block_on(pair::type_code(adding.hub(), right));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "Laptop 2");
    const auto new_key = added.hub()->keys->device.signing.public_key();
    {
        auto c = adding.hub()->core();
        EXPECT_EQ(c->identity->log.state()->power(new_key), 1);
        EXPECT_EQ(c->device_names().at(new_key), "Laptop 2");
    }
    ASSERT_TRUE(in_time([&] { return added.state() == "joined"; })) << added.state();
    const auto joined = pair::status(*added.hub());
    EXPECT_EQ(joined.admin, "Laptop");
    EXPECT_EQ(joined.power, "device");
}

TEST(PairFlow, SecondShowingStopsTheFirst) {
    PairDevice added("pair-b");
    added.start("Tablet", false);
    ASSERT_FALSE(HasFatalFailure());
    auto first = added.block_on(pair::show(added.hub()));
    ASSERT_TRUE(first) << first.error().message();
    auto second = added.block_on(pair::show(added.hub()));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(pair::status(*added.hub()).code, second->code);
    // Nobody answers the first code any more: its socket's reader lets go
    // of the port at the next datagram, and the port can be bound again.
    const auto old = endpoint_of(first->addrs.front());
    auto poke = velkaron_platform::udp::Socket::bind(added.runtime().handle().executor(),
                                                     asio::ip::udp::endpoint(old.address(), 0));
    ASSERT_TRUE(poke);
    const std::uint8_t ping[] = {0};
    EXPECT_TRUE(in_time([&] {
        (void)(*poke)->try_send_to(ping, old);
        std::this_thread::sleep_for(20ms);
        return velkaron_platform::udp::Socket::bind(added.runtime().handle().executor(), old).has_value();
    }));
    // The Bluetooth pairing window is the second code's.
    const auto second_channel = velkaron_contact::code::PairingCode::parse(second->code)->channel();
    std::lock_guard g(velkarond::bluetooth::state(*added.hub()).pairing_mutex);
    ASSERT_TRUE(velkarond::bluetooth::state(*added.hub()).pairing_window);
    EXPECT_EQ(velkarond::bluetooth::state(*added.hub()).pairing_window->channel, second_channel);
}

}  // namespace
