#pragma once
// Two devices of one person, each a running hub whose Bluetooth service
// uses a radio on one in-memory medium, its periods shortened; and the
// sightings one would make of the other.

#include <memory>

#include "velkarond/tests/bluetooth_hub.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

class BluetoothOwnDevices : public ::testing::Test {
  protected:
    using Key32 = velkarond::daemon::Key32;

    void SetUp() override {
        ether = ble::MemoryEther::make(air.handle());
        own_devices::make_one_identity(a, b);
        for (auto* d : {&a, &b}) {
            auto radio = ether->radio();
            (d == &a ? radio_a : radio_b) = radio;
            auto started = d->start("127.0.0.1:0", [&](velkarond::daemon::Daemon& hub) {
                hub.config()->bluetooth = "always";
                auto& bt_state = bt::state(hub);
                bt_state.use_radio(radio);
                bt_state.timing.tick = 20ms;
                bt_state.timing.supervise = 50ms;
                bt_state.timing.retry = 20ms;
            });
            ASSERT_TRUE(started) << started.error().message();
            bt::start(d->hub());
        }
        ASSERT_TRUE(soon([&] { return bt::state(*a.hub()).is_on() && bt::state(*b.hub()).is_on(); }));
    }
    void TearDown() override {
        a.stop();
        b.stop();
        air.shutdown(2000ms);
    }

    // What `who` advertises with `key` on the channel it listens on.
    ble::Sighting advert_of(const own_devices::Device& who, ble::TagType type, const Key32& key) {
        ble::Keys keys;
        keys.keys.emplace_back(type, velkaron_crypto::secret::Secret32(Key32(key)));
        const auto psm = psm_of(*who.hub());
        return ble::Sighting{ble::Keys::advert(keys, psm).encode(), (&who == &a ? radio_a : radio_b)->address()};
    }
    // A sight of `who` from A's radio.
    bt::Seen seen_of(const own_devices::Device& who) {
        return bt::Seen{radio_a, (&who == &a ? radio_a : radio_b)->address(),
                        psm_of(*who.hub())};
    }

    velkaron_platform::runtime::Runtime air{1, "bt-air"};
    std::shared_ptr<ble::MemoryEther> ether;
    std::shared_ptr<ble::MemoryRadio> radio_a, radio_b;
    own_devices::Device a{"bt-own-a"};
    own_devices::Device b{"bt-own-b"};
};

}  // namespace
