// The single folder view on a hub started in this process over a data
// directory that setup gave an identity and its files space: `files` of a
// folder of 10,000 entries, a path 50 folders deep resolved, and `write` of
// a 256 MiB local file with its read back to a local file, in MB/s beside a
// plain copy of the same file (8 KiB reads and writes, then fsync), with
// the ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/velkarond/held_data.hpp"
#include "blob/reader.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_files_view {
namespace {

namespace fs = std::filesystem;
namespace onefolder = velkarond::onefolder;
namespace sfiles = velkaron_space::files;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;

// Measures folder listing, path lookup, and writing and reading a large file on one hub that lives
// for the whole run. bed() sets the hub up on first use, and each benchmark creates the folders or
// files it needs if they are not there yet, so each can also run alone. The three file benchmarks
// share one local source file. The plain copy is registered before the other two and leaves its
// speed in the Bed, from which they work out their ratios.
constexpr std::uint64_t BIG = 256ull << 20;
constexpr double MB = 1e6;

// One hub for every benchmark of the run, and the figures they compare.
struct Bed {
    Bed() {
        std::string tmpl = "/tmp/velkarond-bench-files-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) held::fail("scratch directory");
        dir = tmpl;
        paths = velkarond::paths::Paths::inside(dir / "data");
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto prepared = velkarond::setup::prepare(paths);
        // The order matters: install() gives the data directory its identity and files space,
        // which must exist before the hub takes the directory and starts, and before files_id() is
        // read below.
        if (!prepared || !velkarond::setup::install(paths, std::move(*prepared), config, "Ada")) held::fail("setup");
        auto lock = Daemon::take(paths);
        if (!lock) held::fail("lock");
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, config, std::move(*lock)));
        if (!started) held::fail("hub start");
        hub = *started;
        files = *hub->core()->files_id();
    }
    // The endpoint closes and the hub is let go before the runtime it was started on shuts down.
    // The directory goes last, with an error code so that a failed removal cannot throw from a
    // destructor.
    ~Bed() {
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A local file of `size` bytes of noise.
    fs::path local(const std::string& name, std::uint64_t size) {
        const auto path = dir / name;
        // A file is reused by name alone without a look at its size, so one name must stand for
        // one size throughout the run.
        if (fs::exists(path)) return path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::uint8_t> block(1 << 20);
        // A xorshift generator needs a seed other than zero, or it would yield nothing but zeros.
        // The fixed seed gives the same bytes each run, and its state carries on from block to
        // block, so the blocks differ.
        std::uint64_t x = 88172645463325252ull;
        // Sizes round up to whole blocks of 1 MiB: 1.5 MiB would give a file of 2 MiB, while BIG
        // is exactly 256 blocks.
        for (std::uint64_t done = 0; done < size; done += block.size()) {
            for (auto& b : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                b = static_cast<std::uint8_t>(x);
            }
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) held::fail("local file");
        }
        ::close(fd);
        return path;
    }

    fs::path dir;
    // A placeholder that the constructor replaces before anything reads it.
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside("/nonexistent");
    velkaron_platform::runtime::Runtime runtime{4, "bench"};
    std::shared_ptr<Daemon> hub;
    velkarond::daemon::Key32 files{};
    // Stays 0 until the plain copy has run; the others then leave out to_plain, which also avoids
    // dividing by zero.
    double plain_mbps = 0;
};

Bed& bed() {
    static Bed b;
    return b;
}

void BM_FilesOf10000(benchmark::State& state) {
    auto& b = bed();
    // The library may call this function several times while it settles on an iteration count, so
    // the folder is filled only when it is missing; a second fill would add the same names again.
    if (!onefolder::resolve(*b.hub, "many")) {
        if (!onefolder::mkdir(*b.hub, "many")) held::fail("mkdir");
        const auto at = *onefolder::resolve(*b.hub, "many");
        std::vector<velkaron_space::entry::SpaceOp> ops;
        for (int i = 0; i < 10'000; ++i) {
            ops.push_back(sfiles::create_file(at.node, "file-" + std::to_string(i) + ".txt",
                                              sfiles::Content::inline_bytes({1, 2, 3}), 420, 1'700'000'000'000));
        }
        if (!b.hub->write_and_push(b.files, std::move(ops))) held::fail("fill");
    }
    for (auto _ : state) {
        auto listed = onefolder::list(*b.hub, "many");
        if (!listed || listed->files.size() != 10'000) {
            state.SkipWithError("the listing is not whole");
            break;
        }
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_FilesOf10000)->Unit(benchmark::kMillisecond);

void BM_Resolve50Deep(benchmark::State& state) {
    auto& b = bed();
    std::string path = "deep";
    // "deep" is the first folder and the loop adds 49 more, each made after its parent. If "deep"
    // exists the whole chain is taken to exist, and only the path text is built again.
    if (!onefolder::resolve(*b.hub, path)) {
        if (!onefolder::mkdir(*b.hub, path)) held::fail("mkdir");
        for (int i = 1; i < 50; ++i) {
            path += "/level-" + std::to_string(i);
            if (!onefolder::mkdir(*b.hub, path)) held::fail("mkdir");
        }
    } else {
        for (int i = 1; i < 50; ++i) path += "/level-" + std::to_string(i);
    }
    for (auto _ : state) {
        auto at = onefolder::resolve(*b.hub, path);
        if (!at) {
            state.SkipWithError("the path does not resolve");
            break;
        }
        benchmark::DoNotOptimize(at);
    }
}
BENCHMARK(BM_Resolve50Deep)->Unit(benchmark::kMicrosecond);

// 8 KiB reads and writes, then fsync: what an ordinary copy costs here.
void BM_PlainCopy256MiB(benchmark::State& state) {
    auto& b = bed();
    // Made before the loop, so generating the noise is not part of the copy's time.
    const auto from = b.local("big.bin", BIG);
    const auto to = b.dir / "plain-copy.bin";
    std::vector<std::uint8_t> buffer(8192);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (;;) {
            const auto n = ::read(in, buffer.data(), buffer.size());
            if (n <= 0) break;
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) held::fail("plain copy");
        }
        ::fsync(out);
        ::close(in);
        ::close(out);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // MB is 10^6 bytes, so BIG is about 268.4 MB: three copies in 1.5 s give about 537 MB/s.
    b.plain_mbps = static_cast<double>(BIG) * static_cast<double>(state.iterations()) / MB / seconds;
    state.counters["MB/s"] = b.plain_mbps;
    state.SetBytesProcessed(static_cast<std::int64_t>(BIG) * state.iterations());
}
// Real time counts the waiting in fsync, which CPU time would miss.
BENCHMARK(BM_PlainCopy256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Write256MiB(benchmark::State& state) {
    auto& b = bed();
    const auto from = b.local("big.bin", BIG).string();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // block_on returns once the write has finished, so the span covers all of it. Each round
        // writes the same source to the same name.
        auto w = b.runtime.handle().block_on(onefolder::write(b.hub, from, "big.bin"));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!w) {
            state.SkipWithError(w.error().message().c_str());
            break;
        }
    }
    const double mbps = static_cast<double>(BIG) * static_cast<double>(state.iterations()) / MB / seconds;
    state.counters["MB/s"] = mbps;
    // A ratio of 0.5 means half the speed of the plain copy.
    if (b.plain_mbps > 0) state.counters["to_plain"] = mbps / b.plain_mbps;
    state.SetBytesProcessed(static_cast<std::int64_t>(BIG) * state.iterations());
}
BENCHMARK(BM_Write256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The file read back through its blob in 8 KiB pieces into a new local
// file, then fsync: what saving it back does.
void BM_ReadBack256MiB(benchmark::State& state) {
    auto& b = bed();
    b.local("big.bin", BIG);
    // Covers a run in which the write benchmark was filtered out; this write is not timed.
    if (!onefolder::resolve(*b.hub, "big.bin")) {
        if (!b.runtime.handle().block_on(onefolder::write(b.hub, (b.dir / "big.bin").string(), "big.bin"))) {
            held::fail("write");
        }
    }
    const auto at = *onefolder::resolve(*b.hub, "big.bin");
    sfiles::BlobRef ref;
    {
        // The inner block drops core before the timed loop and keeps just the copied reference.
        // The dereferences rely on the file having content that is stored as a blob, not inline.
        auto core = b.hub->core();
        ref = *sfiles::Files(*core->holders.at(b.files).space).content(at.node).back().content->as_blob();
    }
    const auto to = b.dir / "read-back.bin";
    std::vector<std::uint8_t> buffer(8192);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A new Reading each round starts again at the beginning of the file, and its set-up
        // counts in the time.
        onefolder::Reading reading(*b.hub->net->objects, std::make_unique<velkaron_blob::reader::NoFetch>(),
                                   *velkaron_blob::reference::from_space(ref));
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (;;) {
            auto n = reading.read(buffer);
            // An empty result is an error, while a count of 0 is the normal end of the file, so
            // the two are told apart before the write.
            if (!n) held::fail("read back");
            if (*n == 0) break;
            if (::write(out, buffer.data(), *n) != static_cast<ssize_t>(*n)) held::fail("read back");
        }
        ::fsync(out);
        ::close(out);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double mbps = static_cast<double>(BIG) * static_cast<double>(state.iterations()) / MB / seconds;
    state.counters["MB/s"] = mbps;
    if (b.plain_mbps > 0) state.counters["to_plain"] = mbps / b.plain_mbps;
    state.SetBytesProcessed(static_cast<std::int64_t>(BIG) * state.iterations());
}
BENCHMARK(BM_ReadBack256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_files_view
