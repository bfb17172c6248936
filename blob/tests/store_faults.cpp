// FsStore with each of its calls failing in turn, of every kind it makes,
// with each error the disk gives: a few puts and syncs, and puts past the
// batch threshold so that batches run on the flush threads. Each run must
// end, report the failure to the call that met it or to every later sync
// until one makes everything durable, and leave a folder a new store opens
// and serves exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "blob/store.hpp"
#include "platform/tests/crash/crash_states.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {
namespace faults {

namespace fs = std::filesystem;
namespace crash = velkaron_platform::crash;
using store::FlushMode;
using store::FsStore;

// Steps of a run: a count puts that many new objects, 0 syncs.
struct Scenario {
    const char* name;
    std::vector<std::size_t> steps;
};

const Scenario FEW{"a few puts and a sync, twice", {3, 0, 3, 0}};
const Scenario PAST_THRESHOLD{"puts past the batch threshold, then a sync", {store::SYNC_THRESHOLD + 4, 0}};

// Every kind of call the store makes under its root; folder flushes are
// fsyncs of folders.
constexpr crash::Call CALLS[] = {crash::Call::Open,   crash::Call::Write, crash::Call::Fsync,
                                 crash::Call::Rename, crash::Call::Link,  crash::Call::Unlink,
                                 crash::Call::Mkdir,  crash::Call::Close};

struct Outcome {
    std::vector<Object> objects;
    std::vector<bool> put;
    // Each sync that answered success: the calls recorded by then and how
    // many objects were put before it was asked.
    std::vector<std::pair<std::size_t, std::size_t>> promised;
    bool opened = false;
    std::size_t failures = 0;
};

// Runs `work` on a thread of its own; a run that has not ended by the
// deadline hung, and the test program ends there, since the thread still
// uses what the test holds.
template <class F>
auto within_deadline(F work, const std::string& what) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within 60 s\n", what.c_str());
        std::abort();
    }
    runner.join();
    return done.get();
}

Outcome play(const Scenario& scenario, crash::RecordingOps& ops) {
    Outcome out;
    auto opened = FsStore::open(ops.root(), FlushMode::Deferred, ops);
    if (!opened) {
        EXPECT_FALSE(opened.error().message().empty());
        out.failures += 1;
        return out;
    }
    out.opened = true;
    std::unique_ptr<FsStore> store = std::move(*opened);
    for (const std::size_t step : scenario.steps) {
        if (step == 0) {
            if (auto synced = store->sync()) {
                out.promised.emplace_back(ops.event_count(), out.objects.size());
            } else {
                EXPECT_FALSE(synced.error().message().empty());
                out.failures += 1;
            }
            continue;
        }
        for (std::size_t i = 0; i < step; ++i) {
            out.objects.push_back(object(out.objects.size()));
            const Object& o = out.objects.back();
            auto put = store->put(o.id, o.bytes);
            out.put.push_back(put.has_value());
            if (!put) {
                EXPECT_FALSE(put.error().message().empty());
                out.failures += 1;
            }
        }
    }
    return out;
}

// The system's calls without the disk's flushes, which the checks do not
// need: thousands of runs on a busy disk.
struct NoFlushes : crash::RecordingOps {
    explicit NoFlushes(const fs::path& root) : RecordingOps(root) { pass_flushes(false); }
};

// A file system without hard links refuses every link: the store moves
// each object into place instead.
void without_hard_links(crash::RecordingOps& ops) {
    ops.fail_when([](crash::Call call, const fs::path&) -> std::optional<int> {
        return call == crash::Call::Link ? std::optional(EPERM) : std::nullopt;
    });
}

// How many objects are covered at a cut: those put before the last sync
// that answered before it.
std::size_t covered_at(const Outcome& run, std::size_t at) {
    std::size_t covered = 0;
    for (const auto& [events, objects] : run.promised) {
        if (at >= events) covered = std::max(covered, objects);
    }
    return covered;
}

// A store opened on `root` serves each of the first `covered` objects whose
// put succeeded exactly, and no object of the run with other bytes; with
// `again`, it then takes every object again and serves them all.
void check_served(const fs::path& root, const Outcome& run, std::size_t covered, bool again = false) {
    NoFlushes ops(root);
    auto opened = FsStore::open(root, FlushMode::Deferred, ops);
    ASSERT_TRUE(opened) << "the store does not open: " << opened.error().message();
    FsStore& store = **opened;
    for (std::size_t i = 0; i < run.objects.size(); ++i) {
        auto got = store.get(run.objects[i].id);
        if (i < covered && run.put[i]) {
            ASSERT_TRUE(got) << "object " << i << ": " << got.error().message();
            ASSERT_TRUE(*got) << "object " << i << " lost after a sync answered success";
        }
        if (got && *got) ASSERT_EQ(**got, run.objects[i].bytes) << "object " << i << " served with other bytes";
    }
    if (!again) return;
    for (const Object& o : run.objects) ASSERT_TRUE(store.put(o.id, o.bytes)) << "a put again failed";
    ASSERT_TRUE(store.sync());
    for (const Object& o : run.objects) ASSERT_EQ(*store.get(o.id), o.bytes);
}

// What the disk must hold at a cut: the store opens on it and serves what
// was promised by then.
void check_state(const crash::CrashState& state, const Outcome& run) {
    SCOPED_TRACE(state.describe());
    ScratchDir fresh;
    ASSERT_TRUE(crash::materialise(state, fresh.path()));
    check_served(fresh.path(), run, covered_at(run, state.at));
}

// One faulted run, checked: what each promise left on the disk, what a new
// store finds in the folder, and that a put again of everything works.
void check_faulted(const Scenario& scenario, const crash::Fault& fault, std::size_t unfaulted_calls,
                   bool without_links) {
    SCOPED_TRACE(fault.describe());
    ScratchDir dir;
    crash::RecordingOps ops(dir.path());
    ops.pass_flushes(false);
    ops.fail(fault);
    if (without_links) without_hard_links(ops);
    const Outcome run = within_deadline([&] { return play(scenario, ops); }, fault.describe());
    // A fault the run met and no call reported leaves a sync's success to
    // mean what it says; the cuts after each success show whether it does.
    if (ops.calls(fault.call) >= fault.nth && run.failures == 0) {
        ASSERT_FALSE(run.promised.empty());
    }
    // Retries that never end show as calls without bound.
    EXPECT_LT(ops.event_count(), 4 * unfaulted_calls + 64) << "the run kept retrying";
    if (!run.promised.empty()) {
        // The last success covers every object put before it: only what was
        // flushed by then, whatever a cut right after its answer keeps at
        // the least, must hold them.
        const auto states = ops.crash_states(
            crash::CrashOptions{.most_torn = 0, .most_folders = 0, .from = run.promised.back().first});
        const auto synced = std::ranges::find(states, std::string("synced"), &crash::CrashState::label);
        ASSERT_NE(synced, states.end());
        check_state(*synced, run);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The same folder with the disk working again: the store opens, serves
    // what a sync covered, and takes everything again.
    check_served(dir.path(), run, run.promised.empty() ? 0 : run.promised.back().second, true);
}

// Fault points of the scenario: each kind of call, at each N up to
// `most` of them spread evenly from the first to the last (every N when
// there are no more), and at each point one error, turning over with N so
// that each kind meets all three.
void fault_every_call(const Scenario& scenario, std::size_t most, bool without_links = false) {
    SCOPED_TRACE(scenario.name);
    ScratchDir first;
    crash::RecordingOps counted(first.path());
    counted.pass_flushes(false);
    if (without_links) without_hard_links(counted);
    const Outcome plain = within_deadline([&] { return play(scenario, counted); }, scenario.name);
    ASSERT_EQ(plain.failures, 0u);
    if (without_links) {
        EXPECT_GE(counted.calls(crash::Call::Rename), plain.objects.size()) << "objects went into place by links";
    }
    constexpr int ERRORS[] = {EIO, ENOSPC, EROFS};
    std::size_t points = 0;
    for (const crash::Call call : CALLS) {
        if (without_links && call == crash::Call::Link) continue;
        const std::uint64_t count = counted.calls(call);
        std::set<std::uint64_t> chosen;
        for (std::uint64_t k = 0; k < std::min<std::uint64_t>(count, most); ++k) {
            chosen.insert(most >= count || most < 2 ? k + 1 : 1 + k * (count - 1) / (most - 1));
        }
        for (const std::uint64_t nth : chosen) {
            ++points;
            check_faulted(scenario, crash::Fault{call, nth, ERRORS[nth % 3]}, counted.event_count(), without_links);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_GT(points, 0u);
}

TEST(BlobStoreFaults, EveryCallOfAFewPutsAndSyncsFailsInTurnWithEachError) {
    fault_every_call(FEW, SIZE_MAX);
}

TEST(BlobStoreFaultsWithoutLinks, EveryCallOfAFewPutsAndSyncsFailsInTurnWhereNoLinkCanBeMade) {
    fault_every_call(FEW, SIZE_MAX, true);
}

TEST(BlobStoreThresholdFaults, EveryCallOfPutsPastTheBatchThresholdFailsInTurn) {
    fault_every_call(PAST_THRESHOLD, 4);
}

// A power cut in a run whose batches ran on the flush threads: from the
// sync's answer on, the store opens on every state and serves what the sync
// covered exactly; before it, every 16th state shows that it opens and
// serves nothing wrong (each state is a store of 260 objects to open).
TEST(BlobStoreThresholdCuts, EveryCutOfPutsPastTheBatchThresholdKeepsWhatTheSyncCovered) {
    ScratchDir dir;
    crash::RecordingOps ops(dir.path());
    ops.pass_flushes(false);
    const Outcome run = within_deadline([&] { return play(PAST_THRESHOLD, ops); }, PAST_THRESHOLD.name);
    ASSERT_EQ(run.failures, 0u);
    ASSERT_EQ(run.promised.size(), 1u);
    const auto states = ops.crash_states(crash::CrashOptions{.most_torn = 1, .most_folders = 1});
    std::size_t after = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const bool promised = states[i].at >= run.promised.front().first;
        if (!promised && i % 16 != 0) continue;
        after += promised ? 1 : 0;
        check_state(states[i], run);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(after, 0u);
}

}  // namespace faults
}  // namespace
}  // namespace velkaron_blob::testing
