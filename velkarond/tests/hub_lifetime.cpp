// When a hub goes: a running hub whose core keeps its files in the
// in-memory model writes, stops, and is released by its owner while the
// runtime still runs. A task that kept the hub past its run would release
// it only when the runtime stops, after the model it reads through is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "space/space.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

// The model is declared after the runtime, so it goes first: whatever the
// runtime still holds at its end must not reach into the model.
class HubLifetime : public ::testing::Test {
  protected:
    // A hub on the real folder, its core then loaded from the model with an
    // identity of the hub's device keys and one space.
    std::shared_ptr<Daemon> start(Key32& space) {
        auto started = start_hub(runtime, paths);
        if (!started) return nullptr;
        auto hub = *started;

        const auto mem = velkarond::paths::Paths::inside("/data");
        ops.mkdirs(mem.data_dir);
        ops.put(mem.data_dir / "format", {'2', '\n'});
        auto created = velkaron_identity::log::IdentityLog::create(hub->keys->device);
        ops.put(mem.identity_log(), framed(velkarond::core::log_bytes(created->log)));
        std::array recipients{created->identity_key.public_key()};
        auto made = velkaron_space::space::Space::create(NodeKind::uint(2), created->log,
                                                        hub->keys->device.signing, recipients, 1);
        space = made->space.id();
        const auto folder = velkarond::core::Holder::dir(mem, space);
        ops.mkdirs(folder);
        ops.put(folder / "entries.log", framed(std::vector<Bytes>{made->genesis.encode()}));
        auto loaded = velkarond::core::Core::load(mem, hub->keys, ops);
        if (!loaded) return nullptr;
        *hub->core() = std::move(*loaded);
        return hub;
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "lifetime-test"};
    MemFs ops;
};

TEST_F(HubLifetime, OnceTheRunIsOverTheOwnerReleasesTheHub) {
    Key32 space{};
    std::shared_ptr<Daemon> hub = start(space);
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->core()->holders.contains(space));

    auto running = runtime.handle().spawn([hub]() { return hub->run(); });
    for (int i = 0; i < 8; ++i) {
        auto ids = hub->write_and_push(
            space, {SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                                    velkaron_encoding::value::Record().with(1, Bytes(16, 7)))});
        ASSERT_TRUE(ids) << ids.error().message();
    }
    hub->stop();
    auto ran = runtime.handle().block_on(running.join());
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran);

    // The run's tasks let go of the hub shortly after it stopped. The last
    // reference is then this one, so the hub's files close on this thread
    // and not on a runtime thread still closing them as the test checks.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hub.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(hub.use_count(), 1) << "a task of the stopped hub still holds it";
    std::weak_ptr<Daemon> seen = hub;
    hub.reset();
    while (!seen.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen.expired()) << "a task of the stopped hub took it again";
    EXPECT_EQ(ops.open_files(), 0u) << "the core's files closed with the hub";
}

}  // namespace
