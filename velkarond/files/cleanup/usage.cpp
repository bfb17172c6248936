// How much of this device's storage each held space takes.

#include <algorithm>

#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/inspect/views.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::cleanup {

// Sums the stored sizes for each space. An object counts once within a space but again in each
// space that uses it: 10 bytes current in two spaces show as 10 in both, so the sums can exceed
// what the store takes.
std::expected<std::vector<Usage>, Error> usage(ObjectStore& store, std::span<const SpaceBlobs> spaces) {
    auto listed = store.list();
    if (!listed) return std::unexpected(Error(listed.error().message()));
    std::unordered_map<Id32, std::uint64_t, velkaron_blob::store::IdHash> sizes;
    for (const auto& info : *listed) sizes.emplace(info.id, info.size);
    const auto size_of = [&](const IdSet& set) {
        std::uint64_t total = 0;
        for (const auto& id : set) {
            // Objects that the listing does not have take no room here and add nothing.
            if (auto found = sizes.find(id); found != sizes.end()) total += found->second;
        }
        return total;
    };
    // Collected over all spaces before the loop, because the old bytes of one space depend on what
    // is live in the others.
    IdSet live;
    for (const auto& ref : all_live(spaces)) {
        if (auto walked = held_objects(store, ref, live); !walked) return std::unexpected(walked.error());
    }
    std::vector<Usage> out;
    for (const auto& s : spaces) {
        IdSet current;
        std::set<Id32> own_roots;
        for (const auto& ref : s.current) {
            own_roots.insert(ref.id);
            if (auto walked = held_objects(store, ref, current); !walked) return std::unexpected(walked.error());
        }
        IdSet old;
        for (const auto& [root, ref] : s.history) {
            // A root that is also current in this space has been counted there already.
            if (own_roots.contains(root)) continue;
            if (auto walked = held_objects(store, ref, old); !walked) return std::unexpected(walked.error());
        }
        // What remains is held by old versions alone. An old version that shares 90 of its 100
        // bytes with live files shows as 10.
        std::erase_if(old, [&](const Id32& id) { return live.contains(id); });
        // The last figure, the bytes of the log, is not known here; `usage_of` fills it in.
        out.push_back(Usage{s.space, size_of(current), size_of(old), 0});
    }
    return out;
}

// Takes names, log sizes and references from the core in one block, then measures the store after
// that block, so the long walk does not hold the core.
std::expected<velkaron_interface::table::SpaceUsageReply, Error> usage_of(daemon::Daemon& hub) {
    namespace table = velkaron_interface::table;
    if (!hub.net || !hub.net->objects) return std::unexpected(Error("the object store is not open"));
    struct Held {
        Id32 space{};
        std::uint64_t log_bytes = 0;
        std::optional<std::string> name;
    };
    std::vector<SpaceBlobs> spaces;
    std::vector<Held> held;
    {
        auto core = hub.core();
        spaces = space_blobs(*core);
        for (const auto& [id, holder] : core->holders) {
            Held h{id, 0, inspect::label_of(*core, id, holder.space ? &*holder.space : nullptr)};
            for (const auto& [entry, loc] : holder.ids.places()) {
                // Entries the log cannot read back are not counted.
                if (holder.log.read(loc)) h.log_bytes += loc.len;
            }
            held.push_back(std::move(h));
        }
    }
    auto sized = usage(*hub.net->objects, spaces);
    if (!sized) return std::unexpected(sized.error());
    std::map<Id32, Usage> by_space;
    for (const auto& u : *sized) by_space.emplace(u.space, u);
    struct Row {
        Usage usage;
        std::optional<std::string> name;
    };
    std::vector<Row> rows;
    for (const auto& h : held) {
        // The row starts with zeros, so a space without measured objects still appears, with its
        // log bytes.
        Usage u{h.space, 0, 0, 0};
        if (auto found = by_space.find(h.space); found != by_space.end()) u = found->second;
        u.log_bytes = h.log_bytes;
        rows.push_back(Row{u, h.name});
    }
    // Largest total first. The sort is stable, so spaces of equal size keep the order in which
    // they were held.
    std::ranges::stable_sort(rows, std::greater<>{}, [](const Row& r) {
        return r.usage.live_bytes + r.usage.history_bytes + r.usage.log_bytes;
    });

    table::SpaceUsageReply out;
    auto settings = hub.config();
    const bool on_demand = settings->retention == "on-demand";
    for (const auto& r : rows) {
        table::SpaceUsage item;
        item.space = r.usage.space;
        item.name = r.name.value_or(std::string());
        item.live_bytes = r.usage.live_bytes;
        item.history_bytes = r.usage.history_bytes;
        item.log_bytes = r.usage.log_bytes;
        // On-demand mode applies to all spaces alike, so in that mode none is marked full and the
        // day rules below are not consulted.
        item.full = !on_demand;
        if (on_demand) {
            item.retention = "on-demand";
        } else {
            // Follows the rule of the space: forever gives "history", 0 days "full", and 30 days
            // "history-days" with the number beside it.
            const Keep keep = settings->keep_for(r.usage.space);
            if (keep.is_forever()) {
                item.retention = "history";
            } else if (keep.day_count() == 0) {
                item.retention = "full";
            } else {
                item.retention = "history-days";
                item.history_days = keep.day_count();
            }
        }
        out.spaces.push_back(std::move(item));
    }
    // The reply carries all rows at once, so nothing is left to ask for.
    out.more = false;
    return out;
}

}  // namespace velkarond::cleanup
