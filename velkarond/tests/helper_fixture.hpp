#pragma once
// A main hub started in this process on loopback (its run loop not
// running), for the tests of the extra instances it starts and stops.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::helper::Helper;
using HelperKey = std::array<std::uint8_t, 32>;

class MainHub : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
    }
    void TearDown() override {
        if (hub) {
            on_main(velkarond::helper::stop_all(hub));
            hub->endpoint.close();
        }
        hub.reset();
        runtime.shutdown(2000ms);
    }

    // Runs `a` on the main runtime and waits for it.
    template <class T>
    T on_main(asio::awaitable<T> a) {
        return runtime.handle().block_on(std::move(a));
    }

    // A new persona of the main hub, made on disk.
    HelperKey made_persona() {
        auto made = velkarond::helper::make_persona(*hub);
        EXPECT_TRUE(made) << made.error().message();
        return made ? made->id : HelperKey{};
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "main-test"};
    std::shared_ptr<Daemon> hub;
};

}  // namespace
