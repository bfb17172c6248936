// The bound on incoming channels when every one carries a session: sixteen
// devices of this person, each a bare link endpoint behind a channel of its
// own, hold sessions with the hub; the seventeenth channel is refused and
// none of the sixteen gives way.

#include "velkarond/tests/bluetooth_hub.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

using velkaron_link::carrier::CarrierKind;
using velkaron_link::carrier::SocketAddr;
using Key32 = velkarond::daemon::Key32;

// What the far devices know: the hub, a device of the same identity.
struct HubOnly final : velkaron_link::directory::PeerDirectory {
    velkaron_crypto::hybrid::HybridPublicKey hub;
    explicit HubOnly(velkaron_crypto::hybrid::HybridPublicKey k) : hub(std::move(k)) {}
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32& k) const override {
        if (k == hub.x25519()) return hub;
        return std::nullopt;
    }
    bool verify_device(const Key32&, const Key32&, const Key32& k) const override { return k == hub.x25519(); }
};

ble::BleAddr addr(std::uint8_t n) { return ble::BleAddr(1, {0xC4, 0, 0, 0, 0, n}); }

TEST(BluetoothChannelsFull, SeventeenthRefusedWhileAllCarrySessions) {
    own_devices::Device hub_device("bt-full");
    velkaron_platform::runtime::Runtime far_rt{2, "bt-far"};
    std::vector<velkaron_identity::log::DeviceKeys> others;
    Key32 identity{};
    {
        const auto mine = hub_device.make_keys();
        auto created = velkaron_identity::log::IdentityLog::create(mine);
        ASSERT_TRUE(created);
        identity = created->log.id();
        for (std::size_t i = 0; i < bt::max_incoming; ++i) {
            others.push_back(velkaron_identity::log::DeviceKeys::generate());
            ASSERT_TRUE(created->log.add_key(
                mine.signing, others.back().request(created->log.id(), velkaron_identity::log::Power::Device),
                &created->identity_key));
        }
        hub_device.write_identity(velkarond::core::log_bytes(created->log));
    }
    ASSERT_TRUE(hub_device.start());
    const auto& hub = hub_device.hub();
    BluetoothLog log;

    // Each far device: an endpoint with no socket proving its place in the
    // identity, its session on the channel.
    auto directory = std::make_shared<HubOnly>(hub->keys->link->public_key());
    std::vector<velkaron_link::endpoint::Endpoint> far;
    std::vector<velkaron_link::session::Session> sessions;
    for (std::size_t i = 0; i < bt::max_incoming; ++i) {
        auto keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(std::move(others[i].hybrid));
        velkaron_link::endpoint::EndpointConfig config(keys, directory);
        config.proof = velkaron_link::endpoint::IdentityProof{
            std::make_shared<const velkaron_crypto::sign::SigningKey>(std::move(others[i].signing)), identity};
        auto ep = far_rt.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, std::nullopt, std::nullopt));
        ASSERT_TRUE(ep);
        auto [ours, theirs] = ble::memory_pipe();
        bt::link_channel(hub, addr(static_cast<std::uint8_t>(i)), ours);
        auto path = ep->attach(ble::byte_channel(theirs), "far", CarrierKind::Ble);
        auto target = velkaron_link::endpoint::Target::make(SocketAddr{}, CarrierKind::Ble,
                                                            hub->keys->link->public_key());
        auto s = far_rt.handle().block_on(ep->connect_on(std::move(target), path.path()));
        ASSERT_TRUE(s) << s.error().display();
        sessions.push_back(*s);
        far.push_back(std::move(*ep));
        ASSERT_TRUE(soon([&] { return hub->sessions->is_online(keys->public_key().x25519()); }, 20s)) << i;
    }
    ASSERT_EQ(bt::channels_in(bt::state(*hub)), bt::max_incoming);

    auto [ours, theirs] = ble::memory_pipe();
    bt::link_channel(hub, addr(200), ours);
    EXPECT_TRUE(closed(theirs, far_rt));
    EXPECT_EQ(bt::channels_in(bt::state(*hub)), bt::max_incoming);
    EXPECT_EQ(log.count(spdlog::level::debug,
                        "Bluetooth: too many channels open; one from " + addr(200).to_string() + " is refused"),
              1u);
    for (const auto& s : sessions) EXPECT_FALSE(s.is_closed());

    for (auto& ep : far) ep.close();
    hub_device.stop();
    far_rt.shutdown(2000ms);
}

}  // namespace
