// The hosting pass of a running hub on 127.0.0.1 says in its own device
// record whether the device is always on: as the network conditions allow,
// and again when they change.

#include <gtest/gtest.h>

#include "space/account.hpp"
#include "velkarond/tests/contact_people.hpp"

namespace hosting_always_on_test {

using contact_people::Person;
using own_devices::until;

// What the device's own record in its account says; none without one.
std::optional<bool> says_always_on(Person& p) {
    const auto me = p.hub()->keys->signing->public_key();
    auto core = p.hub()->core();
    const auto* holder = core->account();
    if (!holder || !holder->space) return std::nullopt;
    for (const auto& d : velkaron_space::account::devices(holder->space->state())) {
        if (d.key == me) return d.always_on;
    }
    return std::nullopt;
}

TEST(HostingAlwaysOn, ThePassSaysWhatTheConditionsAllow) {
    Person d{"Dana", "always-on-d"};
    d.start();
    if (::testing::Test::HasFatalFailure()) return;
    // Untold, the device counts as plugged in on a network that is not metered.
    EXPECT_TRUE(until([&] { return says_always_on(d) == true; }));
    d.hub()->sessions->conditions.tell(true, true);
    d.hub()->bump();
    EXPECT_TRUE(until([&] { return says_always_on(d) == false; })) << "metered: not always on";
    d.hub()->sessions->conditions.tell(true, false);
    d.hub()->bump();
    EXPECT_TRUE(until([&] { return says_always_on(d) == true; }));
}

}  // namespace hosting_always_on_test
