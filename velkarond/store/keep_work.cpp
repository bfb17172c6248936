// Keeping the unwitnessed work of a removed device: one keep entry per
// space, naming only the tips of what is kept there.

#include <algorithm>
#include <cstdlib>

#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

bool holds_leave(const Space& space, const Id& entry) {
    const SpaceEntry* e = space.entry(entry);
    return e && std::ranges::any_of(e->ops(), [](const SpaceOp& op) { return op.is<SpaceOpBody::Leave>(); });
}

}  // namespace

KeptWork Core::keep_work(const Id& device, std::optional<std::uint64_t> up_to) {
    KeptWork out;
    auto items = unwitnessed_work(device);
    if (!items) {
        out.error = items.error();
        return out;
    }
    std::map<Id, std::vector<Id>> by_space;
    for (const WorkItem& item : *items) {
        const Space* space = open_in(holders, item.space);
        if (!space) std::abort();  // the items come from open spaces
        // A leave counts whenever it was written: without it the device
        // would still be in spaces it left.
        const bool selected = !up_to || holds_leave(*space, item.entry) || (item.time && *item.time <= *up_to);
        if (!selected || ends_or_begins(holders, item.space, item.entry, device)) continue;
        by_space[item.space].push_back(item.entry);
    }
    std::vector<Id> written;
    for (const auto& [space_id, ids] : by_space) {
        const Space* space = open_in(holders, space_id);
        if (!space) std::abort();
        std::vector<Id> kept = tips(*space, ids);
        std::ranges::sort(kept);
        auto keep = write_keep(space_id, device, kept);
        // A failed write may have left the holder to be read again: settle
        // it with the ones written, which are returned to be told to peers.
        written.push_back(space_id);
        if (!keep) {
            out.error = keep.error();
            break;
        }
        out.written.push_back(std::move(*keep));
        out.kept += ids.size();
    }
    for (const Id& space_id : written) settle(space_id);
    return out;
}

}  // namespace velkarond::core
