// The mounted view's library on a hub started in this process: a commit of
// 1,000 small staged files and of one 256 MiB staged file, in files/s and
// MB/s beside a plain copy of the same bytes (8 KiB reads and writes, then
// fsync); apply of a 100,000-entry snapshot; and the ignore decision for a
// path 20 folders deep with an ignore file in each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/velkarond/held_data.hpp"
#include "bench/velkarond/loopback_hub.hpp"
#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace bench_velkarond_fs_commit {
namespace {

namespace fs = std::filesystem;
namespace commit = velkarond::fs::commit;
namespace vtree = velkarond::fs::tree;
using velkarond::daemon::Daemon;

// Builds trees and staged files by hand, gives them to the library and times the result, with no
// kernel mount in between. The commit and plain-copy runs share one bed, built on first use, which
// holds the scratch folder, the hub and the plain-copy speeds. Plain copies are registered before
// the matching commits, which report their own speed as a ratio to the figure left in the bed. The
// apply and ignore runs use trees of their own and start no hub.
constexpr std::uint64_t BIG = 256ull << 20;
constexpr std::size_t SMALL = 4096;
constexpr std::size_t SMALL_FILES = 1000;
constexpr double MB = 1e6;

// Fills the buffer from a 64-bit xorshift generator, keeping the low byte of each state. The seed
// multiplier is odd, so different seeds start from different states, and a repeated seed gives the
// same bytes again.
void noise(std::vector<std::uint8_t>& out, std::uint64_t seed) {
    std::uint64_t x = 88172645463325252ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
}

// A scratch folder, removed when it goes (after the hub that uses it).
struct Scratch {
    Scratch() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path
        // is set only once the final name is known.
        std::string tmpl = "/tmp/velkarond-bench-fs-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) held::fail("scratch directory");
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

struct Bed {
    Bed() : loop(scratch.path / "data", bench_loopback::loopback(""), bench_loopback::identity("Ada"), "bench") {
        dir = scratch.path;
        hub = loop.hub();
        files = *hub->core()->files_id();
    }

    // A tree that has caught up with the files space, in a fresh state folder.
    std::shared_ptr<commit::TreeCell> tree() {
        const auto state = dir / ("view-" + std::to_string(views++));
        fs::create_directories(state);
        auto cell = std::make_shared<commit::TreeCell>(vtree::Tree(state, state / "local"));
        // Only success matters here, and a count of zero passes, unlike in timed_commit. Callers
        // that time a commit must build the tree with the clock stopped, or this first commit is
        // counted too.
        if (!commit::commit(*hub, *cell, files)) held::fail("first commit");
        return cell;
    }

    // One staged file of those bytes under the folder.
    void stage(vtree::Tree& t, std::uint64_t folder, const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto ino = t.alloc(vtree::Kind::file());
        t.attach(ino, folder, name);
        auto staged = t.new_staged();
        if (!staged || !(*staged)->write_all_at(bytes, 0)) held::fail("staged file");
        (*staged)->close();
        // Writing the staged file has not changed the inode, so the file, its size and the dirty
        // mark are set by hand and must describe the same bytes.
        auto& i = t.at(ino);
        i.staged = *staged;
        i.size = bytes.size();
        i.dirty.content = true;
        i.wrote(t.clock->now());
        t.touch();
    }

    // Declared before loop, because members are built in this order and loop's folder lies inside
    // scratch. Destruction runs in reverse, so hub and loop are gone before the folder is deleted.
    Scratch scratch;
    bench_loopback::LoopbackHub loop;
    fs::path dir;
    std::shared_ptr<Daemon> hub;
    velkarond::daemon::Key32 files{};
    int views = 0;
    // Left by the plain copies for the commits that follow. At 0 there is no plain figure, for
    // example when a filter selected only the commit, and the ratio is left out.
    double plain_small_mbps = 0;
    double plain_big_mbps = 0;
};

Bed& bed() {
    static Bed b;
    return b;
}

// The files' bytes copied 8 KiB at a time into new files, each flushed.
double plain_copy(const std::vector<fs::path>& from, const fs::path& to_dir) {
    // Made before the clock starts. Later rounds reuse the folder and the names 0, 1, 2 and so on,
    // so O_TRUNC empties the previous round's copies within the measured time.
    fs::create_directories(to_dir);
    std::vector<std::uint8_t> buffer(8192);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < from.size(); ++k) {
        const int in = ::open(from[k].c_str(), O_RDONLY | O_CLOEXEC);
        const auto to = to_dir / std::to_string(k);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) held::fail("plain copy");
        for (;;) {
            // A 4,096-byte file takes one read for its bytes and one that returns 0; the 256 MiB
            // file takes 32,768 full reads before its end.
            const auto n = ::read(in, buffer.data(), buffer.size());
            if (n <= 0) break;
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) held::fail("plain copy");
        }
        ::fsync(out);
        ::close(in);
        ::close(out);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<fs::path> staged_paths(const vtree::Tree& t) {
    std::vector<fs::path> out;
    for (const auto& [ino, i] : t.inodes) {
        if (i.staged) out.push_back(i.staged->path());
    }
    return out;
}

// One commit, its time added; false (the benchmark skipped) when it failed.
bool timed_commit(benchmark::State& state, Bed& b, commit::TreeCell& cell, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    auto n = commit::commit(*b.hub, cell, b.files);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A commit that wrote nothing counts as a failure, since its short time would turn into a
    // false speed. On false the caller must leave its loop, as the benchmark library requires
    // after SkipWithError.
    if (n && *n != 0) return true;
    state.SkipWithError(n ? "nothing was written" : n.error().message().c_str());
    return false;
}

void BM_PlainCopy1000Small(benchmark::State& state) {
    auto& b = bed();
    const auto cell = b.tree();
    std::vector<std::uint8_t> bytes(SMALL);
    for (std::size_t k = 0; k < SMALL_FILES; ++k) {
        noise(bytes, k);
        b.stage(cell->tree, cell->tree.root, "plain-" + std::to_string(k), bytes);
    }
    const auto from = staged_paths(cell->tree);
    double seconds = 0;
    for (auto _ : state) seconds += plain_copy(from, b.dir / "plain-small");
    // Three rounds of 1,000 files of 4,096 bytes make 12,288,000 bytes, or 12.288 MB; copied in 2
    // seconds, that is 6.144 MB/s.
    const double total = static_cast<double>(SMALL * SMALL_FILES) * static_cast<double>(state.iterations());
    b.plain_small_mbps = total / MB / seconds;
    state.counters["files/s"] = static_cast<double>(SMALL_FILES * state.iterations()) / seconds;
    state.counters["MB/s"] = b.plain_small_mbps;
}
// Real time is used because waiting in fsync takes hardly any processor time. Benchmarks run in
// registration order by default, which puts this one before BM_Commit1000Small.
BENCHMARK(BM_PlainCopy1000Small)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Commit1000Small(benchmark::State& state) {
    auto& b = bed();
    std::vector<std::uint8_t> bytes(SMALL);
    double seconds = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new tree per round keeps earlier rounds' staged files out of this commit. Building it
        // includes a commit of its own, so it stays within the pause.
        const auto cell = b.tree();
        const auto folder = cell->tree.alloc(vtree::Kind::dir());
        cell->tree.attach(folder, cell->tree.root, "small-" + std::to_string(round++));
        for (std::size_t k = 0; k < SMALL_FILES; ++k) {
            // round was already raised above, so the seeds are 7919 to 8918 in the first round and
            // 15838 to 16837 in the second. They overlap neither each other nor the plain copy's 0
            // to 999, so contents differ from round to round.
            noise(bytes, k + 7919 * static_cast<std::uint64_t>(round));
            b.stage(cell->tree, folder, "f-" + std::to_string(k), bytes);
        }
        state.ResumeTiming();
        if (!timed_commit(state, b, *cell, seconds)) break;
    }
    const double total = static_cast<double>(SMALL * SMALL_FILES) * static_cast<double>(state.iterations());
    const double mbps = total / MB / seconds;
    state.counters["files/s"] = static_cast<double>(SMALL_FILES * state.iterations()) / seconds;
    state.counters["MB/s"] = mbps;
    if (b.plain_small_mbps > 0) state.counters["to_plain"] = mbps / b.plain_small_mbps;
}
BENCHMARK(BM_Commit1000Small)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainCopy256MiB(benchmark::State& state) {
    auto& b = bed();
    const auto cell = b.tree();
    std::vector<std::uint8_t> bytes(BIG);
    noise(bytes, 1);
    b.stage(cell->tree, cell->tree.root, "plain-big", bytes);
    const auto from = staged_paths(cell->tree);
    double seconds = 0;
    for (auto _ : state) seconds += plain_copy(from, b.dir / "plain-big");
    b.plain_big_mbps = static_cast<double>(BIG) * static_cast<double>(state.iterations()) / MB / seconds;
    state.counters["MB/s"] = b.plain_big_mbps;
}
BENCHMARK(BM_PlainCopy256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Commit256MiB(benchmark::State& state) {
    auto& b = bed();
    std::vector<std::uint8_t> bytes(BIG);
    double seconds = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto cell = b.tree();
        // The seed is taken before round goes up on the next line, so big-0, big-1 and big-2 get
        // the seeds 100, 101 and 102.
        noise(bytes, 100 + static_cast<std::uint64_t>(round));
        b.stage(cell->tree, cell->tree.root, "big-" + std::to_string(round++), bytes);
        state.ResumeTiming();
        if (!timed_commit(state, b, *cell, seconds)) break;
    }
    const double mbps = static_cast<double>(BIG) * static_cast<double>(state.iterations()) / MB / seconds;
    state.counters["MB/s"] = mbps;
    if (b.plain_big_mbps > 0) state.counters["to_plain"] = mbps / b.plain_big_mbps;
}
BENCHMARK(BM_Commit256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1,000 folders of 99 files each, listed folder by folder.
vtree::Snapshot big_snapshot() {
    vtree::Snapshot s;
    std::uint32_t next = 1;
    // Each call copies the next counter value into the first four bytes, so the folders get 1 to
    // 1000 and the files 1001 to 100000, and no id occurs twice.
    const auto id = [&next] {
        vtree::NodeId n{};
        const std::uint32_t v = next++;
        std::memcpy(n.data(), &v, sizeof v);
        n[15] = 1;
        return n;
    };
    std::vector<vtree::NodeId> folders;
    for (int f = 0; f < 1000; ++f) {
        vtree::SnapEntry e;
        e.node = id();
        e.shown = e.name = "folder-" + std::to_string(f);
        e.kind = 0;
        folders.push_back(e.node);
        s.entries.push_back(std::move(e));
    }
    // Files come after all the folders, so a file's parent_node refers to an entry already listed.
    // 1,000 folders and 1,000 times 99 files give the 100,000 entries.
    for (int f = 0; f < 1000; ++f) {
        for (int k = 0; k < 99; ++k) {
            vtree::SnapEntry e;
            e.parent_node = folders[f];
            e.node = id();
            e.shown = e.name = "file-" + std::to_string(k) + ".txt";
            e.kind = 1;
            e.content = vtree::Content::inline_bytes({1, 2, 3});
            e.versions = {vtree::Id32{static_cast<std::uint8_t>(k)}};
            e.mode = 0644;
            e.mtime = 1'700'000'000'000;
            s.entries.push_back(std::move(e));
        }
    }
    s.mark = 1;
    return s;
}

void BM_Apply100000(benchmark::State& state) {
    const auto snapshot = big_snapshot();
    for (auto _ : state) {
        state.PauseTiming();
        // Each round applies the snapshot to a new tree, built with the clock stopped. Its
        // destruction at the end of the loop body is measured, because the clock is running again
        // by then.
        vtree::Tree t("/nonexistent/state", "/nonexistent/local");
        state.ResumeTiming();
        auto invals = t.apply(snapshot);
        benchmark::DoNotOptimize(invals);
        // The extra one is the tree's root, which is not in the snapshot: 100,000 entries must
        // give 100,001 inodes.
        if (t.inodes.size() != snapshot.entries.size() + 1) {
            state.SkipWithError("the tree is not whole");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(snapshot.entries.size()));
}
BENCHMARK(BM_Apply100000)->Unit(benchmark::kMillisecond);

void BM_Ignored20Deep(benchmark::State& state) {
    vtree::Tree t("/nonexistent/state", "/nonexistent/local");
    velkaron_blob::store::MemStore store;
    std::uint64_t folder = t.root;
    // Depths 0 to 20 give 21 ignore files, one in the root and one in each of the 20 folders below
    // it. The break comes before another folder is made, so folder ends as level-19, which holds
    // the last file.
    for (int depth = 0; depth <= 20; ++depth) {
        const std::string text = "# level " + std::to_string(depth) + "\n*.tmp\nbuild-" + std::to_string(depth) +
                                 "/\n!keep-" + std::to_string(depth) + ".tmp\n/anchored/**/deep\n[abc]?x-*.bak\n";
        const auto rules = t.alloc(vtree::Kind::file());
        t.at(rules).content = vtree::Content::inline_bytes(vtree::Bytes(text.begin(), text.end()));
        t.at(rules).size = text.size();
        t.attach(rules, folder, std::string(velkarond::fs::local::IGNORE_FILE));
        if (depth == 20) break;
        const auto next = t.alloc(vtree::Kind::dir());
        t.attach(next, folder, "level-" + std::to_string(depth));
        folder = next;
    }
    for (auto _ : state) {
        // report.txt fits none of the patterns written above, so no matching rule settles the
        // answer at a nearer level.
        const bool ignored = t.ignored(store, folder, "report.txt", false);
        benchmark::DoNotOptimize(ignored);
    }
}
BENCHMARK(BM_Ignored20Deep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_velkarond_fs_commit
