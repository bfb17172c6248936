// The hub's writes on a hub started over a data directory that holds an
// identity and one space: the entries told to a recording news service and
// counted only after the core lock is released, a write whose later batch
// fails, guarded writes, refusals that tell nothing, and the core's refresh
// after the own identity changed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkarond::daemon::WriteIf;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

// What the news service was told, and what it found when it looked.
struct Heard {
    Key32 label;
    std::vector<Bytes> entries;
    std::vector<Key32> heads;    // the space's heads, read under the core lock
    std::uint64_t changes = 0;  // the change counter at that moment
};

// Looks into the core as the real news service does, to read the new heads:
// a hub that still held the core lock would hang here.
class ListeningNews final : public velkarond::daemon::News {
  public:
    void notify(Daemon& hub, const Key32& label, std::vector<Bytes> entries,
                const std::set<Key32>& leave_out) override {
        Heard h{label, std::move(entries), {}, hub.changes.get()};
        {
            auto c = hub.core();
            if (auto it = c->holders.find(label); it != c->holders.end() && it->second.space) {
                h.heads = it->second.space->heads();
            }
        }
        std::lock_guard g(mutex);
        left_out += leave_out.size();
        heard.push_back(std::move(h));
    }
    std::vector<Heard> take() {
        std::lock_guard g(mutex);
        return std::exchange(heard, {});
    }
    std::mutex mutex;
    std::vector<Heard> heard;
    std::size_t left_out = 0;
};

SpaceOp sized_note(std::size_t n) {
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                           velkaron_encoding::value::Record().with(1, Bytes(n, 7)));
}

std::vector<SpaceOp> notes(std::initializer_list<std::size_t> sizes) {
    std::vector<SpaceOp> out;
    for (std::size_t n : sizes) out.push_back(sized_note(n));
    return out;
}

// The data directory as the core writes it: the identity of the device's
// own keys and one space of it, made before the hub starts.
Key32 hold_one_space(const velkarond::paths::Paths& paths) {
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys || !velkarond::format::write(paths.data_dir)) std::abort();
    auto created = velkaron_identity::log::IdentityLog::create(keys->device);
    if (!created) std::abort();
    auto log = velkarond::applog::AppendLog::open(paths.identity_log());
    if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) std::abort();
    std::array recipients{created->identity_key.public_key()};
    auto made = velkaron_space::space::Space::create(NodeKind::uint(2), created->log,
                                                    keys->device.signing, recipients, 1);
    if (!made) std::abort();
    const auto folder = velkarond::core::Holder::dir(paths, made->space.id());
    auto entries = velkarond::applog::AppendLog::open(folder / "entries.log");
    if (!entries || !entries->log.append_many(std::vector<Bytes>{made->genesis.encode()})) std::abort();
    return made->space.id();
}

std::size_t records_in(const std::filesystem::path& file) {
    auto opened = velkarond::applog::AppendLog::open(file);
    return opened ? opened->records.size() : 0;
}

class DaemonWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        space = hold_one_space(paths);
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        hub->news = news;
        ASSERT_TRUE(hub->core()->identity);
        ASSERT_TRUE(hub->core()->holders.at(space).space);
    }
    void TearDown() override {
        stop_hub(hub, runtime);
    }
    std::vector<Key32> heads() { return hub->core()->holders.at(space).space->heads(); }
    std::size_t on_disk() {
        return records_in(velkarond::core::Holder::dir(paths, space) / "entries.log");
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "write-test"};
    std::shared_ptr<ListeningNews> news = std::make_shared<ListeningNews>();
    std::shared_ptr<Daemon> hub;
    Key32 space{};
};

// Each case through both writers: the plain one, and the guarded one with
// a condition that holds.
TEST_F(DaemonWrite, WhatIsWrittenIsToldThenCountedAndAFailureAfterItStillTellsIt) {
    struct Case {
        const char* name;
        std::function<std::vector<SpaceOp>()> ops;
        bool held = true;
        std::size_t written = 0;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"one op", [] { return notes({1}); }, true, 1, std::nullopt},
        {"ops of one batch", [] { return notes({1, 2, 3}); }, true, 1, std::nullopt},
        {"two batches", [] { return notes({60'000, 60'000}); }, true, 2, std::nullopt},
        {"no op", [] { return notes({}); }, true, 0, std::nullopt},
        {"a space not held", [] { return notes({1}); }, false, 0, "space not held"},
        {"a later batch that cannot be sealed", [] { return notes({1, 300'000}); }, true, 1,
         "sealed entry exceeds 256 KiB"},
        {"a first batch that cannot be sealed", [] { return notes({300'000, 1}); }, true, 0,
         "sealed entry exceeds 256 KiB"},
    };
    Key32 elsewhere = space;
    elsewhere[0] ^= 1;
    for (const bool guarded : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (guarded ? ", guarded" : ""));
            const Key32 to = c.held ? space : elsewhere;
            const auto before = hub->changes.get();
            const auto disk_before = on_disk();
            const auto heads_before = heads();

            std::optional<std::vector<Key32>> ids;
            std::optional<std::string> error;
            if (guarded) {
                auto r = hub->write_and_push_if(to, c.ops(), [](const velkarond::core::Core&) { return true; });
                if (r.outcome == WriteIf::Outcome::Written) {
                    EXPECT_FALSE(r.error);
                    ids = std::move(r.ids);
                } else {
                    ASSERT_EQ(r.outcome, WriteIf::Outcome::Failed);
                    ASSERT_TRUE(r.error);
                    EXPECT_TRUE(r.ids.empty());
                    error = r.error->message();
                }
            } else {
                auto r = hub->write_and_push(to, c.ops());
                if (r) {
                    ids = std::move(*r);
                } else {
                    error = r.error().message();
                }
            }
            EXPECT_EQ(error, c.error);
            if (ids) {
                EXPECT_EQ(ids->size(), c.written);
            }
            EXPECT_EQ(on_disk(), disk_before + c.written);

            // Entries written, even before a failure, are told once, in
            // order, after the core holds them and before the counter rises.
            const auto heard = news->take();
            if (c.written == 0) {
                EXPECT_TRUE(heard.empty());
                EXPECT_EQ(heads(), heads_before);
            } else {
                ASSERT_EQ(heard.size(), 1u);
                EXPECT_EQ(heard[0].label, space);
                EXPECT_EQ(heard[0].entries.size(), c.written);
                EXPECT_EQ(heard[0].changes, before);
                EXPECT_EQ(heard[0].heads, heads());
                EXPECT_NE(heads(), heads_before);
                if (ids) {
                    EXPECT_EQ(heard[0].heads, std::vector<Key32>{ids->back()});
                }
            }
            // Counted when something was written or nothing failed.
            const bool counted = c.written > 0 || !c.error;
            EXPECT_EQ(hub->changes.get(), before + (counted ? 1 : 0));
        }
    }
    EXPECT_EQ(news->left_out, 0u);
}

TEST_F(DaemonWrite, AGuardedWriteWhoseConditionNoLongerHoldsDoesNothing) {
    const auto before = hub->changes.get();
    const auto disk_before = on_disk();
    bool asked_under_lock = false;
    const auto skipped = hub->write_and_push_if(space, notes({1}), [&](const velkarond::core::Core& c) {
        // The condition sees the core the write would change.
        asked_under_lock = c.holders.contains(space);
        return false;
    });
    EXPECT_TRUE(asked_under_lock);
    EXPECT_EQ(skipped.outcome, WriteIf::Outcome::NotWritten);
    EXPECT_FALSE(skipped.error);
    EXPECT_TRUE(skipped.ids.empty());
    EXPECT_TRUE(news->take().empty());
    EXPECT_EQ(hub->changes.get(), before);
    EXPECT_EQ(on_disk(), disk_before);
}

TEST_F(DaemonWrite, WithoutAnIdentityNothingIsWrittenOrTold) {
    auto kept = std::exchange(hub->core()->identity, std::nullopt);
    const auto before = hub->changes.get();
    auto refused = hub->write_and_push(space, notes({1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "this device has no identity yet");
    EXPECT_EQ(hub->changes.get(), before);
    // Without an identity there is nothing to refresh or tell (the peers
    // are checked again, which may raise the change counter).
    hub->identity_changed();
    EXPECT_TRUE(news->take().empty());
    hub->core()->identity = std::move(kept);
}

TEST_F(DaemonWrite, AfterTheIdentityChangedTheCoreReadsItsKeysAgain) {
    // Keys the core lost sight of, as before the log that opens them came.
    {
        auto c = hub->core();
        c->identity->key_pairs.clear();
    }
    const auto version = hub->core()->state_version();
    hub->identity_changed();
    {
        auto c = hub->core();
        EXPECT_FALSE(c->identity->key_pairs.empty());
        EXPECT_NE(c->state_version(), version) << "every space judged again";
    }
    // The hub's core lock is free again, and writing works with the keys.
    auto ids = hub->write_and_push(space, notes({1}));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(news->take().size(), 1u);
}

}  // namespace
