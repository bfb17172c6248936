// The clean-up passes on a hub with its files space: an old version freed
// once no retention keeps it (and only reported by a dry run), forced
// passes, objects nothing names, a write that holds its new objects through
// a pass, keep-old's settings, and an emptying phase whose device never
// answers.

#include <atomic>
#include <thread>

#include "platform/timer.hpp"
#include "velkarond/control/files_requests.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/tests/test_blobs.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/tests/files_view.hpp"

namespace {

namespace cleanup_hub_tests {

using namespace files_view;
namespace cleanup = velkarond::cleanup;
namespace table = velkaron_interface::table;
using namespace std::chrono_literals;

using test_blobs::noise;

// A keeping device's session that is never asked anything itself.
class Silent final : public velkarond::daemon::PeerSession {
  public:
    Key32 peer_key() const override { return Key32{}; }
    std::optional<Key32> link_fingerprint() const override { return std::nullopt; }
    bool incoming() const override { return false; }
    velkarond::daemon::Admission admission() const override { return {}; }
    velkarond::daemon::CarrierKind carrier() const override { return {}; }
    bool is_relayed() const override { return false; }
    std::optional<velkarond::daemon::SocketAddr> remote_addr() const override { return std::nullopt; }
    std::optional<velkarond::daemon::PeerIdentity> peer_identity() const override { return std::nullopt; }
    // The session stays open for the whole test, since close, abandon and check do nothing. A
    // keeper made from it can therefore only fail to answer; it is never ruled out for having
    // closed.
    bool is_closed() const override { return false; }
    std::optional<velkarond::daemon::CloseReason> close_reason() const override { return std::nullopt; }
    void close(std::string) override {}
    void abandon() override {}
    void check() override {}
};

// Adds to the files fixture what the clean-up tests count with. Objects are gathered in id sets,
// so that one version's set can be subtracted from another's and counted again after a pass. The
// tests set `hub->config()` and `hub->cleaner` directly, without a restart, and each pass they run
// goes by the values set just before it.
class CleanupHub : public FilesHub {
  protected:
    void SetUp() override {
        FilesHub::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the next line could use a hub that was not set up.
        if (HasFatalFailure()) return;
        // Objects younger than `min_age` are spared, and it is an hour unless the environment sets
        // it. The tests write their objects moments before a pass, so with the usual age there
        // would be nothing to free.
        hub->cleaner->min_age = 0ms;
    }
    // `value` picks one of the values the path has now, so a version's reference has to be taken
    // before the path is written again. The content must be a blob, since both conversions are
    // dereferenced without a test.
    velkaron_blob::reference::BlobRef blob_of(const std::string& path, std::size_t value = 0) {
        const auto v = values(path);
        EXPECT_GT(v.size(), value);
        return *velkaron_blob::reference::from_space(*v.at(value).content->as_blob());
    }
    // Tests that expect objects to go collect their ids here before the pass and count them
    // afterwards with `held`.
    cleanup::IdSet objects(const velkaron_blob::reference::BlobRef& ref) {
        cleanup::IdSet out;
        EXPECT_TRUE(cleanup::held_objects(*hub->net->objects, ref, out));
        return out;
    }
    // An error from the store counts as not held, so a count equal to the set's size also shows
    // that every lookup worked.
    std::size_t held(const cleanup::IdSet& ids) {
        std::size_t n = 0;
        for (const auto& id : ids) n += hub->net->objects->has(id).value_or(false) ? 1 : 0;
        return n;
    }
    // The objects of version 1 that version 2 does not use.
    std::pair<cleanup::IdSet, velkaron_blob::reference::BlobRef> rewritten(const std::string& path) {
        // The two writes differ only in the seed of their noise. `first` is taken between them
        // because `blob_of` sees the current content alone.
        write(path, noise(700'000, 1));
        const auto first = blob_of(path);
        write(path, noise(700'000, 2));
        auto old = objects(first);
        // Objects that version 2 uses too have to survive any pass, so they are taken out. What
        // remains is exactly what freeing version 1 may delete. It must not be empty, or a later
        // check that none of it is held would pass without showing anything.
        for (const auto& id : objects(blob_of(path))) old.erase(id);
        EXPECT_FALSE(old.empty());
        return {old, first};
    }
    // A failed pass is recorded as a test failure and gives empty figures, so callers can read the
    // result without testing it first.
    cleanup::Freed pass(cleanup::Mode mode, bool dry_run) {
        auto freed = cleanup::pass(*hub, mode, dry_run);
        EXPECT_TRUE(freed) << freed.error().message();
        return freed ? *freed : cleanup::Freed{};
    }
};

TEST_F(CleanupHub, OldVersionAfterItsRetention) {
    // With zero days a version's time is over in the same millisecond it starts, so a single pass
    // can both note version 1 as old and free it.
    hub->config()->keep_old = "0";
    const auto [old, first] = rewritten("a.bin");
    EXPECT_FALSE(hub->cleaner->seen());

    const auto dry = pass(cleanup::Mode::regular(), true);
    // The count is exact: every object that only version 1 uses, and none of those shared with
    // version 2.
    EXPECT_EQ(dry.objects, old.size());
    EXPECT_GT(dry.bytes, 0u);
    EXPECT_EQ(held(old), old.size());
    // A dry run sets only the only-here figures.
    ASSERT_TRUE(hub->cleaner->seen());
    EXPECT_EQ(hub->cleaner->seen()->at, 0u);

    const auto freed = pass(cleanup::Mode::regular(), false);
    // The real pass has to free just what the dry run announced, as nothing was written between
    // the two.
    EXPECT_EQ(freed.objects, dry.objects);
    EXPECT_EQ(freed.bytes, dry.bytes);
    // `left` is zero because no old version is retained here; under a retention of 30 days the
    // next test finds it above zero.
    EXPECT_EQ(freed.left, 0u);
    EXPECT_EQ(held(old), 0u);
    EXPECT_GT(hub->cleaner->seen()->at, 0u);
    // The ledger notes a freed version by the id of its blob reference, not by its objects. The
    // line below loads the file again to show that the pass also saved this, so that it outlasts
    // the running hub.
    EXPECT_TRUE(hub->cleaner->ledger.freed.contains(first.id));
    EXPECT_EQ(cleanup::Cleaner::load(hub->paths.old_versions())->ledger, hub->cleaner->ledger);

    auto listed = file_history::history(*hub, "a.bin");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->versions.size(), 2u);
    // Freeing takes the objects, not the history entry: both versions are still listed, oldest
    // first, and `here` tells which one can still be read on this device.
    EXPECT_EQ(listed->versions[0].here, false);
    EXPECT_EQ(listed->versions[1].here, true);
    // Nothing more to free.
    EXPECT_EQ(pass(cleanup::Mode::regular(), false).objects, 0u);
}

TEST_F(CleanupHub, RetentionAndForcedPasses) {
    hub->config()->keep_old = "forever";
    const auto [old, first] = rewritten("a.bin");
    EXPECT_EQ(pass(cleanup::Mode::regular(), false).objects, 0u);
    // The version's time starts with a pass that sees it as old, so 30 days have barely begun. The
    // pass frees nothing, counts the version's bytes in `left` and keeps its entry in `since`.
    hub->config()->keep_old = "30 days";
    const auto kept = pass(cleanup::Mode::regular(), false);
    EXPECT_EQ(kept.objects, 0u);
    EXPECT_GT(kept.left, 0u);
    EXPECT_EQ(hub->cleaner->ledger.since.count(first.id), 1u);

    // Another space's history is not this one's.
    Key32 other{};
    other.fill(0xee);
    EXPECT_EQ(pass(cleanup::Mode::space_history(other), false).objects, 0u);
    EXPECT_EQ(held(old), old.size());
    // A forced pass for this space disregards the 30 days and frees the whole of version 1, though
    // it became old only moments ago.
    const auto emptied = pass(cleanup::Mode::space_history(files_id), false);
    EXPECT_EQ(emptied.objects, old.size());
    EXPECT_EQ(held(old), 0u);
    // What is current never goes.
    EXPECT_EQ(held(objects(blob_of("a.bin"))), objects(blob_of("a.bin")).size());
}

TEST_F(CleanupHub, AllHistoryAndRestore) {
    hub->config()->keep_old = "forever";
    const auto [old, first] = rewritten("a.bin");
    // Restored: current again, so kept by every pass.
    auto restored = run(file_history::restore(hub, std::string("a.bin"), 1));
    ASSERT_TRUE(restored) << restored.error().message();
    // After the restore the roles are swapped: version 2 is now the old one, and its objects are
    // what this pass frees, even with `forever` set.
    EXPECT_EQ(pass(cleanup::Mode::all_history(), false).objects > 0, true);
    EXPECT_EQ(held(objects(first)), objects(first).size());
    // A current version has no entry in `since`. Were it replaced again, its retention would be
    // counted from then and not from its first replacement.
    EXPECT_FALSE(hub->cleaner->ledger.since.contains(first.id));
}

TEST_F(CleanupHub, Unnamed) {
    write("named.bin", noise(300'000, 3));
    const auto named = objects(blob_of("named.bin"));
    // Stored under the space's secret, named by no entry.
    const auto stray = encoded(files_id, noise(300'000, 4), true);
    const auto stray_objects = objects(*velkaron_blob::reference::from_space(*stray.as_blob()));

    // With `false` the stray's objects are only counted, and `deleted` says so; they must all
    // still be there for the calls below.
    auto found = cleanup::unnamed(*hub, false);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->unsure.empty());
    EXPECT_EQ(found->objects, stray_objects.size());
    EXPECT_FALSE(found->deleted);
    EXPECT_EQ(held(stray_objects), stray_objects.size());

    // The stray is seconds old, so a minimum age of an hour spares it. `deleted` is still true: it
    // tells that the call was one that deletes, not that something went.
    hub->cleaner->min_age = 3600s;
    auto young = cleanup::unnamed(*hub, true);
    ASSERT_TRUE(young);
    EXPECT_EQ(young->objects, 0u);
    EXPECT_TRUE(young->deleted);
    hub->cleaner->min_age = 0ms;

    auto deleted = cleanup::unnamed(*hub, true);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->deleted);
    EXPECT_EQ(deleted->objects, stray_objects.size());
    EXPECT_EQ(held(stray_objects), 0u);
    // The file with an entry is the control: the call that removed the stray must leave each of
    // its objects.
    EXPECT_EQ(held(named), named.size());
}

// A write whose objects are stored but not yet named keeps them through a
// pass that deletes what nothing names.
TEST_F(CleanupHub, WriteHeldThroughUnnamedPass) {
    std::thread pass;
    // Written by the pass's thread and read only after the join, so it needs no lock. `ended` is
    // atomic because the writer polls it while the pass runs.
    std::optional<std::expected<cleanup::Unnamed, velkarond::Error>> result;
    std::atomic<bool> ended{false};
    // The hook runs inside `write`, after the objects are stored and before an entry names them.
    // The write cannot go on until the hook returns, so the pass is sure to meet it at that point.
    onefolder::written_unnamed = [&] {
        pass = std::thread([&] {
            result = cleanup::unnamed(*hub, true);
            ended = true;
        });
        // Until the pass waits for this write, or (were the write not
        // holding its objects) has ended.
        EXPECT_TRUE(until([&] { return ended || cleanup::NAMING.passes_waiting() > 0; }));
    };
    write("slow.bin", noise(400'000, 5));
    // The hook outlives this test unless it is reset, and it refers to locals of this function; a
    // later write would call it after they are gone. The pass is joined only now, since it can't
    // finish before the write has let go of its hold.
    onefolder::written_unnamed = nullptr;
    pass.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message() : "no result");
    EXPECT_TRUE((*result)->deleted);
    const auto kept = objects(blob_of("slow.bin"));
    EXPECT_EQ(held(kept), kept.size());
    // Counting the objects shows that they exist; reading through `NoFetch` shows that they also
    // give back the whole content from the local store.
    onefolder::Reading reading(*hub->net->objects, std::make_unique<velkaron_blob::reader::NoFetch>(), blob_of("slow.bin"));
    EXPECT_EQ(read_all(reading), noise(400'000, 5));
}

TEST_F(CleanupHub, KeepOldSettings) {
    using Handler = velkarond::control::typed::Handler<table::KeepOldArgs>;
    const auto before = read_file(paths.config());
    table::KeepOldArgs bad;
    bad.keep = "dayd";
    auto refused = run(Handler::answer(bad, hub));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "\"dayd\" is not a number of days (like 30) or `forever`");
    // A refused setting must change neither the file nor the config in memory, which still has the
    // default of 30 days.
    EXPECT_EQ(read_file(paths.config()), before);
    EXPECT_EQ(hub->config()->keep_old, "30 days");

    table::KeepOldArgs missing;
    auto no_keep = run(Handler::answer(missing, hub));
    ASSERT_FALSE(no_keep);
    EXPECT_EQ(no_keep.error().message, "missing argument keep");

    table::KeepOldArgs one;
    // Blanks around the number are dropped and the setting is kept in its normal form, with the
    // singular for one day.
    one.keep = " 1 ";
    ASSERT_TRUE(run(Handler::answer(one, hub)));
    EXPECT_EQ(hub->config()->keep_old, "1 day");

    table::KeepOldArgs spaced;
    spaced.keep = "FOREVER";
    // The space is named by the first 12 digits of its id, but the setting has to be stored under
    // the full id, as the lookup below shows. The general setting stays at one day.
    spaced.space = velkaron_interface::typed::Reference::text(velkaron_encoding::text::hex(files_id).substr(0, 12));
    ASSERT_TRUE(run(Handler::answer(spaced, hub)));
    EXPECT_EQ(hub->config()->keep_old, "1 day");
    EXPECT_EQ(hub->config()->keep_old_spaces.at(velkaron_encoding::text::hex(files_id)), "forever");
    EXPECT_NE(read_file(paths.config()).find("forever"), std::string::npos);
}

TEST_F(CleanupHub, SpaceUsage) {
    // No pass runs in this test, so version 1 still takes up space as history although its
    // retention is over.
    hub->config()->keep_old = "0";
    const auto [old, first] = rewritten("a.bin");
    auto report = cleanup::usage_of(*hub);
    ASSERT_TRUE(report) << report.error().message();
    // The loop skips other spaces, so a report without this one would pass unnoticed if it were
    // not for this flag.
    bool seen = false;
    for (const auto& item : report->spaces) {
        if (item.space != files_id) continue;
        seen = true;
        EXPECT_GT(item.live_bytes, 0u);
        EXPECT_GT(item.history_bytes, 0u);
        EXPECT_GT(item.log_bytes, 0u);
        EXPECT_EQ(item.retention, "full");
        EXPECT_TRUE(item.full);
    }
    EXPECT_TRUE(seen);
    // The report is sorted by total size, largest first. Neighbours are compared, and equal totals
    // may come in either order.
    for (std::size_t i = 1; i < report->spaces.size(); ++i) {
        const auto& a = report->spaces[i - 1];
        const auto& b = report->spaces[i];
        EXPECT_GE(a.live_bytes + a.history_bytes + a.log_bytes, b.live_bytes + b.history_bytes + b.log_bytes);
    }
    hub->config()->retention = "on-demand";
    const auto on_demand = cleanup::usage_of(*hub);
    ASSERT_TRUE(on_demand);
    for (const auto& item : on_demand->spaces) {
        EXPECT_EQ(item.retention, "on-demand");
        EXPECT_FALSE(item.full);
    }
}

// A keeping device that never answers costs one patience per request, then
// counts as not holding the objects; nothing is freed or left held back.
TEST_F(CleanupHub, EmptyingDeviceThatNeverAnswers) {
    write("big.bin", noise(700'000, 6));
    const auto ref = blob_of("big.bin");
    const auto ids = objects(ref);
    cleanup::Plan plan;
    // Each object is entered with a size of 1, so the bytes reported further down equal the number
    // of objects.
    for (const auto& id : ids) plan.empty.push_back({id, 1});
    plan.excess = 1;
    hub->sync->timing.divide = 1200;  // a patience of 100 ms
    std::atomic<int> asked{0};
    // Takes the place of the question to the device. It sleeps far longer than the patience, so
    // each request ends by running out of time and the empty reply is never used.
    hub->cleaner->ask = [&](velkarond::daemon::SessionRef, std::vector<velkaron_sync::blob::Id>)
        -> asio::awaitable<std::expected<velkaron_sync::blob::BlobReply, velkarond::Error>> {
        ++asked;
        co_await velkaron_platform::timer::sleep(std::chrono::hours(1));
        co_return velkaron_sync::blob::BlobReply{};
    };
    const std::vector<velkarond::daemon::SessionRef> keepers{std::make_shared<Silent>()};
    const std::vector<velkaron_blob::reference::BlobRef> files{ref};
    const auto emptied = cleanup::empty_phase(*hub, plan, files, false, keepers);
    EXPECT_EQ(emptied.objects, 0u);
    // Ids are asked about 16 at a time, rounded up: 16 ids take one request, 17 take two. A
    // request that ran out of time does not stop the next one.
    EXPECT_EQ(asked.load(), static_cast<int>((ids.size() + 15) / 16));
    EXPECT_EQ(held(ids), ids.size());
    for (const auto& id : ids) EXPECT_FALSE(hub->net->held_back->holds(id));
    const auto seen = hub->cleaner->seen();
    ASSERT_TRUE(seen);
    // The silent device counts as lacking the objects, so the one file is reported as only here.
    // `unchecked` stays false because a device was asked, even though it gave no answer.
    EXPECT_EQ(seen->only_here_files, 1u);
    EXPECT_EQ(seen->only_here_bytes, ids.size());
    EXPECT_FALSE(seen->unchecked);

    // No keeping device: nothing is asked, and the pass says so.
    asked = 0;
    EXPECT_EQ(cleanup::empty_phase(*hub, plan, files, false, {}).objects, 0u);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(hub->cleaner->seen()->unchecked);
    // Zero here does not mean that the file is held elsewhere: with nobody to ask nothing is
    // known, which is why `unchecked` has to be read along with it.
    EXPECT_EQ(hub->cleaner->seen()->only_here_files, 0u);
}

}  // namespace cleanup_hub_tests

}  // namespace
