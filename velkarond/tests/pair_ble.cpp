// Adding a device over Bluetooth LE: two hubs share one in-memory medium;
// the typing device finds the shown code's advertisement, pairs over the
// channel and opens the first session on it; with the pairing channel
// dropped on the new device, the typing device reaches it again.

#include <cstdlib>

#include "contact/ble_memory.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/tests/pair_hubs.hpp"

namespace {

namespace bt = velkarond::bluetooth;

class PairBle : public ::testing::Test {
  protected:
    void SetUp() override {
        adding.start("Laptop", true, [](auto& c) { c.bluetooth = "always"; });
        added.start("Phone", false, [](auto& c) { c.bluetooth = "always"; });
        ASSERT_FALSE(HasFatalFailure());
        ether = velkaron_contact::ble::MemoryEther::make(adding.runtime().handle());
        for (auto* d : {&adding, &added}) {
            bt::state(*d->hub()).use_radio(ether->radio());
            bt::start(d->hub());
        }
        ASSERT_TRUE(in_time([&] { return bt::state(*adding.hub()).is_on() && bt::state(*added.hub()).is_on(); }));
    }
    void TearDown() override { ::unsetenv("VELKARON_TEST_BLE_DROP_PAIRING_CHANNEL"); }

    void pair_and_join() {
        auto shown = added.block_on(pair::show(added.hub()));
        ASSERT_TRUE(shown) << shown.error().message();
        pair::TypeArgs args;
        args.code = shown->code;
        auto name = adding.block_on(pair::type_code(adding.hub(), std::move(args)));
        ASSERT_TRUE(name) << name.error().message();
        EXPECT_EQ(*name, "Phone");
        ASSERT_TRUE(in_time([&] { return added.state() == "joined"; }, 30s)) << added.state();
        const auto link = added.hub()->keys->link->public_key().x25519();
        EXPECT_TRUE(in_time([&] { return adding.hub()->sessions->is_online(link); }, 30s));
    }

    PairDevice adding{"ble-a"};
    PairDevice added{"ble-b"};
    std::shared_ptr<velkaron_contact::ble::MemoryEther> ether;
};

TEST_F(PairBle, OverTheChannel) { pair_and_join(); }

TEST_F(PairBle, ReachedAgainAfterTheChannelDropped) {
    ::setenv("VELKARON_TEST_BLE_DROP_PAIRING_CHANNEL", "1", 1);
    pair_and_join();
}

}  // namespace
