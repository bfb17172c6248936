// The work of a device that the held spaces set aside as unwitnessed.

#include <tuple>

#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_identity::entry::OpBody;
using velkaron_space::entry::SpaceEntry;

// Only a device that was once added and now has no power is accepted. The log is searched for its
// adding because the current state shows just that the power is 0, not that the key was ever one
// of this identity's.
Result<std::vector<WorkItem>> Core::unwitnessed_work(const Id& device) const {
    if (!identity) return std::unexpected(Error("this device has no identity yet"));
    bool added = false;
    for (const auto& entry : identity->log.entries()) {
        for (const auto& op : entry.ops()) {
            const auto* add = op.get_if<OpBody::AddKey>();
            // An adding with power 3 or more does not count here.
            if (add && add->key == device && add->power < 3) added = true;
        }
        if (added) break;
    }
    if (!added) return std::unexpected(Error("that is not one of your devices"));
    if (identity->log.state()->power(device) != 0) {
        return std::unexpected(Error("that device is still one of yours: its work counts as it is"));
    }
    const Id& me = identity->log.id();
    std::vector<WorkItem> items;
    for (const auto& [space_id, holder] : holders) {
        if (!holder.space) continue;
        for (const Id& x : holder.space->validity().pending) {
            const SpaceEntry* e = holder.space->entry(x);
            // A pending id may have no entry to look up, and it is then skipped. Signer and author
            // must both match, so the device's work for another author is left out.
            if (e && e->signer() == device && e->author() == me) items.push_back({space_id, x, e->time()});
        }
    }
    // Unknown times first (an absent optional orders first), then by time,
    // then by space and entry.
    std::ranges::sort(items, {}, [](const WorkItem& w) { return std::tie(w.time, w.space, w.entry); });
    return items;
}

// Adds up what each open space counts for itself; unlike `unwitnessed_work` it needs no identity
// and refuses no device.
std::uint64_t Core::unwitnessed_by(const Id& device) const {
    std::uint64_t n = 0;
    for (const auto& [space_id, holder] : holders) {
        if (holder.space) n += holder.space->unwitnessed_by(device);
    }
    return n;
}

}  // namespace velkarond::core
