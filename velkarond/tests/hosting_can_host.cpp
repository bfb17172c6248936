// Which of carol's devices can host now, as her device C reads her account
// and identity: her own host with its endpoints and the mailbox, devices
// whose records say always on or host without it, and nothing for a device
// with neither, one without a link key, or a second record of a device.

#include <gtest/gtest.h>

#include "velkarond/host/hosting_records.hpp"
#include "velkarond/tests/hosting_people.hpp"

namespace {

namespace hosting_can_host {

using namespace hosting_people;
namespace account = velkaron_space::account;
namespace hs = velkarond::hosting;
using velkaron_identity::log::DeviceKeys;

TEST(HostingCanHost, OwnHostAlwaysOnAndHostFlaggedDevicesInTheAccountsOrder) {
    Device c{"can-host-c"};
    auto carol = make_person({&c});
    // D2 to D4 are her devices too; D5 is in her account only.
    std::vector<DeviceKeys> more;
    for (int i = 0; i < 4; ++i) more.push_back(DeviceKeys::generate());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(carol.created.log.add_key(carol.first.signing,
                                              more[i].request(carol.id(), velkaron_identity::log::Power::Device),
                                              &carol.created.identity_key));
    }
    c.write_identity(velkarond::core::log_bytes(carol.created.log));
    const auto key = [&](int i) { return more[i].signing.public_key(); };
    const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
    const auto acc = account_of(carol,
                                {account::create_device(key(1), "D3", false, true), account::create_device(c.device(), "C", false, false),
                                 account::create_device(key(2), "D4", false, false), account::create_device(key(3), "D5", true, true),
                                 account::create_device(key(0), "D2", true, false)},
                                [&](const velkaron_space::state::State& state) {
                                    return account::own_host_ops(state, c.device(), true, true, endpoints, false);
                                });
    hold(c, {}, {&acc});
    // C serves by hand: otherwise its outside pass, which its start runs,
    // sets the own host field back to what C names outside, nothing, and
    // what is read below would race that pass.
    ASSERT_TRUE(c.start("127.0.0.1:0", [](Daemon& hub) { hub.config()->host = true; }));

    const auto able = hs::can_host(*c.hub());
    std::vector<Key32> devices;
    for (const auto& a : able) devices.push_back(a.device);
    const auto records = velkaron_space::account::devices(c.hub()->core()->account()->space->state());
    std::vector<Key32> expected;
    for (const auto& d : records) {
        if (d.key == key(1) || d.key == c.device() || d.key == key(0)) expected.push_back(d.key);
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(devices, expected) << "in the account's order, each once";
    for (const auto& a : able) {
        if (a.device == c.device()) {
            EXPECT_TRUE(a.mailbox);
            EXPECT_EQ(a.endpoints, std::vector{*velkaron_space::grant::Endpoint::parse("127.0.0.1:9")});
            EXPECT_EQ(hs::services(a.mailbox), (std::vector<std::uint64_t>{3, 4, 5}));
        } else {
            EXPECT_FALSE(a.mailbox);
            EXPECT_TRUE(a.endpoints.empty());
            EXPECT_EQ(hs::services(a.mailbox), (std::vector<std::uint64_t>{4, 5}));
            const auto i = a.device == key(0) ? 0 : 1;
            EXPECT_EQ(a.link, more[i].hybrid.public_key());
        }
    }
}

}  // namespace hosting_can_host

}  // namespace
