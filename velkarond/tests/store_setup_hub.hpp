#pragma once
// A running hub on a data directory that setup gave an identity, the
// account space and the files space with this device's placement.

#include <gtest/gtest.h>

#include <chrono>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

class StoreHub : public ::testing::Test {
  protected:
    using Key32 = std::array<std::uint8_t, 32>;

    static velkarond::config::Config hub_config() {
        auto config = loopback_config();
        config.name = "Desk";
        return config;
    }

    void SetUp() override {
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        before_install(*prepared);
        ASSERT_TRUE(velkarond::setup::install(paths, std::move(*prepared), hub_config(), "Ada"));
        auto started = start_hub(runtime, paths, hub_config());
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        me = hub->keys->device.signing.public_key();
        auto c = hub->core();
        account_id = *c->account_id();
        files_id = *c->files_id();
    }
    void TearDown() override {
        stop_hub(hub, runtime);
    }

    // A chance to add to the new identity before it is written.
    virtual void before_install(velkarond::setup::Prepared&) {}

    std::size_t entries_of(const Key32& space) { return hub->core()->holders.at(space).space->graph().size(); }
    std::size_t account_entries() { return entries_of(account_id); }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "store-hub-test"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    Key32 me{};
    Key32 account_id{};
    Key32 files_id{};
};

}  // namespace
