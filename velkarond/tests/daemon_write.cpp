// The hub's writes: entries told to a recording news service and counted
// after the core lock is released, a guarded write that no longer holds, a
// refusal that tells nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "space/space.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/log_records.hpp"
#include <fstream>

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkarond::daemon::WriteIf;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

struct Heard {
    Key32 label;
    std::size_t entries;
};

// Records what it is told.
class ListeningNews final : public velkarond::daemon::News {
  public:
    void notify(Daemon&, const Key32& label, std::vector<Bytes> entries, const std::set<Key32>&) override {
        std::lock_guard g(mutex);
        heard.push_back({label, entries.size()});
    }
    std::mutex mutex;
    std::vector<Heard> heard;
};

SpaceOp note(std::size_t n) {
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                           velkaron_encoding::value::Record().with(1, Bytes(n, 7)));
}

velkarond::config::Config loopback_config() {
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    return config;
}

void put(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A hub whose core holds an identity made with the hub's own device keys
// and one space of it.
class DaemonWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        auto lock = Daemon::take(paths);
        ASSERT_TRUE(lock) << lock.error().message();
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, loopback_config(), std::move(*lock)));
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        hub->news = news;

        auto created = velkaron_identity::log::IdentityLog::create(hub->keys->device);
        ASSERT_TRUE(created);
        auto c = hub->core();
        put(c->paths.identity_log(), framed(velkarond::core::log_bytes(created->log)));
        auto opened = velkarond::applog::AppendLog::open(c->paths.identity_log());
        ASSERT_TRUE(opened);
        auto built = velkarond::core::Core::build_identity(std::move(*opened), hub->keys->device);
        ASSERT_TRUE(built) << built.error().message();
        c->identity.emplace(std::move(*built));
        c->states = {c->identity->log.state()};

        std::array recipients{created->identity_key.public_key()};
        auto made = velkaron_space::space::Space::create(NodeKind::uint(2), c->identity->log,
                                                        hub->keys->device.signing, recipients, 1);
        ASSERT_TRUE(made);
        space = made->space.id();
        const auto dir = velkarond::core::Holder::dir(c->paths, space);
        put(dir / "entries.log", framed(std::vector<Bytes>{made->genesis.encode()}));
        ASSERT_TRUE(c->open_space(space));
    }
    void TearDown() override {
        if (hub) hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "write-test"};
    std::shared_ptr<ListeningNews> news = std::make_shared<ListeningNews>();
    std::shared_ptr<Daemon> hub;
    Key32 space{};
};

TEST_F(DaemonWrite, WrittenEntriesAreToldThenCountedAndGuardedOnesOnlyWhileTheyHold) {
    const auto before = hub->changes.get();
    auto ids = hub->write_and_push(space, {note(1)});
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ(hub->core()->holders.at(space).space->heads(), *ids);
    ASSERT_EQ(news->heard.size(), 1u);
    EXPECT_EQ(news->heard[0].label, space);
    EXPECT_EQ(news->heard[0].entries, 1u);
    EXPECT_EQ(hub->changes.get(), before + 1);

    Key32 other = space;
    other[0] ^= 1;
    auto refused = hub->write_and_push(other, {note(1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "space not held");
    EXPECT_EQ(news->heard.size(), 1u);
    EXPECT_EQ(hub->changes.get(), before + 1);
    news->heard.clear();

    // A guarded write is done only while its condition holds.
    const auto skipped = hub->write_and_push_if(space, {note(1)}, [](const velkarond::core::Core&) { return false; });
    EXPECT_EQ(skipped.outcome, WriteIf::Outcome::NotWritten);
    EXPECT_TRUE(news->heard.empty());
    EXPECT_EQ(hub->changes.get(), before + 1);

    const auto written = hub->write_and_push_if(space, {note(1)}, [&](const velkarond::core::Core& c) {
        return c.holders.contains(space);
    });
    EXPECT_EQ(written.outcome, WriteIf::Outcome::Written);
    EXPECT_EQ(written.ids.size(), 1u);
    EXPECT_EQ(news->heard.size(), 1u);
    EXPECT_EQ(hub->changes.get(), before + 2);
}

}  // namespace
