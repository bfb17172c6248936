#pragma once
// The stored layout's own pace, with no FUSE, cipher or hashing: the same
// bytes as objects of 64 KiB, one file each, written by 64 threads with
// every object fdatasynced and every folder synced, and read back by 64
// threads. Two shapes: 256 folders (`Shape::Flat`), and the store's own
// two levels of folders, AB/CD/, an object in the leaf its number's hash
// names (`Shape::Store`: some 14,500 leaves for 16,384 objects, each made
// and synced). The mount's writes and cold reads are measured against
// both; and every cold read starts from caches dropped as a restart drops
// them: pages, inodes and names alike.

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

enum class Shape { Flat, Store };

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

// The store's leaf of an object: 16 bits of its number's hash, as an id's
// first two bytes are.
inline std::size_t leaf_of(std::size_t object) {
    std::uint64_t z = object + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>((z ^ (z >> 31)) & 0xffff);
}

inline std::filesystem::path top_folder(const std::filesystem::path& root, std::size_t top) {
    char name[4];
    std::snprintf(name, sizeof name, "%02zx", top & 0xff);
    return root / name;
}

inline std::filesystem::path folder_of(const std::filesystem::path& root, std::size_t object, Shape shape) {
    if (shape == Shape::Flat) return top_folder(root, object % FOLDERS);
    const std::size_t leaf = leaf_of(object);
    char name[4];
    std::snprintf(name, sizeof name, "%02zx", leaf & 0xff);
    return top_folder(root, leaf >> 8) / name;
}

inline std::filesystem::path object_path(const std::filesystem::path& root, std::size_t object, Shape shape) {
    return folder_of(root, object, shape) / std::to_string(object);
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

// The folders the objects of `bytes` lie in, leaves first, each once.
inline std::vector<std::filesystem::path> folders(const std::filesystem::path& root, std::size_t bytes, Shape shape) {
    std::vector<std::filesystem::path> out;
    if (shape == Shape::Flat) {
        for (std::size_t f = 0; f < FOLDERS; ++f) out.push_back(top_folder(root, f));
        return out;
    }
    std::vector<bool> seen(65536, false);
    for (std::size_t k = 0; k < objects_of(bytes); ++k) {
        const std::size_t leaf = leaf_of(k);
        if (!seen[leaf]) out.push_back(folder_of(root, k, shape));
        seen[leaf] = true;
    }
    for (std::size_t top = 0; top < 256; ++top) out.push_back(top_folder(root, top));
    return out;
}

// One object's file, its bytes on disk before it returns when `synced`.
inline bool write_object(const std::filesystem::path& path, std::span<const std::uint8_t> piece, bool synced) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < piece.size();) {
        const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    ok = ok && (!synced || ::fdatasync(fd) == 0);
    return ::close(fd) == 0 && ok;
}

inline bool sync_folder(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The folders of `bytes` in the shape made under root; false when one
// could not be.
inline bool make_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& dirs) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    for (const auto& dir : dirs) std::filesystem::create_directories(dir, ec);
    return !ec;
}

// Every folder and the root synced, on THREADS threads.
inline bool sync_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& dirs) {
    const bool synced = on_threads(dirs.size(), [&](std::size_t f) { return sync_folder(dirs[f]); });
    return synced && sync_folder(root);
}

// Writes `bytes` under root in the shape, every object and every folder
// on disk before it returns; false when a call failed.
inline bool write(const std::filesystem::path& root, std::span<const std::uint8_t> bytes, Shape shape = Shape::Flat) {
    const std::vector<std::filesystem::path> dirs = folders(root, bytes.size(), shape);
    if (!make_folders(root, dirs)) return false;
    const std::size_t count = objects_of(bytes.size());
    const bool wrote = on_threads(count, [&](std::size_t k) {
        const auto piece = bytes.subspan(k * OBJECT, std::min(OBJECT, bytes.size() - k * OBJECT));
        return write_object(object_path(root, k, shape), piece, true);
    });
    return sync_folders(root, dirs) && wrote;
}

// Reads back what `write` put under root for `bytes`; the bytes read.
inline std::uint64_t read(const std::filesystem::path& root, std::size_t bytes, Shape shape = Shape::Flat) {
    std::atomic<std::uint64_t> total{0};
    (void)on_threads(objects_of(bytes), [&](std::size_t k) {
        const int fd = ::open(object_path(root, k, shape).c_str(), O_RDONLY | O_CLOEXEC);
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
