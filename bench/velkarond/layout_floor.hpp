#pragma once
// The stored layout's own pace, with no FUSE, cipher or hashing: the same
// bytes as objects of 64 KiB, one file each in 256 folders, written by 64
// threads with every object fdatasynced and every folder synced, and read
// back by 64 threads. The mount's writes and cold reads are measured
// against it; and every cold read starts from caches dropped as a restart
// drops them: pages, inodes and names alike.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bench_velkarond_mount::layout {

inline constexpr std::size_t OBJECT = 64 << 10;
inline constexpr std::size_t FOLDERS = 256;
inline constexpr std::size_t THREADS = 64;

// Every cache of the machine dropped after its dirty pages are written:
// what a read after a restart finds. Whether it could be done.
inline bool drop_caches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return ok;
}

inline std::filesystem::path folder_of(const std::filesystem::path& root, std::size_t object) {
    char name[8];
    std::snprintf(name, sizeof name, "%02zx", object % FOLDERS);
    return root / name;
}

inline std::filesystem::path object_path(const std::filesystem::path& root, std::size_t object) {
    return folder_of(root, object) / std::to_string(object);
}

// Runs `each(k)` for k below `count` on THREADS threads; false when any
// call failed.
template <class F>
bool on_threads(std::size_t count, const F& each) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (std::size_t k; (k = next.fetch_add(1)) < count;) {
                if (!each(k)) ok.store(false);
            }
        });
    }
    for (auto& t : threads) t.join();
    return ok.load();
}

inline std::size_t objects_of(std::size_t bytes) { return (bytes + OBJECT - 1) / OBJECT; }

// Writes `bytes` under root as the layout holds them, every object and
// every folder on disk before it returns; false when a call failed.
inline bool write(const std::filesystem::path& root, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    for (std::size_t f = 0; f < FOLDERS; ++f) std::filesystem::create_directories(folder_of(root, f), ec);
    if (ec) return false;
    const std::size_t count = objects_of(bytes.size());
    const bool wrote = on_threads(count, [&](std::size_t k) {
        const auto piece = bytes.subspan(k * OBJECT, std::min(OBJECT, bytes.size() - k * OBJECT));
        const int fd = ::open(object_path(root, k).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = true;
        for (std::size_t at = 0; ok && at < piece.size();) {
            const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
            ok = n > 0;
            if (ok) at += static_cast<std::size_t>(n);
        }
        ok = ok && ::fdatasync(fd) == 0;
        return ::close(fd) == 0 && ok;
    });
    const auto sync_folder = [](const std::filesystem::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    };
    const bool folders = on_threads(FOLDERS, [&](std::size_t f) { return sync_folder(folder_of(root, f)); });
    return wrote && folders && sync_folder(root);
}

// Reads back what `write` put under root for `bytes`; the bytes read.
inline std::uint64_t read(const std::filesystem::path& root, std::size_t bytes) {
    std::atomic<std::uint64_t> total{0};
    (void)on_threads(objects_of(bytes), [&](std::size_t k) {
        const int fd = ::open(object_path(root, k).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::vector<char> buffer(OBJECT);
        std::uint64_t got = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) got += static_cast<std::uint64_t>(n);
        ::close(fd);
        total.fetch_add(got);
        return true;
    });
    return total.load();
}

}  // namespace bench_velkarond_mount::layout
