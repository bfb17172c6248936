// The refusals of adding a device by code, and the shower's failures.

#include "contact/code.hpp"
#include "contact/pairing_run.hpp"
#include "crypto/hybrid.hpp"
#include "velkarond/tests/pair_hubs.hpp"

namespace {

namespace pairing = velkaron_contact::pairing;

// A showing device of the contact library itself, so that the tests can
// give it what no daemon would show: an identity, an address nobody answers.
struct LoneShower {
    explicit LoneShower(velkaron_platform::runtime::Runtime& rt, std::optional<pair::Key32> identity,
                        std::uint16_t link_port) {
        static const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate();
        pairing::LocalDevice local{
            std::nullopt,
            "Lone",
            std::make_shared<const velkaron_crypto::sign::SigningKey>(velkaron_crypto::sign::SigningKey::generate()),
            link.public_key(),
            velkaron_contact::endpoint::EndpointAddr::make(
                velkaron_link::carrier::CarrierKind::Tcp,
                velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, link_port)),
            identity,
        };
        auto bound = pairing::Shower::bind(rt.handle(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                           std::move(local), code);
        if (!bound) std::abort();
        at = bound->local_addr();
        task = rt.handle().spawn([](pairing::Shower s) -> asio::awaitable<void> {
            (void)co_await std::move(s).run();
        }(std::move(*bound)));
    }
    ~LoneShower() { task.abort(); }
    velkaron_contact::code::PairingCode code = velkaron_contact::code::PairingCode::generate();
    asio::ip::udp::endpoint at;
    velkaron_platform::runtime::Task<void> task;
};

std::uint64_t identity_entries(PairDevice& d) { return d.hub()->core()->identity->log.dag().size(); }

TEST(PairRefusals, Table) {
    PairDevice adding("refuse-a");
    PairDevice lone("refuse-b");
    adding.start("Laptop", true);
    lone.start("Phone", false);
    ASSERT_FALSE(HasFatalFailure());
    const auto type = [&](std::string code, std::optional<asio::ip::udp::endpoint> at = std::nullopt) {
        pair::TypeArgs args;
        args.code = std::move(code);
        args.at = at;
        auto r = adding.block_on(pair::type_code(adding.hub(), std::move(args)));
        return r ? std::string("added ") + *r : r.error().message();
    };

    auto showing = adding.block_on(pair::show(adding.hub()));
    ASSERT_FALSE(showing);
    EXPECT_EQ(showing.error().message(),
              "this device already belongs to you. To add another device, run `velkaron pair` on the new device "
              "and type its code here with `velkaron pair <code>`.");
    pair::TypeArgs on_nobody;
    on_nobody.code = "7-bridge-canyon-kite";
    auto nobody = lone.block_on(pair::type_code(lone.hub(), on_nobody));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(),
              "this device does not belong to anyone yet. Run `velkaron init` here first, or run `velkaron pair` "
              "(without a code) to add this device to your others.");

    EXPECT_EQ(type("7-bridge-canyon-kite-lamp"),
              "\"7-bridge-canyon-kite-lamp\": is not a pairing code; it looks like 7-bridge-canyon-kite");
    // No multicast DNS here and no radio running.
    EXPECT_EQ(type("7-bridge-canyon-kite"),
              "this device does not look for others on the local network. Give the new device's address: "
              "`velkaron pair <code> --at <address shown on the new device>`");

    const auto entries = identity_entries(adding);
    {
        LoneShower owned(adding.runtime(), pair::Key32{7}, 9);
        EXPECT_EQ(type(owned.code.to_string(), owned.at), "that device already belongs to someone; it cannot be added");
        EXPECT_EQ(identity_entries(adding), entries);  // nothing written
    }
    {
        // Port 1 on loopback: nobody listens.
        LoneShower unreachable(adding.runtime(), std::nullopt, 1);
        const auto said = type(unreachable.code.to_string(), unreachable.at);
        EXPECT_TRUE(said.starts_with("added the device, but could not reach it (127.0.0.1:1: ")) << said;
        EXPECT_TRUE(said.ends_with("). Check that it is running and reachable, then run `velkaron pair` on it again."))
            << said;
        // The entry and the record stay.
        EXPECT_EQ(identity_entries(adding), entries + 1);
        auto c = adding.hub()->core();
        bool recorded = false;
        for (const auto& [key, name] : c->device_names()) recorded = recorded || name == "Lone";
        EXPECT_TRUE(recorded);
    }
}

TEST(PairRefusals, TyperWithoutIdentity) {
    PairDevice added("refuse-c");
    added.start("Phone", false);
    ASSERT_FALSE(HasFatalFailure());
    auto shown = added.block_on(pair::show(added.hub()));
    ASSERT_TRUE(shown) << shown.error().message();
    // A typer that belongs to nobody either: the shower ends before pairing.
    auto local = pair::local_device(*added.hub(), std::nullopt, std::nullopt);
    auto socket = velkaron_platform::udp::Socket::bind(
        added.runtime().handle().executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(socket);
    auto code = velkaron_contact::code::PairingCode::parse(shown->code);
    ASSERT_TRUE(code);
    (void)added.block_on(pairing::typer(10s, local, *code, pairing::Wire::udp(*socket, endpoint_of(shown->addrs[0]))));
    ASSERT_TRUE(in_time([&] { return added.state() == "failed"; })) << added.state();
    EXPECT_EQ(pair::status(*added.hub()).error, "no identity to pair into");
}

TEST(PairRefusals, Errors) {
    EXPECT_EQ(pair::pair_error(velkaron_contact::ContactError::timed_out()),
              "the new device did not answer; is it still showing the code?");
    EXPECT_EQ(pair::pair_error(velkaron_contact::ContactError::bad_proof()),
              "the new device did not agree to join at the power this device chose; is it running an older version?");
    EXPECT_EQ(pair::pair_error(velkaron_contact::ContactError::no_identity()),
              "pairing failed: " + velkaron_contact::ContactError::no_identity().message());
}

}  // namespace
