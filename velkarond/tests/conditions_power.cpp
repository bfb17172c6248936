// The power reading behind untold conditions, on made-up folders shaped
// like /sys/class/power_supply: mains online, a battery discharging,
// supplies of attached devices passed over, and the 10-second cache.

#include <gtest/gtest.h>

#include "velkarond/peers/conditions.hpp"
#include "velkarond/peers/power_supply.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/sessions_fakes.hpp"

namespace conditions_power_test {

using namespace std::chrono_literals;
using velkarond::conditions::on_mains;

// One supply folder: its attribute files, each text ending in a newline as
// the kernel writes them.
struct Supply {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// The folder is made even when there are no supplies, so that case differs from a missing folder.
// A second call rewrites the files of the supplies it is given but removes no others, so a test
// that changes the state must name each supply again.
void make(const fs::path& folder, const std::vector<Supply>& supplies) {
    fs::create_directories(folder);
    for (const auto& s : supplies) {
        for (const auto& [file, text] : s.attributes) write_file(folder / s.name / file, text + "\n");
    }
}

const Supply MAINS_ON{"AC", {{"type", "Mains"}, {"online", "1"}}};
const Supply MAINS_OFF{"AC", {{"type", "Mains"}, {"online", "0"}}};
// Type USB with a scope other than `Device` counts as mains power for the computer itself.
const Supply USB_C_ON{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}, {"scope", "Unknown"}}};
Supply battery(std::string status) { return {"BAT0", {{"type", "Battery"}, {"status", std::move(status)}}}; }
// The `Device` scope marks the battery of something attached. It says nothing about the computer's
// own power, so its discharging is ignored.
const Supply MOUSE{"hidpp_battery_0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}};

// An online supply decides for mains first. Failing that, a discharging battery means no mains,
// and anything else counts as mains. So with mains off, a battery that is `Not charging` gives
// true and one that is `Discharging` gives false.
TEST(ConditionsPower, MainsOnlineOrABatteryDischarging) {
    const struct {
        const char* what;
        std::vector<Supply> supplies;
        bool mains;
    } cases[] = {
        {"no supplies at all: a desktop", {}, true},
        {"mains online, battery charging", {MAINS_ON, battery("Charging")}, true},
        {"mains online, battery full", {MAINS_ON, battery("Full")}, true},
        {"mains off, battery discharging", {MAINS_OFF, battery("Discharging")}, false},
        {"a battery discharging and no mains entry", {battery("Discharging")}, false},
        {"mains online though the battery says discharging", {MAINS_ON, battery("Discharging")}, true},
        {"USB-C power online, battery discharging", {USB_C_ON, battery("Discharging")}, true},
        {"mains off, battery not charging", {MAINS_OFF, battery("Not charging")}, true},
        {"mains off and no battery", {MAINS_OFF}, true},
        {"only a mouse's battery discharging", {MOUSE}, true},
        {"a mouse's battery beside mains off and a battery full", {MAINS_OFF, battery("Full"), MOUSE}, true},
        {"a supply without a type", {{"odd", {{"online", "0"}}}, battery("Discharging")}, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, as supplies left from the one before would change the
        // answer.
        TempDir dir;
        const auto folder = dir / "power_supply";
        make(folder, c.supplies);
        EXPECT_EQ(on_mains(folder), c.mains) << c.what;
    }
    TempDir dir;
    EXPECT_TRUE(on_mains(dir / "missing")) << "a system without the folder keeps true";
}

// The supplies are read from disk when nobody has told the conditions, and the reading is kept for
// ten seconds of the given clock. The fake clock lets the test stand on both sides of that limit
// without waiting.
TEST(ConditionsPower, UntoldReadsTheSuppliesAtMostOnceInTenSeconds) {
    TempDir dir;
    const auto folder = dir / "power_supply";
    make(folder, {MAINS_OFF, battery("Discharging")});
    FakeClock clock;
    velkarond::conditions::Conditions c(clock, folder);
    EXPECT_EQ(c.now(), std::pair(false, false));
    EXPECT_FALSE(c.helps());
    EXPECT_EQ(c.reply().plugged_in, std::optional(false));

    // Plugged in: the reading of 9.999 s ago still holds, a new one comes at 10 s.
    make(folder, {MAINS_ON, battery("Charging")});
    // Asking at 9,999 ms must not renew the cached reading. If it did, the single millisecond
    // added next would not be enough to bring a new one.
    clock.advance(9999ms);
    EXPECT_EQ(c.now(), std::pair(false, false)) << "still the cached reading";
    clock.advance(1ms);
    EXPECT_EQ(c.now(), std::pair(true, false));
    EXPECT_TRUE(c.helps());

    // Told conditions win over the reading.
    make(folder, {MAINS_OFF, battery("Discharging")});
    c.tell(true, false);
    // Well beyond the ten seconds, so a cached reading can't explain the result: reading the
    // folder again would give false here, and the told value still gives true.
    clock.advance(20s);
    EXPECT_EQ(c.now(), std::pair(true, false));
}

}  // namespace conditions_power_test
