// The view of one held space as a whole: its counts, epochs, node kinds,
// members, reach nodes, heads and root.

#include <algorithm>
#include <map>
#include <string>

#include "velkarond/inspect/open.hpp"

namespace velkarond::inspect {

std::vector<table::NodeField> shown_fields(const Render& render, const velkaron_space::state::Registers& fields,
                                           bool hidden, std::uint64_t at);

namespace {

using EpochId = velkaron_space::epoch::EpochId;

// Where a reach node value's shown form sits: reach, node, fields, field, values, value.
constexpr std::uint64_t REACH_VALUE_AT = 7;

// The text kinds are ordered by: Uint(n), or Named([b0, b1, ..., b31]) with
// the bytes in decimal, so that clients list them in one agreed order.
std::string kind_text(const velkaron_space::entry::NodeKind& kind) {
    const Id* name = kind.name();
    if (!name) return "Uint(" + std::to_string(*kind.number()) + ")";
    std::string out = "Named([";
    for (std::size_t i = 0; i < name->size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string((*name)[i]);
    }
    return out + "])";
}

}  // namespace

// The lock inside opened is held until the return, which keeps the references to the core, holder
// and space below valid. The reply is filled in two stages: the brief facts first, then what has
// to be read from the opened space. Members must be built before reach nodes, because they fill
// the map that names a reach node's identity.
Shown<table::InspectSpaceReply> space(Hub& hub, const table::InspectSpaceArgs& args) {
    auto opened = open_space(hub, args.space);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Core& core = *opened->core;
    const Holder& holder = *opened->holder;
    const auto brief = space_brief(core, holder);
    table::InspectSpaceReply out;
    out.account = brief.account;
    out.bytes = brief.bytes;
    out.files = brief.files;
    out.id = brief.id;
    out.label = brief.label;
    out.opened = brief.opened;
    out.pending = brief.pending;
    out.sealed = brief.sealed;
    // A holder whose space is not opened answers with the brief facts alone, leaving the remaining
    // fields as they were constructed.
    if (!holder.space) return out;
    const auto& space = *holder.space;
    const auto& state = space.state();
    out.entries = brief.entries;
    out.nodes = brief.nodes;
    out.my_role = brief.my_role;
    out.profile = brief.profile;
    out.successor = brief.successor;
    out.valid = brief.valid;

    // Epochs, in ascending id.
    std::map<EpochId, table::InspectEpoch> epochs;
    for (const Id& entry_id : space.graph().sequence()) {
        const auto* e = space.entry(entry_id);
        // Entries that cannot be found and skeletons are passed over, so an epoch's count can add
        // up to less than the length of the sequence.
        if (!e || e->is_skeleton()) continue;
        auto [it, fresh] = epochs.try_emplace(e->epoch());
        auto& epoch = it->second;
        if (fresh) {
            epoch.id = e->epoch();
            epoch.entries = 0;
            epoch.held = space.keyring().contains(e->epoch());
        }
        ++epoch.entries;
        // The first starting entry in sequence order wins; later ones for the same epoch change
        // nothing.
        if (!epoch.started_by && e->starts_epoch()) {
            table::StartedBy by;
            by.author = e->author();
            by.entry = entry_id;
            by.time = e->time();
            epoch.started_by = by;
        }
    }
    // Waiting entries add epochs that no readable entry has named, with a count of 0 and not held.
    // They never raise an existing count: an epoch with 3 entries and 2 waiting still shows 3.
    for (const auto& sealed : holder.waiting) {
        auto [it, fresh] = epochs.try_emplace(sealed.epoch());
        if (fresh) {
            it->second.id = sealed.epoch();
            it->second.entries = 0;
            it->second.held = false;
        }
    }
    std::vector<velkaron_interface::typed::EpochItem<table::InspectEpoch>> epoch_list;
    epoch_list.reserve(epochs.size());
    for (auto& [id, epoch] : epochs) epoch_list.push_back({std::move(epoch), std::nullopt});
    out.epochs = std::move(epoch_list);

    // Kinds, ordered by their text: named kinds before numbered ones, 10 before 2.
    std::map<std::string, table::KindCount> kinds;
    for (const auto& [id, node] : state.nodes()) {
        // Nodes are grouped by the kind's text, so two kinds share a count exactly when their
        // texts are equal, and the map's order becomes the order of the reply.
        auto [it, fresh] = kinds.try_emplace(kind_text(node.kind));
        auto& count = it->second;
        if (fresh) {
            count.kind = kind_of(node.kind);
            count.nodes = count.deleted = count.bytes = count.conflicts = 0;
        }
        ++count.nodes;
        // Deleted nodes are counted here as well as in nodes, and their names and remaining values
        // still add to bytes.
        if (node.deleted) ++count.deleted;
        count.bytes += node.name.size();
        for (const auto& [k, values] : node.fields) {
            for (const auto& v : values)
                if (v.value) count.bytes += v.value->encoded_len();
            // Counts fields in conflict, not values: a field with three values adds 1 here, while
            // the encoded length of each present value has gone into bytes.
            if (values.size() > 1) ++count.conflicts;
        }
    }
    std::vector<table::KindCount> kind_list;
    for (auto& [text, count] : kinds) kind_list.push_back(std::move(count));
    out.kinds = std::move(kind_list);

    // Members, in the judged order.
    const std::optional<Id> me = core.identity ? std::optional(core.identity->log.id()) : std::nullopt;
    std::map<Id, std::string> contact_names;
    // Names come from the account space, so when there is none or it is not opened, other members
    // stay unnamed. If an identity is listed twice, emplace keeps the first name.
    if (const Holder* account = core.account(); account && account->space)
        for (const auto& c : velkaron_space::account::contacts(account->space->state()))
            contact_names.emplace(c.identity, c.display_name);
    std::map<NodeId, Id> reach_of_member;
    std::vector<table::SpaceMember> members;
    for (const auto& [identity, role] : space.validity().members) {
        table::SpaceMember m;
        m.identity = identity;
        m.role = role;
        m.added_by = space.added_by(identity);
        m.left = space.has_left(identity);
        m.reach_node = velkaron_space::entry::reach_node_id(identity);
        // The reach node id is derived from the identity and is not turned back into it here, so
        // this map is kept for the lookup in the reach section.
        reach_of_member.emplace(m.reach_node, identity);
        const bool mine = me && *me == identity;
        m.log_held = mine || core.others.contains(identity);
        // The own identity shows as "me" even when a contact entry gives it another name.
        if (mine) {
            m.name = "me";
        } else if (auto name = contact_names.find(identity); name != contact_names.end()) {
            m.name = name->second;
        }
        members.push_back(std::move(m));
    }
    out.members = std::move(members);

    // Reach nodes, in ascending id; field 2 never shown.
    const Render render = Render::from(args.value_bytes, args.items, object_store(hub));
    std::vector<table::ReachNode> reach;
    for (const auto& [id, fields] : state.reach()) {
        table::ReachNode r;
        r.id = id;
        // A reach node that belongs to no current member is still listed, with its identity unset.
        if (auto who = reach_of_member.find(id); who != reach_of_member.end()) r.identity = who->second;
        r.bytes = 0;
        // The size covers every present value, including those of the hidden field 2.
        for (const auto& [k, values] : fields)
            for (const auto& v : values)
                if (v.value) r.bytes += v.value->encoded_len();
        r.fields = shown_fields(render, fields, true, REACH_VALUE_AT);
        reach.push_back(std::move(r));
    }
    out.reach = std::move(reach);

    table::RootShown root;
    root.id = velkaron_space::state::ROOT;
    const auto& children = state.children_sets();
    const auto it = children.find(velkaron_space::state::ROOT);
    // A root without children may have no entry in the map, which counts as 0.
    root.children = it == children.end() ? 0 : it->second.size();
    out.root = root;

    if (!space.graph().sequence().empty()) {
        const auto* first = space.entry(space.graph().sequence().front());
        // The creation time is given only when the sequence begins with a readable genesis entry;
        // otherwise it stays unset.
        if (first && first->is_genesis()) out.created = first->time();
    }
    out.creator = space.creator();
    out.owner = space.owner();
    if (space.epoch()) out.current_epoch = space.epoch()->epoch;
    out.heads = space.heads();
    out.rejected = state.rejected().size();
    out.unwitnessed = space.validity().pending.size();
    out.conflicts = state.conflicts().size();
    table::StatsShown stats;
    stats.appended = space.applied();
    stats.recomputed = space.rebuilds();
    out.stats = stats;
    return out;
}

}  // namespace velkarond::inspect
