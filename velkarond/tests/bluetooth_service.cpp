// The Bluetooth service: the mode, the supervisor and radio task over an
// in-memory medium, the advertised keys and their refresh, the status
// without a radio, and a failed save of the mode.

#include <filesystem>

#include "contact/pairing_run.hpp"
#include "velkarond/tests/bluetooth_hub.hpp"

namespace {

// Space around a mode is dropped, but its letters must match exactly. parse_mode gives nothing for
// a word it doesn't know, while mode_of turns the same word into Off, so a mistyped setting leaves
// the radio off.
TEST(BluetoothModes, ParseAndSetting) {
    EXPECT_EQ(bt::parse_mode(" open "), bt::Mode::Open);
    EXPECT_EQ(bt::parse_mode("always"), bt::Mode::Always);
    EXPECT_EQ(bt::parse_mode("off"), bt::Mode::Off);
    EXPECT_FALSE(bt::parse_mode("on"));
    EXPECT_FALSE(bt::parse_mode("Always"));
    EXPECT_EQ(bt::mode_of(" always "), bt::Mode::Always);
    EXPECT_EQ(bt::mode_of("Always"), bt::Mode::Off);
    EXPECT_EQ(bt::mode_of("on"), bt::Mode::Off);
}

TEST(BluetoothModes, BudgetOfFiftyASecond) {
    const auto t0 = bt::Clock::now();
    bt::Budget budget(bt::sightings_a_second, t0);
    int taken = 0;
    // The calls are 4 ms apart, so the last falls at 796 ms, inside the first second: 50 are taken
    // and the other 150 refused. At 1001 ms that second is over and a take succeeds again.
    for (int i = 0; i < 200; ++i)
        if (budget.take(t0 + std::chrono::milliseconds(i * 4))) ++taken;
    EXPECT_EQ(taken, 50);
    EXPECT_TRUE(budget.take(t0 + 1001ms));
}

TEST_F(BluetoothHub, NoRadioSaysSoOnceAsWarning) {
    BluetoothLog log;
    set_mode("always");
    bt::start(hub);
    const std::string line = "Bluetooth: " + std::string(bt::not_built);
    // A second debug line shows that the failure was met again, so the single warning counted next
    // proves that repeats don't warn. Checking after the first line would prove nothing about
    // them.
    ASSERT_TRUE(soon([&] { return log.count(spdlog::level::debug, line) >= 2; }));
    EXPECT_EQ(log.count(spdlog::level::warn, line), 1u);
    const auto status = bt::shown(*hub);
    EXPECT_EQ(status.error, std::string(bt::not_built));
    EXPECT_FALSE(status.on);
    EXPECT_EQ(status.mode, "always");
    const auto checked = runtime.handle().block_on(bt::check(hub));
    EXPECT_EQ(checked.available, false);
    EXPECT_EQ(checked.why_not, std::string(bt::not_built));
    EXPECT_EQ(checked.too_old, false);
    EXPECT_EQ(bt::status_of(*hub).why_not, std::string(bt::not_built));
}

TEST_F(BluetoothHub, OldRadioIsTooOld) {
    bt::state(*hub).use_radio(ether->old_radio());
    set_mode("always");
    bt::start(hub);
    ASSERT_TRUE(soon([&] { return bt::shown(*hub).too_old == true; }));
    const auto s = bt::shown(*hub);
    EXPECT_EQ(s.available, false);
    EXPECT_EQ(s.why_not, ble::NotAvailable{}.message());
    EXPECT_FALSE(s.on);
}

TEST_F(BluetoothHub, OpenRunsOnlyWhileAWindowIsHeld) {
    BluetoothLog log;
    bt::state(*hub).use_radio(ether->radio());
    set_mode("open");
    bt::start(hub);
    std::this_thread::sleep_for(150ms);  // three supervisor rounds with no window
    EXPECT_FALSE(on());
    {
        // The window counts for as long as this object lives. The end of the block gives it up,
        // and that alone must turn the radio off, as the mode stays "open".
        auto window = bt::window(hub);
        ASSERT_TRUE(soon([&] { return on(); }));
        const auto s = bt::shown(*hub);
        EXPECT_EQ(s.psm, ble::memory_first_channel);
        EXPECT_EQ(s.windows, 1u);
        EXPECT_EQ(s.available, true);
        EXPECT_TRUE(bt::is_running(*hub));
    }
    ASSERT_TRUE(soon([&] { return !on(); }));
    EXPECT_FALSE(bt::is_running(*hub));
    // Polled, since the line may come slightly after the state already reads as off.
    EXPECT_TRUE(soon([&] { return log.count(spdlog::level::info, "Bluetooth off") == 1; }));
    set_mode("off");
    {
        // A held window doesn't override the mode: with "off" the radio stays down for three
        // supervisor periods of 50 ms.
        auto window = bt::window(hub);
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(on());
    }
}

TEST_F(BluetoothHub, PairingKeyAdvertisedAndRefreshed) {
    bt::state(*hub).use_radio(ether->radio());
    set_mode("always");
    bt::start(hub);
    ASSERT_TRUE(soon([&] { return on(); }));
    // Nothing to advertise without an identity; a pairing window adds its key.
    EXPECT_TRUE(bt::keys(*hub).keys.empty());
    auto [tx, rx] = velkaron_platform::channel::bounded<velkaron_contact::pairing::IncomingPairing>(4);
    bt::show_pairing(*hub, 321, tx);
    const auto keys = bt::keys(*hub);
    ASSERT_EQ(keys.keys.size(), 1u);
    EXPECT_EQ(keys.keys[0].first, ble::TagType::Pairing);

    // A second radio on the same medium hears what the hub's radio sends, so the check covers the
    // advertisement itself and not just the key list.
    auto scanner = ether->radio();
    auto scan = runtime.handle().block_on(scanner->scan());
    ASSERT_TRUE(scan);
    const auto key = ble::pairing_key(321);
    std::vector<std::vector<std::uint8_t>> seen;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
        auto s = runtime.handle().block_on(velkaron_platform::timer::timeout(1s, scan->recv()));
        if (!s || !*s) continue;
        const auto advert = ble::Advert::decode((*s)->advert);
        ASSERT_TRUE(advert);
        EXPECT_EQ(advert->channel, ble::memory_first_channel);
        // The service was on before the pairing window opened, so adverts without the key may
        // still arrive and are passed over.
        if (!advert->has(key)) continue;
        // An advert is kept only if its bytes differ from the last one kept. Two entries thus mean
        // that the same key was encoded anew, not that one advert was heard twice.
        if (seen.empty() || seen.back() != (*s)->advert) seen.push_back((*s)->advert);
    }
    // The advertisement came on the air and was refreshed with new nonces.
    ASSERT_EQ(seen.size(), 2u);
    bt::stop_pairing(*hub);
    EXPECT_TRUE(bt::keys(*hub).keys.empty());
}

TEST_F(BluetoothHub, RefreshPeriodsThirtyAndTen) {
    bt::state(*hub).use_radio(ether->radio());
    auto& timing = bt::state(*hub).timing;
    // Both periods are set before the start, so the radio task never runs with the fixture's
    // shorter ones.
    timing.refresh = 2s;
    timing.refresh_pairing = 200ms;
    set_mode("always");
    auto [tx, rx] = velkaron_platform::channel::bounded<velkaron_contact::pairing::IncomingPairing>(4);
    bt::show_pairing(*hub, 5, tx);
    bt::start(hub);
    ASSERT_TRUE(soon([&] { return on(); }));
    const auto before = bt::state(*hub).adverts_made.load();
    // At 200 ms a refresh, about three fall due in 700 ms; asking for two leaves room for a late
    // tick.
    std::this_thread::sleep_for(700ms);
    // With a type-2 key the short period applies: several refreshes.
    EXPECT_GE(bt::state(*hub).adverts_made.load() - before, 2u);
    bt::stop_pairing(*hub);
    // The keys changed: re-advertised (with nothing) at the next tick, then
    // nothing more within the long period.
    std::this_thread::sleep_for(100ms);
    const auto settled = bt::state(*hub).adverts_made.load();
    // Some 800 ms after the keys changed, the 2 s period has not run out, whereas the 200 ms one
    // would have added about three adverts.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(bt::state(*hub).adverts_made.load(), settled);
}

TEST_F(BluetoothHub, FailedSaveKeepsTheEarlierMode) {
    // config.toml cannot be written where a folder stands in its place.
    std::filesystem::remove(paths.config());
    std::filesystem::create_directories(paths.config());
    auto set = bt::set(hub, bt::Mode::Always);
    ASSERT_FALSE(set);
    // A failed save must leave no trace: the setting is unchanged and the service not started.
    EXPECT_EQ(hub->config()->bluetooth, "off");
    EXPECT_FALSE(bt::wanted(*hub));
    EXPECT_FALSE(bt::state(*hub).started.load());
    // The folder is empty, so a plain remove clears the path and the next save can write its file
    // there.
    std::filesystem::remove(paths.config());
    auto again = bt::set(hub, bt::Mode::Always);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->mode, "always");
    // Nothing here calls bt::start, so it is bt::set that starts the service once the mode is
    // saved.
    EXPECT_TRUE(bt::state(*hub).started.load());
}

}  // namespace
