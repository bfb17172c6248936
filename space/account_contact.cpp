// The contact change: a change of a contact's fields, folding the duplicate contact nodes that
// devices apart made for one person into the node with the smallest id.

#include <algorithm>
#include <set>

#include "space/account.hpp"
#include "space/account_fields.hpp"

namespace velkaron_space::account {

using detail::flag;

namespace {

using Nodes = std::vector<const Node*>;

// The value with the greatest (position of its entry) over the nodes; an entry the space does
// not place sorts first, and among equals the one met last wins.
const FieldValue* merged(const space::Space& space, const Nodes& nodes, std::uint64_t field) {
    const FieldValue* best = nullptr;
    std::optional<std::uint64_t> best_at;
    for (const Node* n : nodes) {
        for (const FieldValue& v : n->values(field)) {
            const std::optional<std::uint64_t> at = space.graph().position(v.entry);
            if (!best || !(at < best_at)) {
                best = &v;
                best_at = at;
            }
        }
    }
    return best;
}

template <class Read>
bool every(const Nodes& nodes, std::uint64_t field, Read read) {
    return std::ranges::all_of(nodes, [&](const Node* n) { return read(n->values(field)); });
}

}  // namespace

Ops contact_change(const space::Space& space, const Id32& identity,
                   std::span<const Change> changes) {
    const State& state = space.state();
    Nodes candidates;
    for (const Node* n : detail::live_children(state, state::ROOT, kind::CONTACT)) {
        if (detail::bytes_n<32>(last_set(n->values(1))) != identity) continue;
        if (last_set(n->values(13))) continue;
        candidates.push_back(n);
    }
    if (candidates.empty()) return {};
    std::ranges::sort(candidates, {}, &Node::id);
    const Node* kept = candidates.front();

    const Value* kept_space = last_set(kept->values(3));
    Nodes same, other;
    for (const Node* n : candidates) {
        const Value* s = last_set(n->values(3));
        const bool equal = (s == nullptr && kept_space == nullptr) ||
                           (s != nullptr && kept_space != nullptr && *s == *kept_space);
        (equal ? same : other).push_back(n);
    }

    auto changed = [&](std::uint64_t field) {
        return std::ranges::any_of(changes, [&](const Change& c) { return c.field == field; });
    };
    Ops out;
    if (same.size() >= 2) {
        // A flag is written when the kept node reads otherwise than all of them together, or
        // when its own list is in conflict.
        auto fold_flag = [&](std::uint64_t field, bool combined, bool own) {
            if (changed(field)) return;
            if (own != combined || kept->values(field).size() >= 2)
                out.push_back(SpaceOp::set(kept->id, field, flag(combined)));
        };
        fold_flag(7, every(same, 7, all_ones), all_ones(kept->values(7)));
        fold_flag(6, every(same, 6, not_denied), not_denied(kept->values(6)));
        fold_flag(8, !every(same, 8, [](auto v) { return !any_one(v); }), any_one(kept->values(8)));

        if (!changed(2)) {
            if (const FieldValue* name = merged(space, same, 2)) {
                const auto own = kept->values(2);
                const bool already =
                    own.size() == 1 && own[0].entry == name->entry && own[0].op == name->op;
                if (!already) out.push_back(SpaceOp::set(kept->id, 2, name->value));
            }
        }

        std::set<std::uint64_t> rest;
        for (const Node* n : same)
            if (n != kept)
                for (const auto& [field, values] : n->fields)
                    if (!values.empty()) rest.insert(field);
        for (std::uint64_t field : {1, 2, 3, 6, 7, 8, 13}) rest.erase(field);
        for (std::uint64_t field : rest) {
            if (changed(field) || !kept->values(field).empty()) continue;
            const FieldValue* value = merged(space, same, field);
            if (value && value->value) out.push_back(SpaceOp::set(kept->id, field, value->value));
        }

        for (const Node* n : same)
            if (n != kept) out.push_back(SpaceOp::delete_(n->id));
    }

    auto apply = [&](const Node* n) {
        for (const Change& c : changes) out.push_back(SpaceOp::set(n->id, c.field, c.value));
    };
    apply(kept);
    for (const Node* n : other) apply(n);
    return out;
}

}  // namespace velkaron_space::account
