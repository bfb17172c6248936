// MemStore: the store's contract held in memory, for tests and tools.

#include <chrono>

#include "blob/convergent.hpp"
#include "blob/store.hpp"

namespace velkaron_blob::store {

namespace {
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

IoResult<bool> MemStore::has(const ObjectId& id) {
    std::shared_lock lock(mutex_);
    return objects_.contains(id);
}

IoResult<std::optional<Bytes>> MemStore::get(const ObjectId& id) {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(id);
    if (it == objects_.end()) return std::optional<Bytes>();
    // The bytes are copied out while the lock is held, so the caller's copy outlives a later
    // remove or replacement.
    return std::optional<Bytes>(it->second.bytes);
}

IoResult<bool> MemStore::put(const ObjectId& id, std::span<const std::uint8_t> bytes) {
    // has takes the shared lock and drops it again, so the mutex must not be held here. An id
    // already held answers false before the bytes are hashed, even if they would not match it.
    if (*has(id)) return false;
    if (object_id(bytes) != id) {
        return std::unexpected(IoError(error::IoKind::InvalidData, std::string(WRONG_HASH)));
    }
    return put_checked(id, bytes);
}

IoResult<bool> MemStore::put_hashed(const ObjectId& id, std::span<const std::uint8_t> bytes) {
    if (*has(id)) return false;
    check_hashed(id, bytes);
    return put_checked(id, bytes);
}

IoResult<bool> MemStore::put_checked(const ObjectId& id, std::span<const std::uint8_t> bytes) {
    // The copy and the timestamp are made before the exclusive lock, which then covers the map
    // change alone.
    Entry entry{Bytes(bytes.begin(), bytes.end()), now_ns()};
    std::unique_lock lock(mutex_);
    // Two threads can both get past the has check with the same id. The later one replaces the
    // entry and its time, and gets false, so one caller at most is told it added the object.
    auto [it, added] = objects_.insert_or_assign(id, std::move(entry));
    return added;
}

IoResult<bool> MemStore::remove(const ObjectId& id) {
    std::unique_lock lock(mutex_);
    return objects_.erase(id) > 0;
}

IoResult<std::vector<ObjectInfo>> MemStore::list() {
    std::shared_lock lock(mutex_);
    std::vector<ObjectInfo> out;
    out.reserve(objects_.size());
    for (const auto& [id, entry] : objects_) {
        out.push_back(ObjectInfo{id, entry.bytes.size(), entry.modified_ns});
    }
    return out;
}

Usage MemStore::usage() {
    std::shared_lock lock(mutex_);
    // Count and byte sum are taken under one lock, so they describe the same moment.
    Usage out{objects_.size(), 0};
    for (const auto& [id, entry] : objects_) out.bytes += entry.bytes.size();
    return out;
}

IoResult<void> MemStore::touch(const ObjectId& id) {
    std::unique_lock lock(mutex_);
    // An id that is not held is no error: nothing changes and the call still succeeds.
    if (auto it = objects_.find(id); it != objects_.end()) it->second.modified_ns = now_ns();
    return {};
}

}  // namespace velkaron_blob::store
