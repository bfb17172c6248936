// The keeps written after a recovery: the leaves of forgotten devices, the
// keeps those devices had written, and the person's work in the spaces the
// guardians gave back.

#include "encoding/text.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

namespace {

// Space id to device key to entry ids, both in ascending order.
using Collected = std::map<Id, std::map<Id, std::vector<Id>>>;

std::vector<Id> lost_of(const velkaron_identity::log::IdentityState& state, std::span<const Id> devices) {
    std::vector<Id> out;
    for (const Id& d : devices) {
        if (state.power(d) == 0) out.push_back(d);
    }
    return out;
}

bool among(std::span<const Id> list, const Id& id) { return std::ranges::find(list, id) != list.end(); }

// Writes one keep per (space, device), logging refusals and going on; then
// settles each space written to.
std::vector<KeepWritten> write_all(Core& core, const Collected& collected, bool to_tips, std::string_view what) {
    std::vector<KeepWritten> out;
    for (const auto& [space_id, by_device] : collected) {
        for (const auto& [device, listed] : by_device) {
            std::vector<Id> ids = listed;
            if (to_tips) ids = tips(*core.holders.at(space_id).space, ids);
            std::ranges::sort(ids);
            auto written = core.write_keep(space_id, device, ids);
            if (!written) {
                logger("velkarond::core").debug("{}{}: {}", what, short_(space_id), written.error().message());
                continue;
            }
            out.emplace_back(space_id, std::move(written->bytes));
        }
    }
    for (const auto& [space_id, bytes] : out) core.settle(space_id);
    return out;
}

// The state taken once, the lost devices among the given keys (those no
// longer in effect), and each open held space in ascending id.
template <class Each>
Result<Collected> collect(const Core& core, std::span<const Id> devices, Each each) {
    if (!core.identity) return std::unexpected(Error("this device has no identity yet"));
    const auto state = core.identity->log.state();
    const auto lost = lost_of(*state, devices);
    Collected out;
    for (const auto& [id, holder] : core.holders) {
        if (holder.space) each(id, *holder.space, *state, lost, out);
    }
    return out;
}

}  // namespace

Result<std::vector<KeepWritten>> Core::keep_leaves(std::span<const Id> devices) {
    auto collected = collect(*this, devices, [&](const Id& id, const Space& space, const auto&, const auto& lost,
                                                 Collected& out) {
        for (const Id& leave : space.leaves_of(identity->log.id())) {
            if (!space.validity().pending.contains(leave)) continue;
            const SpaceEntry* e = space.entry(leave);
            if (!e || !among(lost, e->signer())) continue;
            if (ends_or_begins(holders, id, leave, e->signer())) continue;
            out[id][e->signer()].push_back(leave);
        }
    });
    if (!collected) return std::unexpected(collected.error());
    return write_all(*this, *collected, true, "keeping a leave in ");
}

Result<std::vector<KeepWritten>> Core::keep_earlier_keeps(std::span<const Id> devices) {
    auto found = collect(*this, devices, [&](const Id& id, const Space& space, const auto& state, const auto& lost,
                                             Collected& out) {
        for (const Id& x : space.validity().pending) {
            const SpaceEntry* e = space.entry(x);
            if (!e || e->author() != identity->log.id() || !among(lost, e->signer())) continue;
            for (const SpaceOp& op : e->ops()) {
                const auto* keep = op.get_if<SpaceOpBody::Keep>();
                if (!keep || keep->device == e->signer() || state.power(keep->device) != 0) continue;
                auto& list = out[id][keep->device];
                list.insert(list.end(), keep->keep.begin(), keep->keep.end());
            }
        }
    });
    if (!found) return std::unexpected(found.error());
    Collected& collected = *found;
    // Each id once, and none this device has already kept again.
    for (auto space = collected.begin(); space != collected.end();) {
        for (auto device = space->second.begin(); device != space->second.end();) {
            auto& ids = device->second;
            std::ranges::sort(ids);
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::erase_if(ids, [&](const Id& e) { return kept_by_me_now(space->first, device->first, e); });
            device = ids.empty() ? space->second.erase(device) : std::next(device);
        }
        space = space->second.empty() ? collected.erase(space) : std::next(space);
    }
    return write_all(*this, collected, false, "keeping an earlier keep in ");
}

Result<KeptBack> Core::keep_given_back(std::span<const Id> spaces) {
    if (!identity) return std::unexpected(no_identity);
    const auto state = identity->log.state();
    const Id& me = identity->log.id();
    KeptBack out;
    for (const Id& space_id : spaces) {
        const Space* space = open_in(holders, space_id);
        if (!space) continue;
        std::map<Id, std::vector<Id>> by_device;
        for (const Id& x : space->validity().pending) {
            const SpaceEntry* e = space->entry(x);
            if (e && e->author() == me && state->power(e->signer()) == 0) by_device[e->signer()].push_back(x);
        }
        for (auto& [device, listed] : by_device) {
            std::vector<Id> ids = tips(*space, listed);
            std::ranges::sort(ids);
            auto written = write_keep(space_id, device, ids);
            if (!written) {
                out.error = written.error();
                break;
            }
            out.written.emplace_back(space_id, std::move(written->bytes));
        }
        // A keep is judged at once and its entries leave the unwitnessed
        // set, so a repeat of this space in the list writes nothing more.
        if (out.error) break;
    }
    if (out.error) {
        // Every change to a held space ends with a settle, and the keeps
        // already written go to peers: settle the spaces written to.
        std::vector<Id> settled;
        for (const auto& [space_id, bytes] : out.written) {
            if (std::ranges::find(settled, space_id) != settled.end()) continue;
            settled.push_back(space_id);
            settle(space_id);
        }
        return out;
    }
    for (const Id& space_id : spaces) {
        if (holders.contains(space_id)) settle(space_id);
    }
    return out;
}

}  // namespace velkarond::core
