#pragma once
// The stored layout's floor with the work every stored chunk asks of a
// reader: the same bytes as 64 KiB objects in the store's own two levels
// of folders, each sealed as the store seals a chunk (under a key of its
// own, named by the hash of what is stored), and read back cold by 64
// threads, each object hashed against its name and opened on the thread
// that read it. No FUSE, no index and no cache: the least a cold read of
// the stored chunks costs this machine's disk and processors. Written the
// same way, each object sealed on the thread that writes and syncs it, the
// least a write of them costs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "bench/velkarond/layout_floor.hpp"
#include "blob/convergent.hpp"

namespace bench_velkarond_mount::sealed {

// What opens each object, by number.
struct Keys {
    std::vector<velkaron_blob::ObjectId> ids;
    std::vector<velkaron_blob::convergent::ChunkKey> keys;
};

// Seals and writes `bytes` under an empty root in the store's shape. With
// `synced`, as the layout's floor writes them: every object and every folder on disk
// before it returns; without, untimed, the objects reach the disk with the
// sync that drops the caches before a cold read. None when a call failed.
inline std::optional<Keys> write(const std::filesystem::path& root, std::span<const std::uint8_t> bytes,
                                 bool synced = false) {
    using layout::Shape;
    const auto dirs = layout::folders(root, bytes.size(), Shape::Store);
    if (!layout::make_folders(root, dirs)) return std::nullopt;
    const std::array<std::uint8_t, 32> epoch{7};
    const auto secret = velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(epoch);
    const std::size_t count = layout::objects_of(bytes.size());
    Keys out;
    out.ids.resize(count);
    out.keys.resize(count);
    const bool wrote = layout::on_threads(count, [&](std::size_t k) {
        const std::size_t at = k * layout::OBJECT;
        const auto piece = bytes.subspan(at, std::min(layout::OBJECT, bytes.size() - at));
        auto sealed = velkaron_blob::convergent::encrypt(secret, piece);
        out.ids[k] = sealed.id;
        out.keys[k] = std::move(sealed.key);
        return layout::write_object(layout::object_path(root, k, Shape::Store), sealed.bytes, synced);
    });
    if (!wrote || (synced && !layout::sync_folders(root, dirs))) return std::nullopt;
    return out;
}

// Reads back what `write` put under root, each object checked and opened;
// the plain bytes of those that were whole.
inline std::uint64_t read(const std::filesystem::path& root, const Keys& keys) {
    std::atomic<std::uint64_t> total{0};
    (void)layout::on_threads(keys.ids.size(), [&](std::size_t k) {
        const int fd = ::open(layout::object_path(root, k, layout::Shape::Store).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::vector<std::uint8_t> stored(layout::OBJECT + 64);
        std::size_t got = 0;
        for (ssize_t n; (n = ::read(fd, stored.data() + got, stored.size() - got)) > 0;) {
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        stored.resize(got);
        if (velkaron_blob::object_id(stored) != keys.ids[k]) return false;
        auto plain = velkaron_blob::convergent::decrypt(keys.keys[k].bytes(), std::move(stored));
        if (!plain) return false;
        total.fetch_add(plain->size());
        return true;
    });
    return total.load();
}

}  // namespace bench_velkarond_mount::sealed
