// The hub's small operations on a hub started in this process on loopback:
// pushes to a recording news service, the change counter, a stop asked
// before the run loop waits, the settings, the lock's refusals, the texts
// of a failed bind and of a closed session, the start's overrides, and the
// mounted-folder hooks of a build without a mount facility.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thread>

#include "blob/convergent.hpp"
#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/fetch/service.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/running.hpp"
#include "velkarond/net/serve_hub.hpp"
#include "velkarond/peers/mount.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;

// One notify call as it was recorded. Of the keys to leave out only their number is kept, so a
// test can tell an empty set from a filled one but not which keys were in it.
struct Told {
    Key32 label;
    std::vector<Bytes> entries;
    std::size_t left_out;
};

// Takes the place of the news service and keeps what it is told, in call order. The tests read
// `told` right after a push and without the mutex, so they count on notify having run by the time
// the push returns.
class RecordingNews final : public velkarond::daemon::News {
  public:
    void notify(Daemon&, const Key32& label, std::vector<Bytes> entries,
                const std::set<Key32>& leave_out) override {
        std::lock_guard g(mutex);
        told.push_back({label, std::move(entries), leave_out.size()});
    }
    std::mutex mutex;
    std::vector<Told> told;
};

// Gives each test its own folder, runtime and running hub, so the counters, settings and records
// one test saves are not there for the next.
class DaemonHub : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed start ends SetUp here. gtest then skips the test body but still calls TearDown,
        // with `hub` null.
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        // Put in place before the test body runs, so its pushes land in the recorder. The fixture
        // keeps its own shared pointer to read them back.
        hub->news = news;
    }
    void TearDown() override {
        stop_hub(hub, runtime);
    }

    // The order of these members matters: `paths` is built from `dir`, and destruction runs
    // backwards, so the hub pointer goes before the runtime and the folder goes last.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "hub-test"};
    std::shared_ptr<RecordingNews> news = std::make_shared<RecordingNews>();
    std::shared_ptr<Daemon> hub;
};

TEST_F(DaemonHub, PushesReachTheNewsServiceAsTheirRulesSay) {
    Key32 space;
    space.fill(7);
    // Neither call may reach the recorder: the first has no entries, and the second has one but
    // the hub's core holds no identity yet.
    hub->push(space, {});
    hub->push_identity({Bytes{1}});
    EXPECT_TRUE(news->told.empty()) << "an empty push, or a device without an identity";

    hub->push(space, {Bytes{1, 2}, Bytes{3}});
    ASSERT_EQ(news->told.size(), 1u);
    EXPECT_EQ(news->told[0].label, space);
    EXPECT_EQ(news->told[0].entries, (std::vector<Bytes>{{1, 2}, {3}}));
    EXPECT_EQ(news->told[0].left_out, 0u);

    // An identity is made by hand, with its log file in the test's folder, and set in the core.
    // That alone is what lets the next push_identity through.
    const auto device = velkaron_identity::log::DeviceKeys::generate();
    auto created = velkaron_identity::log::IdentityLog::create(device);
    ASSERT_TRUE(created);
    const auto id = created->log.id();
    auto file = velkarond::applog::AppendLog::open(dir / "identity.log");
    ASSERT_TRUE(file);
    hub->core()->identity.emplace(velkarond::core::Identity{std::move(created->log), {},
                                                             std::move(file->log), {}, {}});
    // An empty list is dropped by push but passed on by push_identity, so this adds a second
    // record, at index 1, with no entries.
    hub->push_identity({});
    ASSERT_EQ(news->told.size(), 2u);
    EXPECT_EQ(news->told[1].label, velkaron_sync::identity_log_label(id));
    EXPECT_TRUE(news->told[1].entries.empty()) << "the new heads alone";
}

TEST_F(DaemonHub, BumpWakesWatchersAndTheCounterOnlyGrows) {
    // Subscribed before the bumps. The condition is `n >= 2` and not a count of wakes, so the
    // outcome is the same whether the task first looks before, between or after the two bumps. A
    // wait that fails yields 0, which the check below refuses.
    auto watcher = hub->changes.subscribe();
    auto seen = runtime.handle().spawn([&watcher]() -> asio::awaitable<std::uint64_t> {
        auto v = co_await watcher.wait_for([](std::uint64_t n) { return n >= 2; });
        co_return v ? *v : 0;
    });
    hub->bump();
    hub->bump();
    auto got = runtime.handle().block_on(seen.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
    EXPECT_EQ(hub->changes.get(), 2u);
}

TEST_F(DaemonHub, AStopAskedBeforeTheRunLoopWaitsEndsItAtOnce) {
    // The stop has to be remembered, as nobody is waiting for it yet. The 30 seconds only turn a
    // missed stop into a failure in place of a hang: `ran` says whether the time sufficed, `*ran`
    // how the run itself ended.
    hub->stop();
    auto ran = runtime.handle().block_on(velkaron_platform::timer::timeout(30s, hub->run()));
    ASSERT_TRUE(ran) << "the run loop did not see the stop";
    EXPECT_TRUE(*ran);
    EXPECT_TRUE(hub->stopping.get());
    // The run loop leaves a readable link state file behind when it ends.
    EXPECT_TRUE(velkarond::daemon::parse_link_state(read_file(paths.link_state())));
}

// A save is a temporary file, its flush, a rename and the folder's flush:
// the same counters again are not written.
// A file written again through the private writer is a new inode.
ino_t inode_of(const fs::path& file) {
    // Gives 0 for a file that cannot be read by stat. Callers first check that their starting
    // value is not 0, or two missing files would pass as one unchanged file.
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
}

TEST_F(DaemonHub, CountersUnchangedSinceTheLastSaveAreNotWrittenAgain) {
    // Settles the file whatever the start left there, so the inode taken next is a fair base for
    // both comparisons.
    hub->save_counters();
    const auto inode = [&] { return inode_of(paths.link_state()); };
    const ino_t first = inode();
    ASSERT_NE(first, ino_t{0});
    hub->save_counters();
    EXPECT_EQ(inode(), first) << "link.json was replaced by the same text";

    // A start raises the last counter by its margin: that is a change, saved.
    hub->restore_counters();
    hub->save_counters();
    EXPECT_NE(inode(), first) << "the raised counter was not saved";
    // The file is compared with the endpoint's live counter, so the test does not depend on how
    // large the margin is.
    EXPECT_EQ(velkarond::daemon::parse_link_state(read_file(paths.link_state()))->last_counter,
              hub->endpoint.last_counter());
}

// What a guardian saw is read from its file once and kept: only this
// process writes it, so the same record is not written again, and a pass
// reads memory.
TEST_F(DaemonHub, WhatAGuardianSawIsKeptAndWrittenOnlyWhenItChanges) {
    namespace guardians = velkarond::guardians;
    const fs::path file = paths.data_dir / guardians::SEEN_FILE;
    EXPECT_EQ(guardians::load_seen(*hub), guardians::Seen{}) << "no file reads as an empty record";
    guardians::Seen seen;
    // A named entry is two 64-character strings joined by a colon, 129 characters in all;
    // `no_longer` below is keyed by one such string alone.
    seen.named.insert(std::string(64, 'a') + ":" + std::string(64, 'b'));
    guardians::save_seen(*hub, seen);
    const ino_t first = inode_of(file);
    ASSERT_NE(first, ino_t{0});
    guardians::save_seen(*hub, seen);
    EXPECT_EQ(inode_of(file), first) << "the same record was written again";
    // Changes the file behind the hub's back. As this text is no record, the load that follows can
    // only give `seen` from memory.
    write_file(file, "not what this process wrote");
    EXPECT_EQ(guardians::load_seen(*hub), seen) << "the record was read from the file again";
    seen.no_longer[std::string(64, 'a')] = 5;
    guardians::save_seen(*hub, seen);
    EXPECT_NE(inode_of(file), first) << "a changed record was not written";
    // Parses the file directly, past the kept copy, to show that the changed record really
    // replaced the foreign text on disk.
    EXPECT_EQ(guardians::read_seen(read_file(file)), seen);
}

// The flush sleeps while nothing waits for it; an object put after a long
// quiet is still made durable within the flush's period.
TEST_F(DaemonHub, AnObjectPutAfterALongQuietIsFlushedWithinThePeriod) {
    ASSERT_TRUE(hub->net && hub->net->objects);
    auto& store = *hub->net->objects;
    // Three periods with nothing put, so the flush has gone quiet before the object arrives and
    // the put has to wake it.
    std::this_thread::sleep_for(3 * velkarond::net::FLUSH_PERIOD);  // the quiet, not a wait for a condition
    const Bytes bytes{1, 2, 3, 4};
    auto put = store.put(velkaron_blob::object_id(bytes), bytes);
    ASSERT_TRUE(put && *put);
    // The five seconds on top of the period are slack for a slow machine; the wait ends as soon as
    // nothing is pending.
    EXPECT_TRUE(within(velkarond::net::FLUSH_PERIOD + 5s, [&] { return !store.has_pending(); }))
        << "the object was not flushed";
}

// The rate's sampler pauses once a whole window saw nothing fetched; bytes
// fetched after that show in the rate within a sample's second.
TEST_F(DaemonHub, TheFetchRateMovesAgainOnceBytesArriveAfterAQuietWindow) {
    (void)runtime.handle().spawn([h = hub] { return velkarond::fetch::sample_rate(h); });
    // Past a window of six one-second samples, all of them 0.
    std::this_thread::sleep_for(std::chrono::seconds(velkarond::fetch::RateWindow::WINDOW + 2));
    EXPECT_EQ(hub->progress.read().rate, 0u);
    // Only a rate above 0 is asked for, not a figure, since how many bytes a sample catches
    // depends on when it falls. The limit is one sample's second plus five of slack.
    hub->progress.update([](velkarond::fetch::Figures& f) { f.bytes_fetched += 6000; });
    EXPECT_TRUE(within(1s + 5s, [&] { return hub->progress.read().rate > 0; })) << "the rate stayed 0";
}

TEST_F(DaemonHub, SavedSettingsAreTheLiveOnes) {
    // Changes the live settings in memory; the file has the new name only after save_config, which
    // the load from disk then shows.
    hub->config()->name = "Desk";
    ASSERT_TRUE(hub->save_config());
    auto loaded = velkarond::config::Config::load(paths.config());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "Desk");
    // Zero is the one bound that holds however fast the test runs.
    EXPECT_GE(hub->uptime(), velkarond::daemon::Clock::duration::zero());
}

TEST(DaemonLock, RefusalsSayWhatIsWrong) {
    TempDir dir;
    // A plain file stands where a folder is needed, so making the data directory fails with "not a
    // directory" for any user, root included, which a permission refusal would not.
    write_file(dir / "file", "x");
    const auto under_a_file = velkarond::paths::Paths::inside(dir / "file" / "data");
    auto refused = Daemon::take(under_a_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Velkaron cannot lock its data directory " + under_a_file.data_dir.string() + " (" +
                  std::make_error_code(std::errc::not_a_directory).message() +
                  "), which is how it keeps two services off the same data. Some file systems do "
                  "not allow it, network ones among them: keep the data on a local disk "
                  "(`VELKARON_HOME`). Nothing was changed.");

    const auto paths = velkarond::paths::Paths::inside(dir / "data");
    EXPECT_EQ(velkarond::lock::held(paths), false);
    // `taken` has to stay alive for the checks below, as it holds the lock. Even this same process
    // is then refused a second one, and `busy` marks the refusal as a lock already held.
    auto taken = Daemon::take(paths);
    ASSERT_TRUE(taken);
    EXPECT_EQ(velkarond::lock::held(paths), true);
    auto now = velkarond::lock::take_now(paths);
    ASSERT_FALSE(now);
    EXPECT_TRUE(now.error().busy);
}

TEST(DaemonTexts, BindRefusalsAndClosedSessions) {
    const auto paths = velkarond::paths::Paths::inside("/tmp/somewhere");
    const auto at = *velkarond::parse_socket_addr("0.0.0.0:7171");
    EXPECT_EQ(velkarond::daemon::cannot_listen(paths, at, std::make_error_code(std::errc::permission_denied))
                  .message(),
              "cannot listen on 0.0.0.0:7171: " +
                  std::make_error_code(std::errc::permission_denied).message());
    // Only the part naming the port is checked here, where the permission case above pins the
    // whole text.
    EXPECT_NE(velkarond::daemon::cannot_listen(paths, at, std::make_error_code(std::errc::address_in_use))
                  .message()
                  .find("another program uses port 7171, perhaps"),
              std::string::npos);

    // The line shows the first four bytes of the key in hex: de, ad and two zero bytes give
    // dead0000.
    Key32 peer{};
    peer[0] = 0xde;
    peer[1] = 0xad;
    using Reason = velkaron_link::conn::CloseReason;
    EXPECT_EQ(velkarond::daemon::closed_line(peer, Reason::closed_by_peer("bye\n\"now\"\x1b[2J")),
              "session with dead0000 closed: closed by peer: \"bye\\n\\\"now\\\"\\u{1b}[2J\"");
    EXPECT_EQ(velkarond::daemon::closed_line(peer, Reason::of(Reason::Kind::Idle)),
              "session with dead0000 closed: idle");
}

TEST(DaemonTexts, SocketAddressesReadAsIpAndPort) {
    // Each text must come back unchanged after parsing. Port 0 and the highest port, 65535, are
    // both accepted, and IPv6 needs its brackets.
    for (const char* good : {"0.0.0.0:7171", "127.0.0.1:0", "[::1]:7171", "[::]:65535"}) {
        auto a = velkarond::parse_socket_addr(good);
        ASSERT_TRUE(a) << good;
        EXPECT_EQ(velkarond::socket_addr_text(*a), good);
    }
    // Refused are a missing address or port, a port one past the limit, an address of three parts,
    // IPv6 without brackets or port, a host name, a sign, a leading space and a leading zero.
    // Without brackets, ::1:80 could itself be read as an address.
    for (const char* bad : {"", "7171", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3:80",
                            "::1:80", "[::1]", "localhost:80", "1.2.3.4:+80", " 1.2.3.4:80",
                            "01.2.3.4:80"}) {
        EXPECT_FALSE(velkarond::parse_socket_addr(bad)) << bad;
    }
}

TEST(DaemonStart, OverridesCountAsChangesOnlyWhenTheyChangeAStoredValue) {
    auto base = loopback_config();
    // This run's flags as a program start finds them, before its overrides.
    base.this_run = {};
    // The overrides given at a start, and whether apply_overrides should report that stored
    // settings changed and so need saving.
    struct Case {
        velkarond::StartOverrides overrides;
        bool changed;
    };
    // Builds overrides from a function that sets only the fields a case is about; the rest stay
    // unset.
    const auto with = [](auto set) {
        velkarond::StartOverrides o;
        set(o);
        return o;
    };
    using O = velkarond::StartOverrides;
    // Giving a stored value again is no change, a different one is. The last case sets four
    // options that belong to one run and are not stored, so it reports none; it has to stay last,
    // as the end of the test picks it with back().
    const std::vector<Case> cases = {
        {{}, false},
        {with([&](O& o) { o.listen = base.listen; }), false},
        {with([](O& o) { o.listen = "127.0.0.1:1"; }), true},
        {with([&](O& o) { o.name = base.name; }), false},
        {with([&](O& o) { o.name = base.name + "x"; }), true},
        {with([](O& o) { o.mount = "/x"; }), true},
        {with([](O& o) {
             o.mdns_port = 5354;
             o.no_mount = o.no_discovery = o.tcp_only = true;
         }),
         false},
    };
    for (const auto& c : cases) {
        auto config = base;
        EXPECT_EQ(velkarond::apply_overrides(config, c.overrides), c.changed);
        // A listen address given at the start counts as fixed even when it equals the stored one,
        // so this flag follows the option being present and not the change reported above.
        EXPECT_EQ(config.this_run.listen_fixed, c.overrides.listen.has_value());
        EXPECT_EQ(config.this_run.no_mount, false) << "set only after the save";
    }
    auto config = base;
    velkarond::apply_overrides(config, cases.back().overrides);
    EXPECT_EQ(config.this_run.mdns_port, 5354);
    EXPECT_TRUE(config.this_run.no_discovery);
    EXPECT_TRUE(config.this_run.tcp_only);
    // The run's flags now differ from those of `base`, and same_stored still holds: it leaves them
    // out of the comparison.
    EXPECT_TRUE(config.same_stored(base));
}

TEST(DaemonStart, TheSettingsFileIsWrittenWhenItHasNoDaemonTable) {
    TempDir dir;
    const auto file = dir / "config.toml";
    EXPECT_TRUE(velkarond::needs_saving(file)) << "missing";
    // A valid file with some other table still counts as lacking the daemon's settings.
    write_file(file, "[update]\nauto_check = false\n");
    EXPECT_TRUE(velkarond::needs_saving(file));
    write_file(file, "[daemon]\nname = \"a\"\n");
    EXPECT_FALSE(velkarond::needs_saving(file));
    // A file that does not parse is not reported as needing a save, so it is not written over
    // before the load can report it.
    write_file(file, "[daemon\n");
    EXPECT_FALSE(velkarond::needs_saving(file)) << "left for the load to refuse";
}

TEST(DaemonStart, AStoreOfAnotherVersionIsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    const auto paths = velkarond::paths::Paths::inside(dir.path());
    write_file(paths.data_dir / "format", "1\n");
    const std::string refusal = velkarond::format::refusal(paths.data_dir, "an earlier version");
    velkaron_platform::runtime::Runtime runtime{2, "start-test"};

    // A changed name would by itself cause the settings to be saved. That no settings file exists
    // at the end therefore shows that the format was checked first.
    velkarond::StartOverrides overrides;
    overrides.name = "changed";
    auto ran = runtime.handle().block_on(velkarond::running(paths, overrides));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), refusal);
    EXPECT_EQ(velkarond::lock::held(paths), false) << "the lock goes with the failure";

    // An extra instance's start-up checks too, before it makes its keys.
    auto started = start_hub(runtime, paths);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), refusal);
    // Both starts used these same paths, so the two checks cover the full start and the extra
    // instance alike.
    EXPECT_FALSE(fs::exists(paths.config())) << "settings neither read nor saved";
    EXPECT_FALSE(fs::exists(paths.device_key()));
}

// Warnings of the hub's logger, gathered while a test runs.
class Warnings : public velkarond_test::LogCapture {
  public:
    Warnings() : LogCapture({"velkarond::daemon"}, spdlog::level::warn, 64) {}
};

// Goes through the mount setting in order: held back by the run's flag, asked for without a files
// space, refused with one, then forgotten. Each step builds on the state the one before left.
TEST_F(DaemonHub, MountingIsTriedOnlyWhenAskedAndRefusedOnce) {
    Warnings warnings;
    Key32 files;
    files.fill(9);
    bool has_files = false;
    // Reads `has_files` by reference, so flipping the flag below changes the hub's answer without
    // setting the hook again.
    hub->files_id = [&](const velkarond::core::Core&) -> std::optional<Key32> {
        if (has_files) return files;
        return std::nullopt;
    };
    const std::string reason = "this build cannot show your files as a folder";
    // Makes the facility look absent whatever the machine running the test offers.
    velkarond::daemon::facility_for_tests = [&]() -> std::expected<void, std::string> {
        return std::unexpected(reason);
    };
    // The hook is global to the process and refers to this test's locals. Clearing it in a
    // destructor also covers an ASSERT that returns early, so no later test calls into locals that
    // are gone.
    struct Reset {
        ~Reset() { velkarond::daemon::facility_for_tests = nullptr; }
    } reset;
    EXPECT_EQ(velkarond::daemon::fuse_usable().error(), reason);

    // A mount setting with this run's no-mount flag: no attempt.
    {
        // The inner block lets go of `c` before ensure_mounted is called.
        auto c = hub->config();
        c->mount = dir / "Velkaron";
        c->this_run.no_mount = true;
    }
    // With a files space and a folder both set, only the no-mount flag can hold the attempt back;
    // an unset `mount_unavailable` shows that none was made.
    has_files = true;
    velkarond::daemon::ensure_mounted(*hub);
    EXPECT_FALSE(hub->mount_unavailable);

    // The mount request without a files space succeeds once the setting is saved.
    has_files = false;
    // An explicit request overrides the run's no-mount flag and clears it. There is no files space
    // to show yet, so the missing facility does not matter and the call succeeds.
    ASSERT_TRUE(velkarond::daemon::mount_folder(*hub, dir / "Files"));
    EXPECT_FALSE(hub->config()->this_run.no_mount);
    EXPECT_EQ(velkarond::config::Config::load(paths.config())->mount, dir / "Files");
    velkarond::daemon::ensure_mounted(*hub);
    EXPECT_TRUE(warnings.lines().empty());

    // With a files space: passes warn once, the request fails with the reason.
    has_files = true;
    // The first pass warns and notes the reason in `mount_unavailable`; the next two find the same
    // refusal and add no line.
    for (int i = 0; i < 3; ++i) velkarond::daemon::ensure_mounted(*hub);
    EXPECT_EQ(hub->mount_unavailable, reason);
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_NE(warnings.lines()[0].find("FUSE is not available here (" + reason +
                                       "); syncing without a mount. `velkaron unmount` stops "
                                       "trying for good."),
              std::string::npos);
    // The setting is saved although the mount fails: the file names the new folder afterwards,
    // while the caller gets the reason.
    auto refused = velkarond::daemon::mount_folder(*hub, dir / "Other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot mount: FUSE is not available here (" + reason + ")");
    EXPECT_EQ(velkarond::config::Config::load(paths.config())->mount, dir / "Other");

    // Unmounting for good clears and saves the setting; later passes keep still.
    ASSERT_TRUE(velkarond::daemon::forget_mount(*hub));
    EXPECT_FALSE(velkarond::config::Config::load(paths.config())->mount);
    // With the setting gone this pass tries nothing, so the count of warnings stays at the one
    // from before.
    velkarond::daemon::ensure_mounted(*hub);
    EXPECT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(hub->mount_unavailable, reason) << "kept for the status reply";

    // A waiting flush resumes once the view's lock is free.
    hub->flush_mount();
}

}  // namespace
