// The mounted view against a plain folder of the same disk and the stored
// layout's own floor (layout_floor.hpp: the same bytes as 64 KiB objects,
// one file each, each synced, read back by 64 threads; in 256 folders, and
// in the store's own two levels of folders), in one run: one
// velkarond in a network namespace, its files mounted through FUSE. Each
// figure is printed beside the plain folder's and the floor's of the same
// run, and each goal of the view beside its figure:
// - one file of 1 GiB written in 1 MiB blocks until the daemon has saved it
//   (`flush`), against the floor's write: at most 1.25x (each goal against
//   both floors);
// - that file read back cold (the view mounted again, every cache of the
//   machine dropped as a restart drops them), against the floor's cold
//   read: at most 1.25x; and warm, read twice more at once (the second of
//   them), against a plain folder: at most 1.7x;
// - tar -x of some 4,500 small files (made the same way every run): at most
//   5x;
// - the daemon's resident memory while it writes and reads the 1 GiB: at
//   most 256 MiB above its idle figure.
// Then, as before, 1 GiB in 256 files copied in with cp -r and read back
// cold. Needs root and /dev/fuse (says so otherwise). With
// VELKARON_BENCH_MOUNT=tar only the small files are measured, in five rounds;
// with VELKARON_BENCH_MOUNT=read only the reads of the large file, in three
// rounds (with the daemon's resident memory above its idle figure while it
// reads cold, and the same file served by FUSE alone read beside it, cold
// and warm, and its bytes as the store's chunks read cold and opened with
// nothing else: sealed_floor.hpp), after a look at what the kernel kept of
// it once it was saved;
// with VELKARON_BENCH_MOUNT=write only the write + `flush` of 1 GiB, in three
// (each beside the floor's write of its bytes, and beside its bytes sealed
// as the store's chunks and written alone);
// with VELKARON_BENCH_MOUNT=commit only a commit of 3,000 small files
// (written, then saved by `flush`), its write phase as the daemon logs it,
// alone and while another program (this one, as `--writer FOLDER`) makes
// files in the folder as `git add` does, three rounds each, with
// VELKARON_BENCH_SPIN spinning processes beside it all when given.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "bench/velkarond/fuse_floor.hpp"
#include "bench/velkarond/layout_floor.hpp"
#include "bench/velkarond/sealed_floor.hpp"
#include "platform/allocator.hpp"
#include "velkarond/tests/devices/page_cache.hpp"
#include "velkarond/tests/devices/world.hpp"

namespace bench_velkarond_mount {
namespace {

using namespace testbed;

constexpr std::size_t FILES = 256;
constexpr std::size_t FILE_BYTES = 4 << 20;  // 256 × 4 MiB = 1 GiB
constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t BIG_BYTES = std::size_t{1} << 30;
constexpr std::size_t SMALL_FILES = 4500;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
constexpr double MIB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Every file below the folder (or the file itself) leaves the page cache.
void drop_pages(const fs::path& root) {
    const auto drop = [](const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    };
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) return drop(root);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) drop(it->path());
    }
}

std::uint64_t read_file(const fs::path& p, std::vector<char>& buffer) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total;
}

// Reads every file below the folder (or the file itself); the bytes read.
std::uint64_t read_all(const fs::path& root) {
    std::vector<char> buffer(BLOCK);
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) return read_file(root, buffer);
    std::uint64_t total = 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) total += read_file(it->path(), buffer);
    }
    return total;
}

struct Timed {
    std::uint64_t bytes = 0;
    double seconds = 0;
};

// read_all of the folder or file, with the seconds it took.
Timed timed_read(const fs::path& root) {
    const auto started = Clock::now();
    const std::uint64_t bytes = read_all(root);
    return {bytes, seconds_since(started)};
}

// The bytes written in 1 MiB blocks; fsync'd before the close when asked.
bool write_big(const fs::path& p, const std::vector<std::uint64_t>& words, bool sync) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(words.data());
    bool ok = true;
    for (std::size_t at = 0; ok && at < BIG_BYTES; at += BLOCK) {
        ok = ::write(fd, bytes + at, BLOCK) == static_cast<ssize_t>(BLOCK);
    }
    if (ok && sync) ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

bool copy_into(const fs::path& from, const fs::path& into) {
    return run_command("cp -r '" + from.string() + "' '" + into.string() + "/'");
}

// Some 4,500 files in 90 folders, most of them a few KiB, a few of them
// hundreds, like a source tree; the same every run.
void make_small_tree(const fs::path& root) {
    std::mt19937_64 gen(7);
    std::lognormal_distribution<double> size_of(8.3, 1.2);  // median ~4 KiB, mean ~8 KiB
    std::vector<char> bytes;
    for (std::size_t f = 0; f < SMALL_FILES; ++f) {
        const fs::path dir = root / ("part-" + std::to_string(f / 500)) / ("dir-" + std::to_string(f % 10));
        fs::create_directories(dir);
        bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(size_of(gen)), 1 << 20));
        for (auto& c : bytes) c = static_cast<char>('a' + gen() % 26);  // text-like
        std::FILE* out = std::fopen((dir / ("file-" + std::to_string(f) + ".txt")).c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

bool mount_at(const Device& d, const fs::path& point) {
    table::MountArgs args;
    args.path = point.string();
    if (auto m = d.ask<table::PathReply>(args); !m) {
        std::printf("mount: %s\n", m.error().text.c_str());
        return false;
    }
    return wait_for(
        [&] {
            auto s = d.ask<table::StatusReply>(table::StatusArgs{});
            return s && s->mounted == point.string();
        },
        60s, 10ms);
}

bool flush(const Device& d) {
    auto flushed = d.ask<table::FlushReply>(table::FlushArgs{});
    if (!flushed) std::printf("flush: %s\n", flushed.error().text.c_str());
    return static_cast<bool>(flushed);
}

// The daemon's resident bytes, sampled every 10 ms while it runs: the
// highest figure since the last reset.
class Resident {
  public:
    explicit Resident(pid_t pid)
        : path_("/proc/" + std::to_string(pid) + "/status"), stat_path_("/proc/" + std::to_string(pid) + "/stat") {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const std::uint64_t now = current();
                for (std::uint64_t seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Resident() {
        stop_.store(true);
        thread_.join();
    }
    std::uint64_t current() const {
        std::ifstream in(path_);
        std::string word;
        while (in >> word) {
            if (word == "VmRSS:") {
                std::uint64_t kib = 0;
                in >> kib;
                return kib * 1024;
            }
        }
        return 0;
    }
    void reset() { peak_.store(current()); }
    std::uint64_t peak() const { return peak_.load(); }
    // The processor seconds the daemon has spent, user and system.
    double cpu_seconds() const {
        std::ifstream in(stat_path_);
        std::string line;
        std::getline(in, line);
        // The name in parentheses may hold spaces; the fields after it are plain.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) user = std::stoull(field);
            if (i == 15) system = std::stoull(field);
        }
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    std::string path_;
    std::string stat_path_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

void row(const char* what, double mount_s, double plain_s, std::uint64_t bytes) {
    const double g = static_cast<double>(bytes) / GIB;
    std::printf("%-34s mount %7.2f s (%7.1f MiB/s)   plain folder %7.2f s (%7.1f MiB/s)   %.2fx\n", what, mount_s,
                g * 1024.0 / mount_s, plain_s, g * 1024.0 / plain_s, mount_s / plain_s);
}

// The floors of the two shapes, named as the rows and goals name them.
constexpr const char* FLAT_FLOOR = "layout floor";
constexpr const char* STORE_FLOOR = "store layout";

// The same figure of a floor, on a line of its own below.
void floor_row(double mount_s, double floor_s, std::uint64_t bytes, layout::Shape shape = layout::Shape::Flat) {
    const double g = static_cast<double>(bytes) / GIB;
    const bool flat = shape == layout::Shape::Flat;
    std::printf("%-34s mount %7.2f s (%7.1f MiB/s)   %-12s %7.2f s (%7.1f MiB/s)   %.2fx\n",
                flat ? "  against the floor (256 folders)" : "  against the store's own layout", mount_s,
                g * 1024.0 / mount_s, flat ? FLAT_FLOOR : STORE_FLOOR, floor_s, g * 1024.0 / floor_s, mount_s / floor_s);
}

// A figure beside FUSE alone's, or FUSE alone's beside another peer.
void fuse_row(const char* what, double s, double peer_s, const char* peer = "FUSE alone") {
    const double g = static_cast<double>(BIG_BYTES) / GIB;
    std::printf("%-34s %7.2f s (%7.1f MiB/s)   %-12s %7.2f s (%7.1f MiB/s)   %.2fx\n", what, s, g * 1024.0 / s, peer,
                peer_s, g * 1024.0 / peer_s, s / peer_s);
}

void goal(const char* what, double mount_s, const char* peer, double peer_s, double most) {
    const double ratio = mount_s / peer_s;
    std::printf("goal %-30s mount %7.2f s   %-12s %7.2f s   %6.2fx   (goal at most %.2fx: %s)\n", what, mount_s, peer,
                peer_s, ratio, most, ratio <= most ? "met" : "NOT MET");
}

// The median of some ratios with no goal of their own, for reading the
// goals beside them.
void median_ratios(const char* what, const char* peer, std::vector<double> ratios) {
    std::ranges::sort(ratios);
    std::printf("     %-30s median %.2fx %s, lowest %.2fx, highest %.2fx\n", what, ratios[ratios.size() / 2], peer,
                ratios.front(), ratios.back());
}

// The median of some ratios beside a goal, with the lowest and highest.
void goal_ratios(const char* what, const char* peer, std::vector<double> ratios, double most) {
    std::ranges::sort(ratios);
    const double median = ratios[ratios.size() / 2];
    std::printf("goal %-30s median %.2fx %s (goal at most %.2fx: %s), lowest %.2fx, highest %.2fx\n", what, median,
                peer, most, median <= most ? "met" : "NOT MET", ratios.front(), ratios.back());
}

// Every cache dropped as a restart drops them; where that cannot be done,
// the pages of the store, the plain copies and the floor at least.
void drop_cold(const std::vector<fs::path>& roots) {
    if (layout::drop_caches()) return;
    static bool told = false;
    if (!told) std::printf("the caches cannot be dropped: only the files' pages are (the inodes stay cached)\n");
    told = true;
    for (const auto& root : roots) drop_pages(root);
}

std::span<const std::uint8_t> bytes_of(const std::vector<std::uint64_t>& words) {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), BIG_BYTES};
}

// A floor written by `write` from an empty folder, after the writes before
// it are on disk: its seconds, or none.
template <class F>
std::optional<double> timed_floor(const fs::path& root, const F& write) {
    std::error_code ec;
    fs::remove_all(root, ec);
    ::sync();
    const auto started = Clock::now();
    const bool ok = write();
    const double took = seconds_since(started);
    if (!ok) {
        std::printf("the floor in %s could not be written\n", root.filename().c_str());
        return std::nullopt;
    }
    return took;
}

// The layout's floor written with the bytes in the shape.
std::optional<double> write_floor(const fs::path& root, const std::vector<std::uint64_t>& words,
                                  layout::Shape shape = layout::Shape::Flat) {
    return timed_floor(root, [&] { return layout::write(root, bytes_of(words), shape); });
}

struct BigReads {
    double mount_cold = 0, plain_cold = 0, floor_cold = 0, store_floor_cold = 0, mount_warm = 0, plain_warm = 0;
    double fuse_cold = 0, fuse_warm = 0;
    // The store's chunks read cold and opened, with nothing else.
    double sealed_cold = 0;
};

// The floors of one run, in the two shapes; and, where it is mounted, the
// file FUSE alone serves from a copy of its own (fuse_floor.hpp).
struct Floors {
    fs::path flat, store;
    fs::path fuse{};
    fs::path fuse_backing{};
    // The sealed chunks (sealed_floor.hpp), and what opens them once they
    // are written for reading.
    fs::path sealed{};
    const sealed::Keys* sealed_keys = nullptr;
};

// The large file read cold from each folder and the floor (every cache
// dropped first; the view mounted anew by the caller), then warm at once,
// with the rows printed and the share of its pages the kernel kept after
// the cold read. The daemon's resident peak while it reads cold goes into
// `busy` when asked.
BigReads read_big(const fs::path& point, const fs::path& plain, const Floors& floor, const fs::path& data_dir,
                  Resident* resident = nullptr, std::uint64_t* busy = nullptr) {
    drop_cold({data_dir, plain / "big.bin", floor.flat, floor.store, floor.fuse_backing, floor.sealed});
    if (resident) resident->reset();
    BigReads r;
    const Timed cold_mount = timed_read(point / "big.bin");
    r.mount_cold = cold_mount.seconds;
    if (resident && busy) *busy = std::max(*busy, resident->peak());
    const Timed cold_plain = timed_read(plain / "big.bin");
    r.plain_cold = cold_plain.seconds;
    const auto started = Clock::now();
    const std::uint64_t cold_floor = layout::read(floor.flat, BIG_BYTES);
    r.floor_cold = seconds_since(started);
    const auto store_started = Clock::now();
    const std::uint64_t cold_store_floor = layout::read(floor.store, BIG_BYTES, layout::Shape::Store);
    r.store_floor_cold = seconds_since(store_started);
    std::uint64_t cold_sealed = BIG_BYTES;
    if (floor.sealed_keys) {
        const auto sealed_started = Clock::now();
        cold_sealed = sealed::read(floor.sealed, *floor.sealed_keys);
        r.sealed_cold = seconds_since(sealed_started);
    }
    const bool fuse = !floor.fuse.empty();
    const Timed cold_fuse = fuse ? timed_read(floor.fuse / fuse_floor::NAME) : Timed{BIG_BYTES, 0};
    r.fuse_cold = cold_fuse.seconds;
    const double kept_mount = cached_share(point / "big.bin");
    const double kept_plain = cached_share(plain / "big.bin");
    // The first read after a cold one still pays the kernel's promotion of
    // every page it holds, one 4 KiB page at a time through FUSE against
    // 2 MiB folios in the plain folder; warm is the read after that, the
    // pace of a file in use.
    const Timed again_mount = timed_read(point / "big.bin");
    const Timed again_plain = timed_read(plain / "big.bin");
    // What the daemon spends while the kernel serves the file from its cache.
    const double cpu_before = resident ? resident->cpu_seconds() : 0;
    const Timed warm_mount = timed_read(point / "big.bin");
    const double daemon_cpu = resident ? resident->cpu_seconds() - cpu_before : 0;
    r.mount_warm = warm_mount.seconds;
    const Timed warm_plain = timed_read(plain / "big.bin");
    r.plain_warm = warm_plain.seconds;
    if (fuse) (void)timed_read(floor.fuse / fuse_floor::NAME);
    const Timed warm_fuse = fuse ? timed_read(floor.fuse / fuse_floor::NAME) : Timed{BIG_BYTES, 0};
    r.fuse_warm = warm_fuse.seconds;
    for (const auto got : {cold_mount.bytes, cold_plain.bytes, cold_floor, cold_store_floor, again_mount.bytes, again_plain.bytes,
                           warm_mount.bytes, warm_plain.bytes, cold_fuse.bytes, warm_fuse.bytes, cold_sealed}) {
        if (got != BIG_BYTES) std::printf("read back %llu bytes of 1 GiB\n", static_cast<unsigned long long>(got));
    }
    row("cold read of 1 GiB (one file)", r.mount_cold, r.plain_cold, BIG_BYTES);
    floor_row(r.mount_cold, r.floor_cold, BIG_BYTES);
    floor_row(r.mount_cold, r.store_floor_cold, BIG_BYTES, layout::Shape::Store);
    if (floor.sealed_keys) {
        fuse_row("  against the chunks opened alone", r.mount_cold, r.sealed_cold, "chunks alone");
        fuse_row("  chunks alone against the floor", r.sealed_cold, r.floor_cold, "layout floor");
    }
    if (fuse) {
        fuse_row("  against FUSE alone", r.mount_cold, r.fuse_cold);
        fuse_row("  FUSE alone against the floor", r.fuse_cold, r.floor_cold, "layout floor");
    }
    std::printf("%-34s mount %6.1f %%   plain folder %6.1f %%\n", "  pages kept by the kernel after", 100 * kept_mount,
                100 * kept_plain);
    row("first read again of 1 GiB", again_mount.seconds, again_plain.seconds, BIG_BYTES);
    row("warm read of 1 GiB (one file)", r.mount_warm, r.plain_warm, BIG_BYTES);
    if (resident) std::printf("%-34s %6.0f ms of the daemon's processor time\n", "  meanwhile", 1000 * daemon_cpu);
    if (fuse) {
        fuse_row("  against FUSE alone", r.mount_warm, r.fuse_warm);
        fuse_row("  FUSE alone against a plain folder", r.fuse_warm, r.plain_warm, "plain folder");
    }
    return r;
}

// tar -x of the small files into the plain folder and the mount (each
// into `into` below them), then until saved (mount) and synced (plain); the
// seconds of the two tar runs, or none when one failed.
std::optional<std::pair<double, double>> untar_both(const Device& desk, const fs::path& archive,
                                                    const fs::path& plain, const fs::path& point,
                                                    const std::string& into = "") {
    for (const auto& dir : {plain / into, point / into}) fs::create_directories(dir);
    drop_pages(archive);
    (void)read_all(archive);
    auto started = Clock::now();
    const bool untar_plain = run_command("tar -xf '" + archive.string() + "' -C '" + (plain / into).string() + "'");
    const double plain_untar = seconds_since(started);
    ::sync();
    const double plain_untar_synced = seconds_since(started);
    started = Clock::now();
    const bool untar_mount = run_command("tar -xf '" + archive.string() + "' -C '" + (point / into).string() + "'");
    const double mount_untar = seconds_since(started);
    (void)flush(desk);
    const double mount_untar_saved = seconds_since(started);
    if (!untar_plain || !untar_mount) {
        std::printf("tar -x failed\n");
        return std::nullopt;
    }
    std::printf("%-34s mount %7.2f s   plain folder %7.2f s   %.2fx\n", "tar -x of 4,500 small files", mount_untar,
                plain_untar, mount_untar / plain_untar);
    std::printf("%-34s mount %7.2f s   plain folder %7.2f s   %.2fx\n", "  until saved (mount) / synced",
                mount_untar_saved, plain_untar_synced, mount_untar_saved / plain_untar_synced);
    return std::pair{mount_untar, plain_untar};
}

// VELKARON_BENCH_MOUNT=read: the large file written once into each folder,
// what the kernel still holds of the mount's copy a while after it was
// saved (and a warm read of it), then three rounds of a cold read after a
// new mount and a warm read, the floor read cold beside each. The median
// ratios beside the goals.
int reads_only(const Device& desk, const std::vector<std::uint64_t>& big, const fs::path& plain,
               const fs::path& point, const Floors& floor, const fs::path& data_dir) {
    if (!write_big(plain / "big.bin", big, true) || !write_big(point / "big.bin", big, false) || !flush(desk) ||
        !write_floor(floor.flat, big) || !write_floor(floor.store, big, layout::Shape::Store)) {
        std::printf("writing 1 GiB failed\n");
        return 1;
    }
    // The chunks sealed and opened with nothing else, beside the floor.
    std::error_code ec;
    fs::remove_all(floor.sealed, ec);
    const auto keys = sealed::write(floor.sealed, bytes_of(big));
    if (!keys) std::printf("the sealed chunks could not be written: they are left out\n");
    // FUSE alone, from a copy of its own, so that it reads cold beside the
    // plain folder's.
    Floors with_fuse = floor;
    if (keys) with_fuse.sealed_keys = &*keys;
    with_fuse.fuse = floor.fuse_backing.parent_path() / "served";
    std::unique_ptr<fuse_floor::Served> served;
    fs::create_directories(floor.fuse_backing.parent_path());
    if (write_big(floor.fuse_backing, big, true)) served = fuse_floor::Served::mount(with_fuse.fuse, floor.fuse_backing);
    if (!served) {
        std::printf("FUSE alone could not be mounted: it is left out\n");
        with_fuse.fuse.clear();
    }
    // The commit after the save folds the saved file back into the tree;
    // unchanged, it keeps its pages.
    std::this_thread::sleep_for(2s);
    std::printf("%-34s mount %6.1f %%   plain folder %6.1f %%\n", "pages kept 2 s after the save",
                100 * cached_share(point / "big.bin"), 100 * cached_share(plain / "big.bin"));
    const Timed mount_after_save = timed_read(point / "big.bin");
    const Timed plain_after_save = timed_read(plain / "big.bin");
    row("read of 1 GiB after its save", mount_after_save.seconds, plain_after_save.seconds, BIG_BYTES);
    std::vector<double> cold, cold_store, warm, above, fuse_cold, mount_fuse_cold, fuse_warm, sealed_cold, mount_sealed;
    Resident resident(desk.pid());
    for (int round = 0; round < 3; ++round) {
        (void)desk.ask<table::Done>(table::UnmountArgs{});
        if (!mount_at(desk, point)) {
            std::printf("the view did not mount again\n");
            return 1;
        }
        // Idle: mounted anew, nothing open yet.
        const std::uint64_t idle = resident.current();
        std::uint64_t busy = idle;
        const BigReads r = read_big(point, plain, with_fuse, data_dir, &resident, &busy);
        cold.push_back(r.mount_cold / r.floor_cold);
        if (served) {
            fuse_cold.push_back(r.fuse_cold / r.floor_cold);
            mount_fuse_cold.push_back(r.mount_cold / r.fuse_cold);
            fuse_warm.push_back(r.fuse_warm / r.plain_warm);
        }
        cold_store.push_back(r.mount_cold / r.store_floor_cold);
        if (keys) {
            sealed_cold.push_back(r.sealed_cold / r.floor_cold);
            mount_sealed.push_back(r.mount_cold / r.sealed_cold);
        }
        warm.push_back(r.mount_warm / r.plain_warm);
        above.push_back((static_cast<double>(busy) - static_cast<double>(idle)) / MIB);
        std::printf("%-34s idle %7.1f MiB   busy %7.1f MiB   %6.1f MiB above idle\n", "  resident memory, cold read",
                    static_cast<double>(idle) / MIB, static_cast<double>(busy) / MIB, above.back());
    }
    std::ranges::sort(above);
    std::printf("\n");
    goal_ratios("cold read of 1 GiB", "the layout floor", cold, 1.25);
    goal_ratios("cold read of 1 GiB", "the store's layout", cold_store, 1.25);
    goal_ratios("warm read of 1 GiB", "a plain folder", warm, 1.7);
    if (keys) {
        median_ratios("cold read, chunks alone", "the layout floor", sealed_cold);
        median_ratios("cold read, mount", "the chunks alone", mount_sealed);
    }
    if (served) {
        median_ratios("cold read, FUSE alone", "the layout floor", fuse_cold);
        median_ratios("cold read, mount", "FUSE alone", mount_fuse_cold);
        median_ratios("warm read, FUSE alone", "a plain folder", fuse_warm);
    }
    std::printf("goal %-30s median %.1f MiB above idle (goal at most 256 MiB: %s), highest %.1f MiB\n",
                "resident memory, cold read", above[1], above[1] <= 256.0 ? "met" : "NOT MET", above.back());
    return 0;
}


// Another program writing in the folder, as `git add` does: a file made
// under a temporary name, written, closed and renamed, with a look at a
// name first and a new folder every 256 files, until it is stopped; and,
// as its look over the index does, three threads that look at the files
// made so far, one after another.
[[noreturn]] void writer(const char* folder) {
    static std::atomic<std::uint64_t> made{0};
    for (int t = 0; t < 3; ++t) {
        std::thread([folder] {
            char path[4096];
            for (std::uint64_t k = 0;; ++k) {
                const std::uint64_t n = made.load();
                if (n == 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                const std::uint64_t at = k % n;
                std::snprintf(path, sizeof path, "%s/d-%llu/obj-%llu", folder,
                              static_cast<unsigned long long>(at / 256), static_cast<unsigned long long>(at));
                struct stat st {};
                (void)::lstat(path, &st);
            }
        }).detach();
    }
    std::vector<char> bytes(8192);
    std::mt19937_64 gen(static_cast<std::uint64_t>(::getpid()));
    char dir[4096], tmp[4096], obj[4096];
    for (std::uint64_t n = 0;; ++n) {
        std::snprintf(dir, sizeof dir, "%s/d-%llu", folder, static_cast<unsigned long long>(n / 256));
        if (n % 256 == 0) ::mkdir(dir, 0755);
        std::snprintf(tmp, sizeof tmp, "%s/tmp-%llu", dir, static_cast<unsigned long long>(n));
        std::snprintf(obj, sizeof obj, "%s/obj-%llu", dir, static_cast<unsigned long long>(n));
        struct stat st {};
        (void)::lstat(obj, &st);
        for (auto& c : bytes) c = static_cast<char>(gen());
        const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0) ::_exit(1);
        const std::size_t size = 1024 + gen() % (bytes.size() - 1024);
        if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) ::_exit(1);
        ::close(fd);
        if (::rename(tmp, obj) != 0) ::_exit(1);
        made.store(n + 1);
    }
}

// Processes that spin on a core each until stopped.
class Spinners {
  public:
    explicit Spinners(int count) {
        for (int k = 0; k < count; ++k) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (volatile std::uint64_t x = 0;; x = x + 1) {
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Spinners() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

// This program as it was started: through its link, which names it.
std::string self;

// The writer in its own process: this program run again, or with `git`
// `git add` of the folder's files into a new repository there.
class Writer {
  public:
    Writer(const fs::path& folder, bool git) {
        fs::create_directories(folder);
        pid_ = ::fork();
        // A group of its own, so that git goes with the shell.
        if (pid_ == 0) ::setpgid(0, 0);
        if (pid_ > 0) ::setpgid(pid_, pid_);
        if (pid_ == 0 && git) {
            const std::string script = "cd '" + folder.string() + "' && git init -q && git add -A";
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ == 0) {
            ::execl(self.c_str(), self.c_str(), "--writer", folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Writer() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A commit as the daemon logs it.
struct Logged {
    std::size_t entries = 0, files = 0;
    double encode_ms = 0, write_ms = 0;
};

// The commit of the most files among those logged after `from`.
std::optional<Logged> largest_commit(const std::string& log, std::size_t from) {
    static const std::regex line(R"(committed (\d+) entries, (\d+) files encoded in ([0-9.]+) ms, written in ([0-9.]+) ms)");
    std::optional<Logged> best;
    const std::string tail = log.substr(std::min(from, log.size()));
    for (std::sregex_iterator it(tail.begin(), tail.end(), line), end; it != end; ++it) {
        Logged l{std::stoul((*it)[1]), std::stoul((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])};
        if (!best || l.files > best->files) best = l;
    }
    return best;
}

constexpr std::size_t COMMIT_FILES = 3000;

// 3,000 small files in 30 folders, median ~4 KiB, bytes of the round's own,
// written by four threads at once so that they are in before the
// committer's longest wait; the seconds it took.
double write_small_files(const fs::path& root, std::uint64_t round) {
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 gen(round * 4 + t);
            std::lognormal_distribution<double> size_of(8.3, 1.0);
            std::vector<char> bytes;
            for (std::size_t f = t; f < COMMIT_FILES; f += 4) {
                const fs::path dir = root / ("dir-" + std::to_string(f % 30));
                std::error_code ec;
                fs::create_directories(dir, ec);
                bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(size_of(gen)), 256 << 10));
                for (auto& c : bytes) c = static_cast<char>('a' + gen() % 26);
                const int fd = ::open((dir / ("file-" + std::to_string(f) + ".txt")).c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                (void)!::write(fd, bytes.data(), bytes.size());
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    return seconds_since(started);
}

// VELKARON_BENCH_MOUNT=commit.
int commits_only(const Device& desk, const fs::path& point) {
    int spin = 0;
    if (const char* s = std::getenv("VELKARON_BENCH_SPIN")) spin = std::atoi(s);
    Spinners spinners(spin);
    if (spin > 0) std::printf("%d spinning processes beside it all\n", spin);
    const char* other_is = std::getenv("VELKARON_BENCH_OTHER");
    const bool git = other_is != nullptr && std::string_view(other_is) == "git";
    // git add of the very files being saved, as after an archive unpacked.
    const bool git_same = other_is != nullptr && std::string_view(other_is) == "git-same";
    if (git) std::printf("the other program: git add of 3,000 files saved before\n");
    if (git_same) std::printf("the other program: git add of the 3,000 files being saved\n");
    std::vector<double> alone, beside;
    std::uint64_t round = 0;
    for (int r = 0; r < 3; ++r) {
        for (const bool busy : {false, true}) {
            ++round;
            const fs::path busy_at = point / ("busy-" + std::to_string(round));
            if (busy && git) {
                (void)write_small_files(busy_at, 1000 + round);
                (void)flush(desk);
            }
            const fs::path root = point / ("commit-" + std::to_string(round));
            const double wrote = write_small_files(root, round);
            // Started once the files are in and before the save, so that
            // the commit of the 3,000 is one and runs beside it.
            std::optional<Writer> other;
            if (busy) other.emplace(git_same ? root : busy_at, git || git_same);
            const std::size_t from = desk.run_log().size();
            const auto started = Clock::now();
            const bool saved = flush(desk);
            const double flushed = seconds_since(started);
            if (other) other->stop();
            // The commits up to the save's: the largest holds the 3,000.
            const std::string log = desk.run_log();
            // The writer's files are saved before the next round.
            (void)flush(desk);
            const auto logged = largest_commit(log, from);
            if (!saved || !logged) {
                std::printf("the commit was not logged (run with VELKARON_LOG naming velkarond::fs::commit=debug)\n");
                return 1;
            }
            std::printf("%-26s %4zu files (written in %5.2f s) %2zu entries   encode %7.1f ms   write %7.1f ms   "
                        "flush %6.2f s\n",
                        busy ? "commit, another writing" : "commit alone", logged->files, wrote, logged->entries,
                        logged->encode_ms, logged->write_ms, flushed);
            (busy ? beside : alone).push_back(logged->write_ms);
        }
    }
    std::ranges::sort(alone);
    std::ranges::sort(beside);
    std::printf("\ncommit of 3,000 small files, write phase: alone median %.1f ms (highest %.1f)   another program "
                "writing median %.1f ms (highest %.1f)   %.2fx\n",
                alone[1], alone.back(), beside[1], beside.back(), beside[1] / alone[1]);
    std::printf("goal %-34s %7.1f ms   (goal at most 2000 ms: %s)\n", "write phase, another writing", beside.back(),
                beside.back() <= 2000.0 ? "met" : "NOT MET");
    return 0;
}

int run() {
    if (const auto why = lab_unavailable(); !why.empty()) {
        std::printf("%s\n", why.c_str());
        return 0;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("FUSE cannot be used here (no /dev/fuse), so the mounted view is not measured.\n");
        return 0;
    }
    Lab lab;
    const int lan = lab.lan();
    const int host = lab.host("desk", lan);
    if (!lab.ok()) {
        std::printf("%s\n", lab.unavailable().c_str());
        return 1;
    }
    Device desk(lab, host, "desk", lab.port(host, lan).ip + ":7171");
    const char* only = std::getenv("VELKARON_BENCH_MOUNT");
    const bool commits = only != nullptr && std::string_view(only) == "commit";
    if (commits) desk.add_env("VELKARON_LOG=info,velkarond::fs::commit=debug");
    if (auto e = desk.start(); !e.empty()) {
        std::printf("the device did not start: %s\n", e.c_str());
        return 1;
    }
    if (auto e = set_up(desk, "Ada"); !e.empty()) {
        std::printf("setup: %s\n", e.c_str());
        return 1;
    }

    // VELKARON_BENCH_MOUNT=tar: only tar -x of the small files, some
    // rounds in a row into folders of their own, for looking at that alone.
    const bool tar_only = only != nullptr && std::string_view(only) == "tar";
    const bool reads = only != nullptr && std::string_view(only) == "read";
    const bool write_only = only != nullptr && std::string_view(only) == "write";

    // The files to copy, written once and then cold like any files at rest.
    const fs::path source = lab.scratch() / "source" / "data";
    fs::create_directories(source);
    if (!tar_only && !reads && !write_only) {
        std::mt19937_64 gen(1);
        std::vector<std::uint64_t> words(FILE_BYTES / 8);
        for (std::size_t f = 0; f < FILES; ++f) {
            for (auto& w : words) w = gen();
            std::FILE* out = std::fopen((source / ("file-" + std::to_string(f) + ".bin")).c_str(), "wb");
            std::fwrite(words.data(), 8, words.size(), out);
            std::fclose(out);
        }
    }
    const fs::path small = lab.scratch() / "source" / "small";
    const fs::path archive = lab.scratch() / "source" / "small.tar";
    const bool small_files = !reads && !write_only && !commits;
    if (small_files) make_small_tree(small);
    if (small_files && !run_command("tar -cf '" + archive.string() + "' -C '" + small.parent_path().string() + "' small")) {
        std::printf("tar -c failed\n");
        return 1;
    }
    std::vector<std::uint64_t> big(tar_only || commits ? 0 : BIG_BYTES / 8);
    {
        std::mt19937_64 gen(2);
        for (auto& w : big) w = gen();
    }
    const std::uint64_t bytes = FILES * FILE_BYTES;
    const fs::path plain = lab.scratch() / "plain";
    const fs::path point = lab.scratch() / "mounted";
    const Floors floor{lab.scratch() / "layout", lab.scratch() / "layout-store", {}, lab.scratch() / "fuse-floor" / "big.bin",
                       lab.scratch() / "layout-sealed"};
    const fs::path data_dir = velkarond::paths::Paths::inside(desk.home()).data_dir;
    fs::create_directories(plain);
    if (!mount_at(desk, point)) {
        std::printf("the view did not mount\n");
        return 1;
    }
    const auto end_run = [&] {
        (void)desk.ask<table::Done>(table::UnmountArgs{});
        (void)desk.stop();
        ::umount2(point.c_str(), MNT_DETACH);
        return 0;
    };
    if (commits) {
        const int r = commits_only(desk, point);
        (void)end_run();
        return r;
    }
    if (tar_only) {
        std::vector<double> ratios;
        for (int round = 0; round < 5; ++round) {
            const auto untar = untar_both(desk, archive, plain, point, "round-" + std::to_string(round));
            if (!untar) return 1;
            ratios.push_back(untar->first / untar->second);
        }
        goal_ratios("tar -x of 4,500 small files", "a plain folder", ratios, 5.0);
        return end_run();
    }
    if (write_only) {
        std::vector<double> ratios, store_ratios, sealed_ratios, sealed_floor_ratios;
        for (int round = 0; round < 3; ++round) {
            const std::string name = "big-" + std::to_string(round) + ".bin";
            // Bytes of its own every round: the same would be stored once.
            if (round > 0) {
                std::mt19937_64 gen(100 + static_cast<std::uint64_t>(round));
                for (auto& w : big) w = gen();
            }
            // Each write starts with nothing of the ones before left dirty.
            ::sync();
            auto started = Clock::now();
            const bool wrote_plain = write_big(plain / name, big, true);
            const double plain_write = seconds_since(started);
            const auto floor_write = write_floor(floor.flat, big);
            const auto store_floor_write = write_floor(floor.store, big, layout::Shape::Store);
            // The same bytes sealed as the store's chunks and written alone.
            const auto sealed_write = timed_floor(
                floor.sealed, [&] { return sealed::write(floor.sealed, bytes_of(big), true).has_value(); });
            ::sync();
            started = Clock::now();
            const bool wrote_mount = write_big(point / name, big, false);
            const double mount_written = seconds_since(started);
            const bool saved = flush(desk);
            const double mount_write = seconds_since(started);
            if (!wrote_plain || !wrote_mount || !saved || !floor_write || !store_floor_write || !sealed_write) {
                std::printf("writing 1 GiB failed\n");
                return 1;
            }
            row("write 1 GiB (1 MiB blocks)", mount_written, plain_write, BIG_BYTES);
            row("write + flush of 1 GiB", mount_write, plain_write, BIG_BYTES);
            floor_row(mount_write, *floor_write, BIG_BYTES);
            floor_row(mount_write, *store_floor_write, BIG_BYTES, layout::Shape::Store);
            fuse_row("  against the chunks sealed alone", mount_write, *sealed_write, "chunks alone");
            fuse_row("  chunks alone against the floor", *sealed_write, *floor_write, "layout floor");
            sealed_ratios.push_back(mount_write / *sealed_write);
            sealed_floor_ratios.push_back(*sealed_write / *floor_write);
            goal("write + flush of 1 GiB", mount_write, FLAT_FLOOR, *floor_write, 1.25);
            goal("write + flush of 1 GiB", mount_write, STORE_FLOOR, *store_floor_write, 1.25);
            ratios.push_back(mount_write / *floor_write);
            store_ratios.push_back(mount_write / *store_floor_write);
        }
        std::printf("\n");
        goal_ratios("write + flush of 1 GiB", "the layout floor", ratios, 1.25);
        goal_ratios("write + flush of 1 GiB", "the store's layout", store_ratios, 1.25);
        median_ratios("write, chunks alone", "the layout floor", sealed_floor_ratios);
        median_ratios("write + flush, mount", "the chunks alone", sealed_ratios);
        return end_run();
    }
    if (reads) {
        const int r = reads_only(desk, big, plain, point, floor, data_dir);
        (void)end_run();
        return r;
    }
    Resident resident(desk.pid());
    std::this_thread::sleep_for(500ms);
    const std::uint64_t idle = resident.current();
    std::uint64_t busy = idle;

    // One large file: written until saved, read back cold and warm.
    ::sync();
    auto started = Clock::now();
    const bool wrote_plain = write_big(plain / "big.bin", big, true);
    const double plain_write = seconds_since(started);
    const auto floor_write = write_floor(floor.flat, big);
    const auto store_floor_write = write_floor(floor.store, big, layout::Shape::Store);
    if (!floor_write || !store_floor_write) return 1;
    ::sync();
    resident.reset();
    started = Clock::now();
    const bool wrote_mount = write_big(point / "big.bin", big, false);
    const double mount_written = seconds_since(started);
    const bool saved = flush(desk);
    const double mount_write = seconds_since(started);
    busy = std::max(busy, resident.peak());
    if (!wrote_plain || !wrote_mount || !saved) {
        std::printf("writing 1 GiB failed\n");
        return 1;
    }
    row("write 1 GiB (1 MiB blocks)", mount_written, plain_write, BIG_BYTES);
    row("write + flush of 1 GiB", mount_write, plain_write, BIG_BYTES);
    floor_row(mount_write, *floor_write, BIG_BYTES);
    floor_row(mount_write, *store_floor_write, BIG_BYTES, layout::Shape::Store);

    table::UnmountArgs off;
    (void)desk.ask<table::Done>(off);
    if (!mount_at(desk, point)) {
        std::printf("the view did not mount again\n");
        return 1;
    }
    const BigReads big_reads = read_big(point, plain, floor, data_dir, &resident, &busy);

    // Small files: tar -x, then until saved (mount) and synced (plain).
    const auto untar = untar_both(desk, archive, plain, point);
    if (!untar) return 1;
    const auto [mount_untar, plain_untar] = *untar;

    // As before: 1 GiB in 256 files with cp -r, and read back cold.
    drop_pages(source);
    started = Clock::now();
    const bool copied_plain = copy_into(source, plain);
    const double plain_copy = seconds_since(started);
    drop_pages(source);
    started = Clock::now();
    const bool copied_mount = copy_into(source, point);
    const double mount_copy = seconds_since(started);
    if (!copied_plain || !copied_mount) {
        std::printf("cp -r failed\n");
        return 1;
    }
    // The daemon saves in the background; flush waits for what is left.
    (void)flush(desk);
    const double mount_saved = seconds_since(started);
    started = Clock::now();
    ::sync();
    const double plain_synced = plain_copy + seconds_since(started);
    row("cp -r of 1 GiB (256 files)", mount_copy, plain_copy, bytes);
    row("  until saved (mount) / synced", mount_saved, plain_synced, bytes);

    (void)desk.ask<table::Done>(off);
    if (!mount_at(desk, point)) {
        std::printf("the view did not mount again\n");
        return 1;
    }
    drop_cold({data_dir, plain});
    const Timed read_mount = timed_read(point / "data");
    const Timed read_plain = timed_read(plain / "data");
    if (read_mount.bytes != bytes || read_plain.bytes != bytes) {
        std::printf("read back %llu and %llu bytes of %llu\n", static_cast<unsigned long long>(read_mount.bytes),
                    static_cast<unsigned long long>(read_plain.bytes), static_cast<unsigned long long>(bytes));
    }
    row("cold read of 1 GiB (256 files)", read_mount.seconds, read_plain.seconds, bytes);

    std::printf("\n");
    goal("write + flush of 1 GiB", mount_write, FLAT_FLOOR, *floor_write, 1.25);
    goal("write + flush of 1 GiB", mount_write, STORE_FLOOR, *store_floor_write, 1.25);
    goal("cold read of 1 GiB", big_reads.mount_cold, FLAT_FLOOR, big_reads.floor_cold, 1.25);
    goal("cold read of 1 GiB", big_reads.mount_cold, STORE_FLOOR, big_reads.store_floor_cold, 1.25);
    goal("warm read of 1 GiB", big_reads.mount_warm, "plain folder", big_reads.plain_warm, 1.7);
    goal("tar -x of 4,500 small files", mount_untar, "plain folder", plain_untar, 5.0);
    const double above = (static_cast<double>(busy) - static_cast<double>(idle)) / MIB;
    std::printf("goal %-30s idle %7.1f MiB   busy %7.1f MiB   %6.1f MiB above idle   (goal at most 256 MiB: %s)\n",
                "resident memory, 1 GiB", static_cast<double>(idle) / MIB, static_cast<double>(busy) / MIB, above,
                above <= 256.0 ? "met" : "NOT MET");
    return end_run();
}

}  // namespace
}  // namespace bench_velkarond_mount

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--writer") bench_velkarond_mount::writer(argv[2]);
    bench_velkarond_mount::self = std::filesystem::absolute(argv[0]).string();
    velkaron_platform::allocator::tune();
    return bench_velkarond_mount::run();
}
