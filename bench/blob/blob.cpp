// Throughput of the blob path over one buffer of random bytes and one of
// zeros (1 GiB each unless VELKARON_BENCH_BLOB_MIB says otherwise): memcpy
// and plain BLAKE3 as the ceilings, chunking alone (one chunk after another,
// and on 1 to 8 threads as the writer does it), encryption alone, and the
// writer into a MemStore and an FsStore with 1, 2, 4 and 8 threads (the
// latter beside a `cp` + `sync` of as many bytes to the same folder); the
// same chunks written with no store, on the object layout with one flush,
// with a flush every 256 objects, as flat files, and put into a store
// (alone, and beside a sync every second as the daemon runs one), each
// beside a `cp` + `sync` too; the writer into an FsStore beside the store fed its chunks
// directly, in one row; then reading back in 1 MiB ranges and one sync of
// 256 pending objects. Every row prints GB/s (10^9 bytes per second).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blob/chunker.hpp"
#include "blob/convergent.hpp"
#include "blob/reader.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "crypto/derive.hpp"
#include "crypto/random.hpp"

namespace {

using namespace velkaron_blob;
using Bytes = std::vector<std::uint8_t>;

std::size_t data_size() {
    if (const char* mib = std::getenv("VELKARON_BENCH_BLOB_MIB")) {
        const long n = std::strtol(mib, nullptr, 10);
        if (n > 0) return static_cast<std::size_t>(n) << 20;
    }
    return std::size_t{1} << 30;
}

// Pseudo-random bytes from a seed drawn once: as incompressible to the
// chunker as system randomness, and quick to make.
const Bytes& random_data() {
    static const Bytes random = [] {
        Bytes b(data_size());
        std::uint64_t x = 0;
        velkaron_crypto::random::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&x), sizeof x));
        for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
            x += 0x9e3779b97f4a7c15;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            z ^= z >> 31;
            std::memcpy(b.data() + i, &z, 8);
        }
        return b;
    }();
    return random;
}

const Bytes& data(bool zeros) {
    if (!zeros) return random_data();
    static const Bytes zero(data_size(), 0);
    return zero;
}

convergent::ConvergenceSecret secret() {
    std::array<std::uint8_t, 32> epoch{};
    epoch.fill(3);
    return convergent::ConvergenceSecret::from_epoch_key(epoch);
}

void rate(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.counters["GB/s"] = benchmark::Counter(
        static_cast<double>(bytes_per_iteration) * static_cast<double>(state.iterations()) / 1e9,
        benchmark::Counter::kIsRate);
}

bool zeros_of(const benchmark::State& state) {
    return state.range(0) != 0;
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& in = data(zeros_of(state));
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::ClobberMemory();
    }
    rate(state, in.size());
}

void BM_Blake3(benchmark::State& state) {
    const Bytes& in = data(zeros_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(velkaron_crypto::derive::hash(in));
    rate(state, in.size());
}

void BM_Chunking(benchmark::State& state) {
    const Bytes& in = data(zeros_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(chunker::chunk_boundaries(in));
    rate(state, in.size());
}

// The chunk ends found on 1 to 8 threads, as the writer finds them.
void BM_ChunkingThreads(benchmark::State& state) {
    const Bytes& in = data(zeros_of(state));
    const auto threads = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(chunker::cut_all(in, true, threads));
    rate(state, in.size());
}

void BM_Encrypt(benchmark::State& state) {
    const Bytes& in = data(zeros_of(state));
    const auto bounds = chunker::chunk_boundaries(in);
    const auto s = secret();
    for (auto _ : state) {
        std::size_t start = 0;
        for (const std::size_t end : bounds) {
            benchmark::DoNotOptimize(convergent::encrypt(s, std::span(in).subspan(start, end - start)));
            start = end;
        }
    }
    rate(state, in.size());
}

// The batch buffers the writer held at most.
std::size_t write_blob(store::ObjectStore& store, const Bytes& in, std::size_t threads) {
    writer::BlobWriter w(store, secret());
    w.set_threads(threads);
    // A stream in 16 MiB pieces, as a file would be read.
    constexpr std::size_t piece = 16 << 20;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        if (!w.write_all(std::span(in).subspan(at, std::min(piece, in.size() - at)))) std::abort();
    }
    const std::size_t buffers = w.batch_buffers();
    if (!std::move(w).finish()) std::abort();
    return buffers;
}

using Clock = std::chrono::steady_clock;

// CPU seconds of this process's threads so far, user and system: beside
// the wall time, how many cores a row kept busy ("cores"). The kernel's
// own flusher threads are not counted.
double cpu_seconds() {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(use.ru_utime) + s(use.ru_stime);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WriterMem(benchmark::State& state) {
    const Bytes& in = data(zeros_of(state));
    double writer_s = 0;
    double cpu_s = 0;
    std::size_t buffers = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        auto store = std::make_unique<store::MemStore>();
        buffers = write_blob(*store, in, static_cast<std::size_t>(state.range(1)));
        // Freeing a gigabyte of objects is not the writer's time.
        state.PauseTiming();
        writer_s += seconds_since(start);
        cpu_s += cpu_seconds() - cpu_start;
        store.reset();
        state.ResumeTiming();
    }
    rate(state, in.size());
    state.counters["cores"] = cpu_s / writer_s;
    state.counters["buffers"] = static_cast<double>(buffers);
}

std::filesystem::path bench_root() {
    return std::filesystem::temp_directory_path() / ("velkaron-bench-blob-" + std::to_string(::getpid()));
}

// The ceiling of the on-disk writer, in the same run and the same folder:
// `cp` of a file as large as the input, then `sync`. Seconds.
double copy_and_sync_seconds(const std::filesystem::path& folder, const Bytes& in) {
    std::filesystem::create_directories(folder);
    const auto source = folder / "cp-source";
    const auto copy = folder / "cp-copy";
    {
        std::FILE* f = std::fopen(source.c_str(), "wb");
        if (f == nullptr || std::fwrite(in.data(), 1, in.size(), f) != in.size()) std::abort();
        std::fclose(f);
    }
    ::sync();
    const auto start = Clock::now();
    const std::string command = "cp '" + source.string() + "' '" + copy.string() + "' && sync";
    if (std::system(command.c_str()) != 0) std::abort();
    const double s = seconds_since(start);
    std::filesystem::remove_all(folder);
    ::sync();
    return s;
}

// Runs pass(root) once an iteration, each beside a `cp` + `sync` of as
// many bytes: "cp+sync GB/s" is the ceiling, "of cp+sync" the ratio and
// "cores" the CPU the pass kept busy. What pass answers is dropped untimed.
template <class Pass>
void beside_copy_and_sync(benchmark::State& state, const Bytes& in, Pass&& pass) {
    const auto root = bench_root();
    double ceiling_s = 0;
    double pass_s = 0;
    double cpu_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ceiling_s += copy_and_sync_seconds(root.parent_path() / (root.filename().string() + "-cp"), in);
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        state.ResumeTiming();
        auto left = pass(root);
        state.PauseTiming();
        pass_s += seconds_since(start);
        cpu_s += cpu_seconds() - cpu_start;
        left = decltype(left){};
        std::filesystem::remove_all(root);
        ::sync();
        state.ResumeTiming();
    }
    rate(state, in.size());
    const double n = static_cast<double>(state.iterations());
    state.counters["cp+sync GB/s"] = static_cast<double>(in.size()) * n / ceiling_s / 1e9;
    state.counters["of cp+sync"] = ceiling_s / pass_s;
    state.counters["cores"] = cpu_s / pass_s;
}

// The writer into an FsStore on `ops`.
void writer_fs(benchmark::State& state, velkaron_platform::file_ops::FileOps& ops,
               store::FlushMode mode = store::FlushMode::Deferred) {
    const Bytes& in = data(zeros_of(state));
    beside_copy_and_sync(state, in, [&](const std::filesystem::path& root) {
        auto store = store::FsStore::open(root, mode, ops);
        if (!store) std::abort();
        write_blob(**store, in, static_cast<std::size_t>(state.range(1)));
        return std::move(*store);
    });
}

void BM_WriterFs(benchmark::State& state) {
    writer_fs(state, velkaron_platform::file_ops::system_ops());
}

// The same without the hint that starts each object's write-back early.
void BM_WriterFsNoHint(benchmark::State& state) {
    struct WholeFlushOnly final : velkaron_platform::file_ops::FileOps {
        velkaron_platform::file_ops::Result<void> flush_file_system(const std::filesystem::path& path) override {
            return velkaron_platform::file_ops::system_ops().flush_file_system(path);
        }
    } ops;
    writer_fs(state, ops);
}

// The same with a flush per object and per folder, as where the system
// offers no flush of a whole file system.
void BM_WriterFsFlushEach(benchmark::State& state) {
    velkaron_platform::file_ops::FileOps each;
    writer_fs(state, each);
}

// Where the on-disk writer's time goes: the system's calls through a seam
// that adds up each kind's wall time over every thread, in milliseconds
// (threads overlap, so the sums can pass the row's own time).
class TimedOps final : public velkaron_platform::file_ops::FileOps {
  public:
    using Path = std::filesystem::path;
    template <class T>
    using Result = velkaron_platform::file_ops::Result<T>;
    enum Kind : std::size_t { Create, Write, Hint, Close, Link, Unlink, Mkdir, Stat, FlushAll, Other, KINDS };
    static constexpr std::array<const char*, KINDS> NAMES{"create", "write", "hint", "close", "link",
                                                         "unlink", "mkdir", "stat", "flush_fs", "other"};

  private:
    static FileOps& system() { return velkaron_platform::file_ops::system_ops(); }
    template <class F>
    auto timed(Kind kind, F&& f) {
        const auto start = Clock::now();
        auto out = f();
        ns_[kind] += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        calls_[kind] += 1;
        return out;
    }
    std::array<std::atomic<std::uint64_t>, KINDS> ns_{};
    std::array<std::atomic<std::uint64_t>, KINDS> calls_{};

  public:

    Result<int> create_exclusive(const Path& p, mode_t m) override { return timed(Create, [&] { return FileOps::create_exclusive(p, m); }); }
    Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override { return timed(Write, [&] { return FileOps::write(fd, b); }); }
    Result<void> start_writeback(int fd) override { return timed(Hint, [&] { return system().start_writeback(fd); }); }
    Result<void> close(int fd) override { return timed(Close, [&] { return FileOps::close(fd); }); }
    Result<void> link(const Path& a, const Path& b) override { return timed(Link, [&] { return FileOps::link(a, b); }); }
    Result<void> unlink(const Path& p) override { return timed(Unlink, [&] { return FileOps::unlink(p); }); }
    Result<void> mkdir(const Path& p, mode_t m) override { return timed(Mkdir, [&] { return FileOps::mkdir(p, m); }); }
    Result<velkaron_platform::file_ops::Metadata> stat(const Path& p, bool f) override { return timed(Stat, [&] { return FileOps::stat(p, f); }); }
    Result<void> flush_file_system(const Path& p) override { return timed(FlushAll, [&] { return system().flush_file_system(p); }); }
    Result<void> fsync(int fd) override { return timed(Other, [&] { return FileOps::fsync(fd); }); }

    double ms(std::size_t kind) const { return static_cast<double>(ns_[kind].load()) / 1e6; }
    std::uint64_t calls(std::size_t kind) const { return calls_[kind].load(); }

};

void BM_WriterFsWhereTimeGoes(benchmark::State& state) {
    TimedOps ops;
    writer_fs(state, ops);
    for (std::size_t k = 0; k < TimedOps::KINDS; ++k) {
        if (ops.calls(k) == 0) continue;
        state.counters[std::string(TimedOps::NAMES[k]) + "_ms"] = ops.ms(k);
    }
    state.counters["flush_fs_calls"] = static_cast<double>(ops.calls(TimedOps::FlushAll));
}

// The same with nothing flushed at all: what making the files and their
// names alone costs, the floor of any flush scheme on this layout.
void BM_WriterFsUnflushed(benchmark::State& state) {
    writer_fs(state, velkaron_platform::file_ops::system_ops(), store::FlushMode::Never);
}

// The floor of any store on the object layout, measured with no store: the
// chunks the writer cuts from the same input, unencrypted and named by
// their BLAKE3 hash beforehand (neither is the file system's time), written
// by plain system calls on 1 to 8 threads, each pass beside a `cp` + `sync`
// of as many bytes as the writer rows do.
struct LayoutChunks {
    std::vector<std::size_t> ends;
    std::vector<ObjectId> ids;
    std::vector<std::string> names;
};

// Random bytes only: their chunks are all new, as the layout rows need.
const LayoutChunks& layout_chunks() {
    static const LayoutChunks chunks = [] {
        const Bytes& in = data(false);
        LayoutChunks c;
        c.ends = chunker::cut_all(in, true, 8);
        c.names.reserve(c.ends.size());
        std::size_t start = 0;
        for (const std::size_t end : c.ends) {
            c.ids.push_back(object_id(std::span(in).subspan(start, end - start)));
            c.names.push_back(reference::hex(c.ids.back()));
            start = end;
        }
        return c;
    }();
    return chunks;
}

// Linked: each chunk into a new file in "tmp", hard-linked to
// objects/AB/CD/HEX (folders made the first time one is needed), the temp
// name unlinked. Sync256: besides, the whole file system is flushed each
// time 256 files have been made since the last flush began, one flush at a
// time, by the thread that made the 256th, as the store's rule forces
// (and, as there, one that finds 1,024 made waits for the flush running).
// Flat: each chunk as a file of one folder, no links. Every kind ends with
// one flush of the whole file system. Store: each chunk put into an FsStore
// in the daemon's mode, as the writer's workers put theirs, then one sync:
// the store without the writer's encryption and batches. StoreFlushed: the
// same beside the daemon's periodic flush, a sync every second while the
// puts run.
enum class Layout { Linked, LinkedSync256, Flat, Store, StoreFlushed };

std::size_t put_all(const std::filesystem::path& root, const Bytes& in, const LayoutChunks& chunks,
                    std::size_t threads, bool periodic) {
    TimedOps ops;
    auto store = store::FsStore::open(root, store::FlushMode::Deferred, ops);
    if (!store) std::abort();
    std::atomic<std::size_t> next{0};
    std::mutex ticking;
    std::condition_variable tick;
    bool done = false;
    std::jthread flusher;
    if (periodic) {
        flusher = std::jthread([&] {
            std::unique_lock lock(ticking);
            while (!tick.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
                lock.unlock();
                if (!store::flush_if_pending(**store)) std::abort();
                lock.lock();
            }
        });
    }
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (std::size_t job = next.fetch_add(1); job < chunks.ends.size(); job = next.fetch_add(1)) {
                    const std::size_t start = job == 0 ? 0 : chunks.ends[job - 1];
                    if (!(*store)->put(chunks.ids[job], std::span(in).subspan(start, chunks.ends[job] - start))) std::abort();
                }
            });
        }
    }
    {
        std::lock_guard lock(ticking);
        done = true;
    }
    tick.notify_all();
    if (flusher.joinable()) flusher.join();
    if (!(*store)->sync()) std::abort();
    store->reset();
    return ops.calls(TimedOps::FlushAll);
}

void must(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::abort();
}

void write_chunk_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    must(fd >= 0, "open");
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        must(n > 0, "write");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    must(::close(fd) == 0, "close");
}

// The number of flushes of the whole file system made.
std::size_t write_layout(const std::filesystem::path& root, const Bytes& in, const LayoutChunks& chunks,
                         Layout layout, std::size_t threads) {
    if (layout == Layout::Store || layout == Layout::StoreFlushed) {
        return put_all(root, in, chunks, threads, layout == Layout::StoreFlushed);
    }
    const std::string objects = (root / "objects").string();
    const std::string tmp = (root / "tmp").string();
    std::filesystem::create_directories(objects);
    std::filesystem::create_directories(tmp);
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(root_fd >= 0, "open root");
    std::array<std::atomic<std::uint64_t>, 1024> leaves{};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> since_flush{0};
    std::atomic<std::size_t> flushes{1};
    std::mutex flushing;
    auto work = [&](std::size_t thread) {
        std::size_t made = 0;
        for (std::size_t job = next.fetch_add(1); job < chunks.ends.size(); job = next.fetch_add(1)) {
            const std::size_t start = job == 0 ? 0 : chunks.ends[job - 1];
            const auto bytes = std::span(in).subspan(start, chunks.ends[job] - start);
            const std::string& name = chunks.names[job];
            if (layout == Layout::Flat) {
                write_chunk_file(tmp + "/" + name, bytes);
                continue;
            }
            const std::string temp = tmp + "/" + std::to_string(thread) + "-" + std::to_string(made++);
            write_chunk_file(temp, bytes);
            const std::string level1 = objects + "/" + name.substr(0, 2);
            const std::string level2 = level1 + "/" + name.substr(2, 2);
            const std::size_t leaf = std::stoul(name.substr(0, 4), nullptr, 16);
            const std::uint64_t bit = std::uint64_t{1} << (leaf % 64);
            if ((leaves[leaf / 64].load(std::memory_order_relaxed) & bit) == 0) {
                if (::mkdir(level2.c_str(), 0700) != 0) {
                    must(errno == ENOENT || errno == EEXIST, "mkdir");
                    if (errno == ENOENT) {
                        must(::mkdir(level1.c_str(), 0700) == 0 || errno == EEXIST, "mkdir");
                        must(::mkdir(level2.c_str(), 0700) == 0 || errno == EEXIST, "mkdir");
                    }
                }
                leaves[leaf / 64].fetch_or(bit, std::memory_order_relaxed);
            }
            must(::link(temp.c_str(), (level2 + "/" + name).c_str()) == 0 || errno == EEXIST, "link");
            must(::unlink(temp.c_str()) == 0, "unlink");
            if (layout == Layout::LinkedSync256 && since_flush.fetch_add(1) + 1 >= store::SYNC_THRESHOLD) {
                std::unique_lock one(flushing, std::try_to_lock);
                if (!one.owns_lock() && since_flush.load() >= store::SYNC_BACKLOG) one.lock();
                if (one.owns_lock() && since_flush.load() >= store::SYNC_THRESHOLD) {
                    since_flush.store(0);
                    must(::syncfs(root_fd) == 0, "syncfs");
                    flushes.fetch_add(1);
                }
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work, t);
    }
    must(::syncfs(root_fd) == 0, "syncfs");
    ::close(root_fd);
    return flushes.load();
}

void layout_ceiling(benchmark::State& state, Layout layout) {
    const Bytes& in = data(false);
    const LayoutChunks& chunks = layout_chunks();
    std::size_t flushes = 0;
    beside_copy_and_sync(state, in, [&](const std::filesystem::path& root) {
        flushes += write_layout(root, in, chunks, layout, static_cast<std::size_t>(state.range(1)));
        return 0;
    });
    state.counters["files"] = static_cast<double>(chunks.ends.size());
    state.counters["flushes"] = static_cast<double>(flushes) / static_cast<double>(state.iterations());
}

void BM_LayoutCeiling(benchmark::State& state) {
    layout_ceiling(state, Layout::Linked);
}

void BM_LayoutCeilingSync256(benchmark::State& state) {
    layout_ceiling(state, Layout::LinkedSync256);
}

void BM_FlatFilesCeiling(benchmark::State& state) {
    layout_ceiling(state, Layout::Flat);
}

void BM_StorePutsOnly(benchmark::State& state) {
    layout_ceiling(state, Layout::Store);
}

void BM_StorePutsFlushedEachSecond(benchmark::State& state) {
    layout_ceiling(state, Layout::StoreFlushed);
}

// The writer into an FsStore and the store fed the same chunks directly,
// one pass of each an iteration in the same folder, their rates side by
// side: "of store" is the writer's share of what the store takes alone.
void BM_WriterFsOfStore(benchmark::State& state) {
    const Bytes& in = data(false);
    const LayoutChunks& chunks = layout_chunks();
    const auto threads = static_cast<std::size_t>(state.range(1));
    const auto root = bench_root();
    double store_s = 0;
    double writer_s = 0;
    double writer_cpu_s = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        put_all(root, in, chunks, threads, false);
        store_s += seconds_since(start);
        std::filesystem::remove_all(root);
        ::sync();
        start = Clock::now();
        const double cpu_start = cpu_seconds();
        {
            auto store = store::FsStore::open(root, store::FlushMode::Deferred);
            if (!store) std::abort();
            write_blob(**store, in, threads);
        }
        writer_s += seconds_since(start);
        writer_cpu_s += cpu_seconds() - cpu_start;
        std::filesystem::remove_all(root);
        ::sync();
    }
    const double bytes = static_cast<double>(in.size()) * static_cast<double>(state.iterations());
    state.counters["store GB/s"] = bytes / store_s / 1e9;
    state.counters["writer GB/s"] = bytes / writer_s / 1e9;
    state.counters["of store"] = store_s / writer_s;
    state.counters["cores"] = writer_cpu_s / writer_s;
}

void BM_ReadRange1MiB(benchmark::State& state) {
    const Bytes& all = data(false);
    const std::size_t size = std::min<std::size_t>(all.size(), 256 << 20);
    store::MemStore store;
    auto blob = writer::encode_bytes(std::span(all).first(size), secret(), store);
    if (!blob) std::abort();
    reader::NoFetch none;
    for (auto _ : state) {
        reader::BlobReader r(store, none, *blob);
        for (std::uint64_t at = 0; at < size; at += 1 << 20) {
            auto piece = r.read_range(at, 1 << 20);
            if (!piece) std::abort();
            benchmark::DoNotOptimize(piece->data());
        }
    }
    rate(state, size);
}

void BM_Sync256Pending(benchmark::State& state) {
    const auto root = bench_root();
    std::vector<Bytes> objects(store::SYNC_THRESHOLD);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        objects[i].resize(64 << 10);
        velkaron_crypto::random::fill_random(objects[i]);
    }
    std::size_t total = 0;
    for (const Bytes& o : objects) total += o.size();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = store::FsStore::open(root, store::FlushMode::Deferred);
        if (!store) std::abort();
        for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
            if (!(*store)->put(object_id(objects[i]), objects[i])) std::abort();
        }
        state.ResumeTiming();
        // The 256th put flushes and links all 256.
        if (!(*store)->put(object_id(objects.back()), objects.back())) std::abort();
        state.PauseTiming();
        if ((*store)->has_pending()) std::abort();
        store->reset();
        std::filesystem::remove_all(root);
        state.ResumeTiming();
    }
    rate(state, total);
}

void per_data(benchmark::internal::Benchmark* b) {
    b->ArgNames({"zeros"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

void per_data_and_threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"zeros", "threads"});
    for (const int zeros : {0, 1}) {
        for (const int threads : {1, 2, 4, 8}) b->Args({zeros, threads});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

// The ceilings of the layout: random bytes only, whose chunks are all new.
void random_and_threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"zeros", "threads"});
    for (const int threads : {1, 2, 4, 8}) b->Args({0, threads});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_Memcpy)->Apply(per_data);
BENCHMARK(BM_Blake3)->Apply(per_data);
BENCHMARK(BM_Chunking)->Apply(per_data);
BENCHMARK(BM_ChunkingThreads)->Apply(per_data_and_threads);
BENCHMARK(BM_Encrypt)->Apply(per_data);
BENCHMARK(BM_WriterMem)->Apply(per_data_and_threads);
BENCHMARK(BM_WriterFs)->Apply(per_data_and_threads);
BENCHMARK(BM_WriterFsNoHint)->Apply(per_data_and_threads);
BENCHMARK(BM_WriterFsFlushEach)->Apply(per_data_and_threads);
BENCHMARK(BM_WriterFsWhereTimeGoes)->Apply(per_data_and_threads);
BENCHMARK(BM_WriterFsUnflushed)->Apply(per_data_and_threads);
BENCHMARK(BM_LayoutCeiling)->Apply(random_and_threads);
BENCHMARK(BM_LayoutCeilingSync256)->Apply(random_and_threads);
BENCHMARK(BM_FlatFilesCeiling)->Apply(random_and_threads);
BENCHMARK(BM_StorePutsOnly)->Apply(random_and_threads);
BENCHMARK(BM_StorePutsFlushedEachSecond)->Apply(random_and_threads);
BENCHMARK(BM_WriterFsOfStore)->Apply(random_and_threads);
BENCHMARK(BM_ReadRange1MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sync256Pending)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
