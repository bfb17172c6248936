// The mounted view against a plain folder of the same disk, in one run: one
// velkarond in a network namespace, its files mounted through FUSE; 1 GiB
// of files copied in with cp -r (and the time until the daemon has saved
// them all), then read back cold (the view mounted again, and the store's
// and the plain copy's pages dropped from the page cache). Needs root and
// /dev/fuse (says so otherwise).

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "platform/allocator.hpp"
#include "velkarond/tests/devices/world.hpp"

namespace bench_velkarond_mount {
namespace {

using namespace testbed;

constexpr std::size_t FILES = 256;
constexpr std::size_t FILE_BYTES = 4 << 20;  // 256 × 4 MiB = 1 GiB
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Every file below the folder leaves the page cache.
void drop_pages(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Reads every file below the folder; the bytes read.
std::uint64_t read_all(const fs::path& root) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
        ::close(fd);
    }
    return total;
}

bool copy_into(const fs::path& from, const fs::path& into) {
    const std::string command = "cp -r '" + from.string() + "' '" + into.string() + "/'";
    return std::system(command.c_str()) == 0;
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

void row(const char* what, double mount_s, double plain_s, std::uint64_t bytes) {
    const double g = static_cast<double>(bytes) / GIB;
    std::printf("%-34s mount %7.2f s (%7.1f MiB/s)   plain folder %7.2f s (%7.1f MiB/s)   %.2fx\n", what, mount_s,
                g * 1024.0 / mount_s, plain_s, g * 1024.0 / plain_s, mount_s / plain_s);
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
    if (auto e = desk.start(); !e.empty()) {
        std::printf("the device did not start: %s\n", e.c_str());
        return 1;
    }
    if (auto e = set_up(desk, "Ada"); !e.empty()) {
        std::printf("setup: %s\n", e.c_str());
        return 1;
    }

    // The files to copy, written once and then cold like any files at rest.
    const fs::path source = lab.scratch() / "source" / "data";
    fs::create_directories(source);
    {
        std::mt19937_64 gen(1);
        std::vector<std::uint64_t> words(FILE_BYTES / 8);
        for (std::size_t f = 0; f < FILES; ++f) {
            for (auto& w : words) w = gen();
            std::FILE* out = std::fopen((source / ("file-" + std::to_string(f) + ".bin")).c_str(), "wb");
            std::fwrite(words.data(), 8, words.size(), out);
            std::fclose(out);
        }
    }
    const std::uint64_t bytes = FILES * FILE_BYTES;
    const fs::path plain = lab.scratch() / "plain";
    const fs::path point = lab.scratch() / "mounted";
    fs::create_directories(plain);
    if (!mount_at(desk, point)) {
        std::printf("the view did not mount\n");
        return 1;
    }

    drop_pages(source);
    auto started = Clock::now();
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
    auto flushed = desk.ask<table::FlushReply>(table::FlushArgs{});
    const double mount_saved = seconds_since(started);
    started = Clock::now();
    ::sync();
    const double plain_synced = plain_copy + seconds_since(started);
    if (!flushed) std::printf("flush: %s\n", flushed.error().text.c_str());
    row("cp -r of 1 GiB (256 files)", mount_copy, plain_copy, bytes);
    row("  until saved (mount) / synced", mount_saved, plain_synced, bytes);

    // Cold: the view mounted again (no pages of it cached), the store's
    // objects and the plain copy out of the page cache.
    table::UnmountArgs off;
    (void)desk.ask<table::Done>(off);
    if (!mount_at(desk, point)) {
        std::printf("the view did not mount again\n");
        return 1;
    }
    drop_pages(velkarond::paths::Paths::inside(desk.home()).data_dir);
    drop_pages(plain);
    started = Clock::now();
    const std::uint64_t read_mount = read_all(point / "data");
    const double mount_read = seconds_since(started);
    started = Clock::now();
    const std::uint64_t read_plain = read_all(plain / "data");
    const double plain_read = seconds_since(started);
    if (read_mount != bytes || read_plain != bytes) {
        std::printf("read back %llu and %llu bytes of %llu\n", static_cast<unsigned long long>(read_mount),
                    static_cast<unsigned long long>(read_plain), static_cast<unsigned long long>(bytes));
    }
    row("cold read of 1 GiB", mount_read, plain_read, bytes);

    (void)desk.ask<table::Done>(off);
    (void)desk.stop();
    ::umount2(point.c_str(), MNT_DETACH);
    return 0;
}

}  // namespace
}  // namespace bench_velkarond_mount

int main() {
    velkaron_platform::allocator::tune();
    return bench_velkarond_mount::run();
}
