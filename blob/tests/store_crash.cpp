// FsStore under power cuts and failing calls: a few runs of puts and syncs,
// started again on every state a cut could leave, and run again with each
// of their calls failing in turn.

#include <gtest/gtest.h>

#include "blob/store.hpp"
#include "platform/tests/crash/crash_states.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

namespace fs = std::filesystem;
namespace crash = velkaron_platform::crash;
using store::FlushMode;
using store::FsStore;

// Steps of a run: a count puts that many new objects, 0 syncs. The run ends
// without a sync of its own (the store's end syncs, as a dropped store does).
struct Scenario {
    const char* name;
    std::vector<std::size_t> steps;
};

const Scenario SCENARIOS[] = {
    {"puts then a sync", {12, 0}},
    {"puts, a sync, more puts, the cut", {8, 0, 8}},
    {"two rounds of puts and syncs", {5, 0, 5, 0}},
};

struct Played {
    std::vector<Object> objects;
    // Whether each put answered success.
    std::vector<bool> put;
    // For each sync that answered success: the calls recorded by then, and
    // how many objects were put before it was asked.
    std::vector<std::pair<std::size_t, std::size_t>> promised;
    bool failed = false;
};

Played play(const Scenario& scenario, crash::RecordingOps& ops, std::uint64_t seed) {
    Played out;
    auto opened = FsStore::open(ops.root(), FlushMode::Deferred, ops);
    if (!opened) {
        out.failed = true;
        return out;
    }
    std::unique_ptr<FsStore> store = std::move(*opened);
    for (const std::size_t step : scenario.steps) {
        if (step == 0) {
            if (store->sync()) {
                out.promised.emplace_back(ops.event_count(), out.objects.size());
            } else {
                out.failed = true;
            }
            continue;
        }
        for (std::size_t i = 0; i < step; ++i) {
            out.objects.push_back(object(seed + out.objects.size()));
            const Object& o = out.objects.back();
            const bool put = store->put(o.id, o.bytes).has_value();
            out.put.push_back(put);
            out.failed |= !put;
        }
    }
    return out;
}

// How many objects a state at this cut must hold: those put before the last
// sync that answered before it.
std::size_t promised_at(const Played& run, std::size_t at) {
    std::size_t covered = 0;
    for (const auto& [events, objects] : run.promised) {
        if (at >= events) covered = std::max(covered, objects);
    }
    return covered;
}

// The store opens on the state, serves every object promised by then
// exactly, and never serves an object that does not hash to its id.
void check(const crash::CrashState& state, const Played& run) {
    SCOPED_TRACE(state.describe());
    ScratchDir fresh;
    ASSERT_TRUE(crash::materialise(state, fresh.path()));
    auto opened = FsStore::open(fresh.path(), FlushMode::Deferred);
    ASSERT_TRUE(opened) << "the store does not open after the cut: " << opened.error().message();
    FsStore& store = **opened;
    const std::size_t covered = promised_at(run, state.at);
    for (std::size_t i = 0; i < covered; ++i) {
        if (!run.put[i]) continue;
        auto got = store.get(run.objects[i].id);
        ASSERT_TRUE(got) << i;
        EXPECT_TRUE(*got && **got == run.objects[i].bytes) << "object " << i << " lost after its sync answered";
    }
    auto listed = store.list();
    ASSERT_TRUE(listed);
    for (const store::ObjectInfo& info : *listed) {
        auto got = store.get(info.id);
        if (got && *got) EXPECT_EQ(object_id(**got), info.id) << "a half object is served";
    }
}

TEST(BlobStoreCrashStates, EveryCutLeavesEverySyncedObjectWhole) {
    for (const Scenario& scenario : SCENARIOS) {
        SCOPED_TRACE(scenario.name);
        ScratchDir dir;
        crash::RecordingOps ops(dir.path());
        ops.pass_flushes(false);
        const Played done = play(scenario, ops, 0);
        ASSERT_FALSE(done.failed);
        const auto states = ops.crash_states();
        EXPECT_GT(states.size(), scenario.steps.size());
        for (const crash::CrashState& state : states) check(state, done);
    }
}

// Each call of a run fails in turn, with each error, and a sync follows
// with nothing failing: a sync that answers success means what it says at
// every cut from then on, so a failure is the op's or every later sync's
// until the objects are durable; and the store opens on every such state.
TEST(BlobStoreCrashStates, EveryFaultPointIsReportedOrLeavesTheObjectsDurable) {
    // EIO, ENOSPC and EROFS where the disk's answer differs; an open is
    // refused with EIO alone.
    const std::vector<int> all;
    const std::vector<int> eio{EIO};
    const std::pair<crash::Call, const std::vector<int>*> calls[] = {
        {crash::Call::Open, &eio}, {crash::Call::Write, &all}, {crash::Call::Fsync, &all},
        {crash::Call::Link, &all}, {crash::Call::Rename, &all},
    };
    // Two rounds: a fault in the first is met again by the second's sync.
    for (const Scenario& plain : std::span(SCENARIOS).last(1)) {
        Scenario scenario = plain;
        scenario.steps.push_back(0);
        SCOPED_TRACE(scenario.name);
        ScratchDir first;
        crash::RecordingOps counted(first.path());
        counted.pass_flushes(false);
        ASSERT_FALSE(play(scenario, counted, 0).failed);
        std::size_t points = 0;
        for (const auto& [call, errors] : calls) {
            for (const crash::Fault& fault : crash::every_fault(counted, std::span(&call, 1), *errors)) {
                SCOPED_TRACE(fault.describe());
                ++points;
                ScratchDir dir;
                crash::RecordingOps ops(dir.path());
                ops.pass_flushes(false);
                ops.fail(fault);
                const Played faulted = play(scenario, ops, 0);
                if (faulted.promised.empty()) continue;
                const crash::CrashOptions after{.from = faulted.promised.front().first};
                for (const crash::CrashState& state : ops.crash_states(after)) check(state, faulted);
            }
        }
        EXPECT_GT(points, 0u);
    }
}

}  // namespace
}  // namespace velkaron_blob::testing
