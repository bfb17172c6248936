// The core's write operations: each refuses without an identity or for a
// space not held, hands the work to the space's holder, and settles the
// space whatever the holder returned.

#include "velkarond/store/core.hpp"

namespace velkarond::core {

Result<Holder*> Core::writable(const Id& space_id) {
    if (!identity) return std::unexpected(Error("this device has no identity yet"));
    auto it = holders.find(space_id);
    if (it == holders.end()) return std::unexpected(Error("space not held"));
    return &it->second;
}

Writes Core::write(const Id& space_id, Ops ops_) {
    auto holder = writable(space_id);
    if (!holder) return Writes{{}, holder.error()};
    Writes out = (*holder)->write(*identity, *keys, std::move(ops_));
    settle(space_id);
    return out;
}

Result<WrittenEntry> Core::write_entry(const Id& space_id, Ops ops_, const BeforeStore& before_store) {
    auto holder = writable(space_id);
    if (!holder) return std::unexpected(holder.error());
    auto out = (*holder)->write_one(*identity, *keys, std::move(ops_), before_store);
    settle(space_id);
    return out;
}

namespace {

// One entry without ops when the open space calls for it, then the settle
// that every write ends with.
template <class Due>
Result<std::optional<WrittenEntry>> empty_entry_if(Core& core, const Id& space_id, Due due) {
    auto holder = core.writable(space_id);
    if (!holder) return std::unexpected(holder.error());
    Holder& h = **holder;
    Result<std::optional<WrittenEntry>> out = std::nullopt;
    if (h.space && due(h)) {
        if (auto written = h.write_one(*core.identity, *core.keys, {})) {
            out = std::move(*written);
        } else {
            out = std::unexpected(written.error());
        }
    }
    core.settle(space_id);
    return out;
}

}  // namespace

Result<std::optional<WrittenEntry>> Core::rotate_if_due(const Id& space_id) {
    return empty_entry_if(*this, space_id, [&](const Holder& h) {
        return h.rotation_due(*identity) && h.space->accepted_by(identity->log.id());
    });
}

Result<std::optional<WrittenEntry>> Core::witness(const Id& space_id, const Id& device) {
    return empty_entry_if(*this, space_id, [&](const Holder& h) { return h.space->has_unwitnessed(device); });
}

Result<std::vector<Bytes>> Core::go_light(const Id& space_id) {
    auto holder = writable(space_id);
    if (!holder) return std::unexpected(holder.error());
    auto out = (*holder)->go_light(*identity, *keys);
    settle(space_id);
    return out;
}

}  // namespace velkarond::core
