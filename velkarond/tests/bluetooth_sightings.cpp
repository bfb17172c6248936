// Sightings memory, own-device tries, handling a sighting, and the bounds on
// incoming channels, over in-memory channels.

#include "contact/pairing_run.hpp"
#include "velkarond/tests/bluetooth_hub.hpp"

namespace {

// A suite of its own: the fixture is this file's.
class BluetoothSight : public BluetoothHub {};

ble::Sighting sighting(std::uint8_t who, std::vector<std::uint8_t> bytes) {
    return ble::Sighting{std::move(bytes), ble::BleAddr(1, {0xC0, 0, 0, 0, 0, who})};
}

ble::BleAddr sighting_addr(std::uint16_t n) {
    return ble::BleAddr(1, {0xC0, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

TEST(BluetoothMemory, FreshSightings) {
    bt::Last last;
    const auto t0 = bt::Clock::now();
    EXPECT_TRUE(last.fresh(sighting(1, {1, 2}), t0));
    EXPECT_FALSE(last.fresh(sighting(1, {1, 2}), t0 + 1900ms));
    EXPECT_TRUE(last.fresh(sighting(1, {1, 3}), t0 + 1950ms));  // refreshed nonces
    EXPECT_TRUE(last.fresh(sighting(1, {1, 3}), t0 + 4s));
    last.prune(t0 + 63s);
    EXPECT_TRUE(last.fresh(sighting(1, {1, 3}), t0 + 63s));
    last.prune(t0 + 123s);
    EXPECT_EQ(last.size(), 0u);

    // Full: a new address evicts the oldest; a known one updates in place.
    for (std::uint16_t i = 0; i < bt::max_sightings; ++i)
        ASSERT_TRUE(last.fresh({{1}, sighting_addr(i)}, t0 + std::chrono::milliseconds(i)));
    EXPECT_TRUE(last.fresh({{2}, sighting_addr(7)}, t0 + 10s));
    EXPECT_EQ(last.size(), bt::max_sightings);
    EXPECT_TRUE(last.fresh({{1}, sighting_addr(9999)}, t0 + 11s));
    EXPECT_EQ(last.size(), bt::max_sightings);
    EXPECT_TRUE(last.fresh({{1}, sighting_addr(0)}, t0 + 11s));  // sighting_addr(0) was the oldest, so it had gone
    EXPECT_FALSE(last.fresh({{2}, sighting_addr(7)}, t0 + 11s));  // still remembered
}

TEST(BluetoothMemory, OwnDeviceTries) {
    bt::Bluetooth state;
    const auto t0 = bt::Clock::now();
    EXPECT_TRUE(bt::own_try(state, sighting_addr(1), t0));
    EXPECT_FALSE(bt::own_try(state, sighting_addr(1), t0 + 9s));   // one address every 10 s
    EXPECT_TRUE(bt::own_try(state, sighting_addr(2), t0 + 1s));
    EXPECT_TRUE(bt::own_try(state, sighting_addr(1), t0 + 10s));
    EXPECT_FALSE(bt::own_try(state, sighting_addr(3), t0 + 20s));  // a fourth within 60 s
    EXPECT_TRUE(bt::own_try(state, sighting_addr(3), t0 + 60s));
}

TEST_F(BluetoothSight, SightedGoesToWaitersAndCounts) {
    auto radio = ether->radio();
    bt::Known known;
    const auto key = ble::pairing_key(44);
    ble::Keys keys;
    keys.keys.emplace_back(ble::TagType::Pairing, key);
    const auto bytes = ble::Keys::advert(keys, 200).encode();

    // Without a radio in use no search runs.
    EXPECT_FALSE(runtime.handle().block_on(bt::find_pairing(hub, 44)));
    {
        std::lock_guard g(bt::state(*hub).radio_mutex);
        bt::state(*hub).in_use = radio;
    }
    auto found = runtime.handle().spawn(bt::find_pairing(hub, 44));
    ASSERT_TRUE(soon([&] {
        std::lock_guard g(bt::state(*hub).watchers_mutex);
        return bt::state(*hub).watchers.size() == 1;
    }));
    // Its own advertisement and bytes of the wrong length are ignored.
    EXPECT_FALSE(bt::sighted(hub, radio, {bytes, radio->address()}, known).counted);
    EXPECT_FALSE(bt::sighted(hub, radio, sighting(5, std::vector<std::uint8_t>(65)), known).counted);
    const auto other = sighting(5, bytes);
    const auto got = bt::sighted(hub, radio, other, known);
    EXPECT_TRUE(got.counted);
    EXPECT_TRUE(got.recognized);
    auto seen = runtime.handle().block_on(found.join());
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((**seen).from, other.from);
    EXPECT_EQ((**seen).psm, 200);
    EXPECT_EQ(bt::state(*hub).seen.load(), 1u);
    EXPECT_EQ(bt::state(*hub).recognized.load(), 1u);
    // An unknown advertisement counts as seen only.
    EXPECT_FALSE(bt::sighted(hub, radio, sighting(6, ble::Keys::advert({}, 1).encode()), known).recognized);
    EXPECT_EQ(bt::state(*hub).seen.load(), 2u);
}

TEST_F(BluetoothSight, FullWatcherQueueDropsTheRest) {
    auto radio = ether->radio();
    bt::Known known;
    const auto key = ble::pairing_key(77);
    ble::Keys keys;
    keys.keys.emplace_back(ble::TagType::Pairing, key);
    auto [tx, rx] = velkaron_platform::channel::bounded<bt::Seen>(bt::watcher_queue);
    {
        std::lock_guard g(bt::state(*hub).watchers_mutex);
        bt::state(*hub).watchers.push_back(bt::Bluetooth::Watcher{ble::pairing_key(77), std::move(tx)});
    }
    // Nobody reads: the first four wait in the queue, the rest are dropped
    // without holding up the sighting.
    for (std::uint8_t i = 1; i <= 7; ++i) {
        const auto got = bt::sighted(hub, radio, sighting(i, ble::Keys::advert(keys, 300 + i).encode()), known);
        EXPECT_TRUE(got.recognized);
    }
    std::vector<std::uint16_t> queued;
    while (auto s = rx.try_recv()) queued.push_back(s->psm);
    EXPECT_EQ(queued, (std::vector<std::uint16_t>{301, 302, 303, 304}));
    EXPECT_EQ(bt::state(*hub).recognized.load(), 7u);
    // A receiver gone: the next sighting clears the watcher out.
    { auto drop = std::move(rx); }
    EXPECT_TRUE(bt::sighted(hub, radio, sighting(8, ble::Keys::advert(keys, 308).encode()), known).counted);
    std::lock_guard g(bt::state(*hub).watchers_mutex);
    EXPECT_TRUE(bt::state(*hub).watchers.empty());
}

TEST_F(BluetoothSight, IncomingChannelBounds) {
    std::vector<ble::ChannelPtr> far;
    const auto take = [&](ble::BleAddr from) {
        auto [ours, theirs] = ble::memory_pipe();
        far.push_back(theirs);
        bt::link_channel(hub, from, ours);
        return theirs;
    };
    take(sighting_addr(1));
    take(sighting_addr(1));
    auto third = take(sighting_addr(1));
    EXPECT_TRUE(closed(third, runtime));  // a third from one address
    EXPECT_EQ(bt::channels_in(bt::state(*hub)), 2u);
    for (std::uint16_t i = 2; i <= 15; ++i) take(sighting_addr(i));
    EXPECT_EQ(bt::channels_in(bt::state(*hub)), 16u);
    // All 16 idle: the earliest gives way to the 17th.
    take(sighting_addr(100));
    EXPECT_EQ(bt::channels_in(bt::state(*hub)), 16u);
    EXPECT_TRUE(closed(far[0], runtime));
    EXPECT_EQ(bt::shown(*hub).channels_in, 16u);
}

TEST_F(BluetoothSight, PairingWindowReadsTheFirstFrame) {
    auto [tx, rx] = velkaron_platform::channel::bounded<velkaron_contact::pairing::IncomingPairing>(4);
    bt::show_pairing(*hub, 9, tx);
    const auto send = [&](std::vector<std::uint8_t> frame) {
        auto [ours, theirs] = ble::memory_pipe();
        bt::take_channel(hub, sighting_addr(3), ours);
        EXPECT_FALSE(runtime.handle().block_on(theirs->write_all(frame)));
        return theirs;
    };
    // A frame announcing more than 4,096 bytes closes the channel.
    auto big = send({0x01, 0x10});
    EXPECT_TRUE(closed(big, runtime));
    // A pairing message (a record's head) goes to the window.
    auto pairing = send({0x02, 0x00, 0x05, 0x00});
    auto got = runtime.handle().block_on(velkaron_platform::timer::timeout(5s, rx.recv()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got).first, (std::vector<std::uint8_t>{0x05, 0x00}));
    // Link traffic becomes a link path with the frame replayed.
    auto link = send({0x01, 0x00, 0x01});
    EXPECT_TRUE(soon([&] { return bt::channels_in(bt::state(*hub)) == 1; }));
}

}  // namespace
