// Adding a device by code with Bluetooth LE in play: pairing over Bluetooth
// failing while the local network search goes on, which then pairs (in a
// network namespace of the test's own, so multicast stays inside it); and a
// typing device without an identity reaching the shower over a channel.

#include <cstdlib>

#include "contact/ble_memory.hpp"
#include "contact/discovery_services.hpp"
#include "contact/pairing_run.hpp"
#include "contact/tests/netns.hpp"
#include "identity/log.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/bluetooth_hub.hpp"
#include "velkarond/tests/pair_hubs.hpp"

namespace {

namespace pairing = velkaron_contact::pairing;

std::uint16_t port_of(const std::string& text) {
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

TEST(PairBtOutcomes, BluetoothFailsAndTheLocalNetworkPairs) {
    netns_test::Namespaces ns;
    const auto name = ns.make("pair");
    if (name.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    netns_test::Inside inside(name);
    ASSERT_TRUE(inside.ok());
    ::setenv("VELKARON_TEST_MDNS_INTERFACE", "127.0.0.1", 1);
    struct Unset {
        ~Unset() { ::unsetenv("VELKARON_TEST_MDNS_INTERFACE"); }
    } unset;

    // The runtimes' threads start in the namespace and stay there.
    PairDevice adding("bt-lan-a");
    PairDevice added("bt-lan-b");
    adding.start("Laptop", true, [](auto& c) {
        c.bluetooth = "always";
        c.discovery = true;
    });
    // The new device announces nothing itself: the test announces its code
    // on the local network once Bluetooth has failed, so the order is fixed.
    added.start("Phone", false);
    ASSERT_FALSE(HasFatalFailure());
    auto ether = ble::MemoryEther::make(adding.runtime().handle());
    bt::state(*adding.hub()).use_radio(ether->radio());
    bt::start(adding.hub());
    ASSERT_TRUE(in_time([&] { return bt::state(*adding.hub()).is_on(); }));

    auto shown = added.block_on(pair::show(added.hub()));
    ASSERT_TRUE(shown) << shown.error().message();
    const auto code = velkaron_contact::code::PairingCode::parse(shown->code);
    ASSERT_TRUE(code);
    // A device advertising the code's pairing key that takes no channel.
    auto decoy = ether->radio();
    ble::Keys keys;
    keys.keys.emplace_back(ble::TagType::Pairing, ble::pairing_key(code->channel()));
    auto on_air = decoy->advertise_data(ble::Keys::advert(keys, 4000).encode());

    BluetoothLog log("velkarond::pair");
    pair::TypeArgs args;
    args.code = shown->code;
    auto typing = adding.runtime().handle().spawn(pair::type_code(adding.hub(), std::move(args)));
    const std::string failed = "pairing over Bluetooth failed: no channel to " + decoy->address().to_string() + ": ";
    ASSERT_TRUE(in_time([&] { return log.holds(spdlog::level::warn, failed); }));
    const auto warned = log.lines(spdlog::level::warn);
    EXPECT_TRUE(std::ranges::any_of(warned, [&](const std::string& l) {
        return l.starts_with(failed) && l.ends_with("; trying the local network");
    }));

    velkaron_contact::mdns::MdnsConfig mdns;
    mdns.interface = asio::ip::make_address_v4("127.0.0.1");
    mdns.port = adding.hub()->config()->mdns_port;
    auto announced = velkaron_contact::discovery::advertise_pairing(added.runtime().handle(), mdns, code->channel(),
                                                                    port_of(shown->addrs.front()), 1s);
    ASSERT_TRUE(announced) << announced.error().message();

    auto typed = adding.runtime().handle().block_on(typing.join());
    ASSERT_TRUE(typed && *typed) << (typed && !*typed ? (*typed).error().message() : std::string("aborted"));
    EXPECT_EQ(**typed, "Phone");
    ASSERT_TRUE(in_time([&] { return added.state() == "joined"; }, 30s)) << added.state();
    const auto link = added.hub()->keys->link->public_key().x25519();
    ASSERT_TRUE(in_time([&] { return adding.hub()->sessions->is_online(link); }));
    const auto session = adding.hub()->sessions->session_since(link);
    ASSERT_TRUE(session);
    EXPECT_NE(session->first->carrier(), velkaron_link::carrier::CarrierKind::Ble);
}

// The shower pairs as the device it was when the code was shown: one that
// gains an identity meanwhile still refuses a typer that has none, with the
// protocol's own refusal; "the other device has no identity" would need a
// shower holding an identity, which no showing device has.
TEST(PairBtOutcomes, TyperWithoutIdentityOverAChannel) {
    PairDevice added("bt-noid-b");
    added.start("Phone", false, [](auto& c) { c.bluetooth = "always"; });
    ASSERT_FALSE(HasFatalFailure());
    auto ether = ble::MemoryEther::make(added.runtime().handle());
    auto shower_radio = ether->radio();
    bt::state(*added.hub()).use_radio(shower_radio);
    bt::start(added.hub());
    ASSERT_TRUE(in_time([&] { return bt::state(*added.hub()).is_on(); }));
    auto shown = added.block_on(pair::show(added.hub()));
    ASSERT_TRUE(shown) << shown.error().message();
    const auto code = velkaron_contact::code::PairingCode::parse(shown->code);
    ASSERT_TRUE(code);

    // The showing device gains an identity of its own while its code is shown.
    auto created = velkaron_identity::log::IdentityLog::create(added.hub()->keys->device);
    ASSERT_TRUE(created);
    {
        const auto entries = velkarond::core::log_bytes(created->log);
        auto c = added.hub()->core();
        ASSERT_TRUE(c->install_identity(entries));
        ASSERT_TRUE(c->identity);
    }

    // A typer that belongs to nobody, over a channel to the shower's radio.
    auto typer_radio = ether->radio();
    const bt::Seen seen{typer_radio, shower_radio->address(), psm_of(*added.hub())};
    auto channel = added.block_on(bt::open_channel(seen));
    ASSERT_TRUE(channel) << channel.error();
    auto local = pair::local_device(*added.hub(), std::nullopt, std::nullopt);
    auto typed = added.block_on(pairing::typer(10s, local, *code, pairing::Wire::channel(*channel)));
    EXPECT_FALSE(typed);
    ASSERT_TRUE(in_time([&] { return added.state() == "failed"; })) << added.state();
    EXPECT_EQ(pair::status(*added.hub()).error, "no identity to pair into");
}

}  // namespace
