#include "velkarond/store/core.hpp"
#include "velkarond/store/identity_records.hpp"

namespace velkarond::core {

using velkaron_identity::log::IdentityEntry;

Result<Identity> Core::build_identity(applog::Opened opened,
                                      const velkaron_identity::log::DeviceKeys& device) {
    auto decoded = decode_records(opened.records);
    if (!decoded) return std::unexpected(decoded.error());
    auto genesis = std::ranges::find_if(decoded->entries, [](const IdentityEntry& e) { return e.is_genesis(); });
    if (genesis == decoded->entries.end()) return std::unexpected(Error("the identity log has no genesis entry"));
    const auto at = static_cast<std::size_t>(genesis - decoded->entries.begin());
    auto log = start_log(std::move(decoded->entries), at);
    if (!log) return std::unexpected(log.error());
    Identity identity{std::move(*log), {}, std::move(opened.log), std::move(decoded->locs), std::move(decoded->ids)};
    identity.refresh_keys(device);
    return identity;
}

Result<Holder*> Core::open_space(const Id& space_id, Space::Folding folding) {
    if (auto it = holders.find(space_id); it != holders.end()) return &it->second;
    if (!identity) return std::unexpected(Error("no identity"));
    auto holder = Holder::open(paths, space_id, identity->key_pairs, states, *ops, folding);
    if (!holder) return std::unexpected(holder.error());
    Holder* held = &holders.emplace(space_id, std::move(*holder)).first->second;
    holders_moved += 1;
    note_kind(space_id);
    return held;
}

std::uint64_t Core::state_version() const {
    // A holder's changes only grow, and what leaves the sum with a forgotten
    // holder comes back in holders_moved with one more: a folded value could
    // repeat once one space was forgotten and another opened.
    std::uint64_t version = holders_moved;
    for (const auto& [id, holder] : holders) version += holder.changes;
    return version;
}

}  // namespace velkarond::core
