// Whether this device would take an entry it is about to write: a write it would itself refuse
// is not written at all, so nothing of it is left behind.

#include <algorithm>
#include <unordered_map>

#include "space/numbers.hpp"
#include "space/space.hpp"

namespace velkaron_space::space {

namespace {

using B = entry::SpaceOpBody;
using entry::NodeId;
namespace role = numbers::role;

std::unexpected<Error> refuse(std::string_view text) {
    return std::unexpected(Error::not_allowed(text));
}

// The role a non-genesis entry's ops need, as the judge reads them; none when some op may
// never be held by such an entry.
std::optional<std::uint64_t> role_needed(const SpaceEntry& e, bool has_owner) {
    // Starts at READER, so an entry of plain Keep or Leave ops asks for no more, and the highest
    // need among the ops wins. A Leave beside an Add below OWNER gives ADMIN. One op without an
    // answer makes the whole entry unanswerable, whatever the others need.
    std::uint64_t needs = role::READER;
    const NodeId reach = entry::reach_node_id(e.author());
    for (const SpaceOp& op : e.ops()) {
        std::optional<std::uint64_t> r;
        const auto& body = op.body();
        if (body.is<B::Start>()) {
        } else if (const auto* add = body.get_if<B::Add>()) {
            // An Add that would hand out OWNER or above leaves r empty, so only a genesis can hold
            // one.
            if (add->role < role::OWNER) r = role::ADMIN;
        } else if (body.is<B::Leave>() || body.is<B::Keep>()) {
            r = role::READER;
        } else if (body.is<B::Rotate>()) {
            r = role::MEMBER;
        } else if (body.is<B::Succeed>()) {
            // In a space whose genesis names no owner there is nobody who could hold this op, so r
            // stays empty.
            if (has_owner) r = role::OWNER;
        } else if (const auto* set = body.get_if<B::Set>()) {
            // The author's own reach node may be set by a mere reader; setting another node takes
            // a member.
            r = set->node == reach ? role::READER : role::MEMBER;
        } else if (const auto* u = body.get_if<B::Unparsed>()) {
            // An op that could not be parsed is judged by its number alone: from FIRST_NODE_OP up
            // it counts as a node change, while a lower or absent number is refused.
            if (u->number && *u->number >= numbers::op::FIRST_NODE_OP) r = role::MEMBER;
        } else {
            r = role::MEMBER;
        }
        if (!r) return std::nullopt;
        needs = std::max(needs, *r);
    }
    return needs;
}

}  // namespace

// Asks in two stages: first the judge, about key, role and ending as seen from the entry's own
// parents, then the tree, about the nodes the ops name. Success after the first stage alone is
// possible, as the tree can't be asked for a concurrent entry.
Result<void> Space::would_take(const SpaceEntry& e) const {
    for (const Id32& p : e.parents())
        if (!dag_.contains(p) || !judge_.info(p)) return refuse("the parents are not all here");
    const bool only_keeps =
        std::ranges::all_of(e.ops(), [](const SpaceOp& op) { return op.is<B::Keep>(); });
    // Entries made up of Keep ops need neither role nor standing here. An empty op list passes
    // too, since all_of holds for it.
    if (only_keeps) return {};

    // The judge's word.
    const auto& genesis = judge_.genesis();
    if (!genesis || !judge_.genesis_stands()) return refuse("nothing valid here to build on");
    const IdentityState* standing = judge_.state_of(e.author());
    if (!standing || !standing->is_effective_at(e.signer(), e.cites()) ||
        standing->is_removed(e.signer()))
        return refuse("the writer's key is not in effect here");
    const auto needs = role_needed(e, genesis->owner.has_value());
    if (!needs) return refuse("this entry may not hold one of its operations");
    // Role and ending are judged in the past of the parents, not at the current heads, so a change
    // made beside this entry does not count against it.
    const validity::Past past = judge_.past_of(e.parents());
    if (judge_.closed_in(*past)) return refuse("the space has ended");
    if (!judge_.given(*genesis, e.author(), *needs, *past))
        return refuse("the writer lacks the role for this");

    // The state's word, where it is known now: on a step that extends every head the entry is
    // folded onto the current tree.
    const bool linear = std::ranges::all_of(heads_, [&](const Id32& h) {
        return std::ranges::any_of(e.parents(),
                                   [&](const Id32& p) { return p == h || dag_.reaches(h, p); });
    });
    // Some head is neither a parent nor behind one, so the current tree holds changes this entry
    // has not seen. What its ops would meet is unknown here, and the judge's word stands alone.
    if (!linear) return {};

    std::unordered_map<NodeId, const state::Creation*, state::NodeIdHash> made;
    std::vector<state::Creation> made_store;
    // The map points into this vector. One slot per op is enough for all creations, so push_back
    // does not reallocate and the pointers stay good.
    made_store.reserve(e.ops().size());
    auto creation = [&](const NodeId& n) -> std::optional<state::Creation> {
        // Nodes made by earlier ops of this entry come first, as the state does not know them yet.
        // With op 0 creating a node, op 1 may move another under it; in the reverse order the move
        // is refused.
        if (auto m = made.find(n); m != made.end()) return *m->second;
        return state_.creation(n);
    };
    auto known = [&](const NodeId& n) { return n == state::ROOT || creation(n).has_value(); };
    auto may_change = [&](const NodeId& n) {
        const std::optional<state::Creation> c = creation(n);
        // A node that is not owned is open to the other writers too; an owned one only to the
        // author of the entry that made it.
        return c && (!c->owned || c->author == e.author());
    };
    auto check = [&](const NodeId& n) -> Result<void> {
        // The root can be named as a parent but is not itself a target for Set, Move, Delete or
        // Restore.
        if (n == state::ROOT || !known(n)) return refuse("a node it names is not here");
        if (!may_change(n)) return refuse("a node it changes belongs to someone else");
        return {};
    };
    const NodeId reach = entry::reach_node_id(e.author());
    for (std::size_t i = 0; i < e.ops().size(); ++i) {
        const SpaceOp& op = e.ops()[i];
        if (const auto* c = op.get_if<B::Create>()) {
            if (!known(c->parent)) return refuse("a node it names is not here");
            for (const auto& [field, value] : c->fields)
                if (field >= numbers::node_field::FIELD_LIMIT)
                    return refuse("a field number is out of range");
            made_store.push_back(state::Creation{c->kind, e.id(), e.author(), false});
            // The node's id comes from the entry id and the op's position, so i must count all
            // ops, not just the creations.
            made[entry::derived_id(e.id(), i)] = &made_store.back();
        } else if (const auto* s = op.get_if<B::Set>()) {
            if (s->node == reach) continue;
            if (auto ok = check(s->node); !ok) return ok;
        } else if (const auto* m = op.get_if<B::Move>()) {
            if (auto ok = check(m->node); !ok) return ok;
            // The new parent only has to exist; moving under someone else's node does not need the
            // right to change it.
            if (!known(m->parent)) return refuse("a node it names is not here");
        } else if (const auto* d = op.get_if<B::Delete>()) {
            if (auto ok = check(d->node); !ok) return ok;
        } else if (const auto* r = op.get_if<B::Restore>()) {
            if (auto ok = check(r->node); !ok) return ok;
        }
    }
    return {};
}

}  // namespace velkaron_space::space
