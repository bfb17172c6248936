// The daemon's blocking jobs around its one FsStore.

#include "blob/store.hpp"

namespace velkaron_blob::store {

std::string flush_warning(const IoError& error) {
    return "cannot flush stored objects: " + error.message();
}

// Either condition alone leads to a sync, so waiting names are flushed even when no object is
// pending.
IoResult<void> flush_if_pending(FsStore& store) {
    if (!store.has_pending() && !store.names_waiting()) return {};
    return store.sync();
}

IoResult<void> flush_before_serving(FsStore& store, std::span<const ObjectId> ids) {
    // sync takes no id, so one call serves the whole list and the loop can stop at the first
    // pending id.
    for (const ObjectId& id : ids) {
        if (store.pending(id)) return store.sync();
    }
    return {};
}

// Ids come back in input order, including those put answers false for. On a failure the objects
// already put stay in the store, but their ids are not returned.
IoResult<std::vector<ObjectId>> store_fetched(
    ObjectStore& store, std::span<const std::pair<ObjectId, Bytes>> objects) {
    std::vector<ObjectId> ids;
    ids.reserve(objects.size());
    for (const auto& [id, bytes] : objects) {
        if (auto put = store.put(id, bytes); !put) return std::unexpected(std::move(put.error()));
        ids.push_back(id);
    }
    return ids;
}

}  // namespace velkaron_blob::store
