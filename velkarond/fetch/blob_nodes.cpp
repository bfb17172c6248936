// Finding the nodes that may name a blob as entries are placed.

#include "velkarond/fetch/blob_nodes.hpp"

#include <algorithm>

namespace velkarond::fetch {

namespace {

using velkaron_encoding::value::Value;
using velkaron_space::space::Space;
using B = velkaron_space::entry::SpaceOpBody;

// A list counts without a look at its elements, so the test may let in a node with no blob, which
// costs only a later look.
bool holds_records(const Value& v) { return v.as_record() || v.as_list(); }

// The nodes the entry's ops may give a record; false for a skeleton, which
// has no ops to read yet.
bool look_at(const Space& space, std::uint32_t n, NodeSet& into) {
    const auto& graph = space.graph();
    const auto& entry = graph.node_at(n).entry;
    if (entry.is_skeleton()) return false;
    const auto& ops = entry.ops();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (const auto* c = ops[i].get_if<B::Create>()) {
            const bool any = std::ranges::any_of(c->fields, [](const auto& f) { return holds_records(f.second); });
            // The node's id comes from the entry's id and the op's place among all its ops, not
            // among the creates alone: for a set followed by a create, the create's node is
            // derived with 1.
            if (any) into.insert(velkaron_space::entry::derived_id(graph.id_at(n), i));
        } else if (const auto* s = ops[i].get_if<B::Set>()) {
            if (s->value && holds_records(*s->value)) into.insert(s->node);
        }
    }
    return true;
}

void look_at_state(const velkaron_space::state::State& state, NodeSet& into) {
    for (const auto& [id, node] : state.nodes()) {
        for (const auto& [field, values] : node.fields) {
            if (std::ranges::any_of(values, [](const auto& v) { return v.value && holds_records(*v.value); })) {
                into.insert(id);
                break;
            }
        }
    }
}

}  // namespace

const NodeSet* BlobNodes::of(const velkaron_space::state::Id32& space_id, const Space& space,
                             std::uint64_t generation) {
    // Null tells the caller to walk everything, unlike an empty set, which leaves no node to look
    // at. Dropping the kept set makes the space start afresh if it stops being light.
    if (space.light_data()) {
        spaces_.erase(space_id);
        return nullptr;
    }
    auto [at, fresh] = spaces_.try_emplace(space_id);
    Kept& kept = at->second;
    kept.seen = true;
    const auto& initial = space.initial_state();
    // Ownership is compared, not addresses: the weak pointer keeps its control block, so a later
    // state can't pass for one that is gone. The flag is needed because an empty weak pointer and
    // an expired one look alike.
    const bool same_initial = kept.had_initial == static_cast<bool>(initial) &&
                              (!initial || (!kept.initial.owner_before(initial) && !initial.owner_before(kept.initial) &&
                                            !kept.initial.expired()));
    const auto& graph = space.graph();
    // The reset puts scanned back to 0, which leads into the branch below, and leaves seen true.
    if (!fresh && (kept.generation != generation || !same_initial || graph.size() < kept.scanned)) kept = Kept{};
    if (fresh || kept.scanned == 0) {
        kept.generation = generation;
        kept.initial = initial;
        kept.had_initial = static_cast<bool>(initial);
        if (initial) look_at_state(*initial, kept.nodes);
    }
    // This runs before the scan so that skeletons found by the scan aren't looked at twice in one
    // call. An entry filled since leaves the list as its nodes go in.
    std::erase_if(kept.skeletons, [&](std::uint32_t n) { return look_at(space, n, kept.nodes); });
    const auto size = static_cast<std::uint32_t>(graph.size());
    for (; kept.scanned < size; ++kept.scanned) {
        if (!look_at(space, kept.scanned, kept.nodes)) kept.skeletons.push_back(kept.scanned);
    }
    // The pointer leads into the map, so it holds until this space is erased here or by
    // forget_unseen.
    return &kept.nodes;
}

void BlobNodes::forget_unseen() {
    for (auto it = spaces_.begin(); it != spaces_.end();) {
        // The mark is cleared for the spaces that stay, so each must be asked for again before the
        // next call.
        if (!it->second.seen) {
            it = spaces_.erase(it);
            continue;
        }
        it->second.seen = false;
        ++it;
    }
}

}  // namespace velkarond::fetch
