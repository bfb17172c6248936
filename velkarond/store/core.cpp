#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;

Result<Identity> Core::build_identity(applog::Opened opened,
                                      const velkaron_identity::log::DeviceKeys& device) {
    std::vector<IdentityEntry> entries;
    entries.reserve(opened.records.size());
    LocIndex locs;
    IdSet ids;
    for (const applog::Record& r : opened.records) {
        auto entry = IdentityEntry::decode(r.bytes);
        if (!entry) return std::unexpected(Error(entry.error().message()));
        locs[entry->id()] = r.loc;
        ids.insert(entry->id());
        entries.push_back(std::move(*entry));
    }
    auto genesis = std::ranges::find_if(entries, [](const IdentityEntry& e) { return e.is_genesis(); });
    if (genesis == entries.end()) return std::unexpected(Error("the identity log has no genesis entry"));
    auto log = IdentityLog::from_genesis(*genesis);
    if (!log) return std::unexpected(Error(log.error().message()));
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it == genesis) continue;
        (void)log->insert_any(std::move(*it));
    }
    (void)log->take_attached();
    Identity identity{std::move(*log), {}, std::move(opened.log), std::move(locs), std::move(ids)};
    identity.refresh_keys(device);
    return identity;
}

Result<Holder*> Core::open_space(const Id& space_id) {
    if (auto it = holders.find(space_id); it != holders.end()) return &it->second;
    if (!identity) return std::unexpected(Error("no identity"));
    auto holder = Holder::open(paths, space_id, identity->key_pairs, states, *ops);
    if (!holder) return std::unexpected(holder.error());
    return &holders.emplace(space_id, std::move(*holder)).first->second;
}

std::uint64_t Core::state_version() const {
    std::uint64_t version = holders.size();
    for (const auto& [id, holder] : holders) version = version * 31 + holder.changes;
    return version;
}

}  // namespace velkarond::core
