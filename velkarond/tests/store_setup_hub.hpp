#pragma once
// A running hub on a data directory that setup gave an identity, the
// account space and the files space with this device's placement.

#include <gtest/gtest.h>

#include <chrono>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

class StoreHub : public ::testing::Test {
  protected:
    using Key32 = std::array<std::uint8_t, 32>;

    static velkarond::config::Config hub_config() {
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        config.name = "Desk";
        return config;
    }

    void SetUp() override {
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        before_install(*prepared);
        ASSERT_TRUE(velkarond::setup::install(paths, std::move(*prepared), hub_config(), "Ada"));
        auto lock = velkarond::daemon::Daemon::take(paths);
        ASSERT_TRUE(lock) << lock.error().message();
        auto started = runtime.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths, hub_config(), std::move(*lock)));
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        me = hub->keys->device.signing.public_key();
        auto c = hub->core();
        account_id = *c->account_id();
        files_id = *c->files_id();
    }
    void TearDown() override {
        if (hub) hub->endpoint.close();
        hub.reset();
        runtime.shutdown(std::chrono::milliseconds(2000));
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
