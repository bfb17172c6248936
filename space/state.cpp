/*
 * Answers questions about a folded node tree and converts between the compact forms in which its
 * nodes and creation records are kept. Queries start from an id in nodes_, go down through
 * children_ and up through each node's parent, and treat nodes listed in placeless_ as standing
 * outside the tree. A creation record sits either in its node or in created_, and a node's
 * creating entry and placing op are stored relative to placed_in_ where possible, so these must
 * change together through the setters. Equality compares what is read back, not the form it is
 * stored in. The free functions at the end serve the access rules.
 */
#include "space/state.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "space/numbers.hpp"

namespace velkaron_space::state {

namespace numbers = velkaron_space::numbers;

std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
    std::uint64_t words[2];
    std::memcpy(words, id.data(), sizeof words);
    std::uint64_t h = velkaron_identity::dag::id_hash_seed();
    for (std::uint64_t w : words) {
        h ^= w;
        h *= 0x9E3779B97F4A7C15ull;
        // The multiplication carries bits only upward; the shift brings high bits back down, so
        // that the low bits of the hash depend on them too.
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

// ---- Node ----

const Value* Node::field(std::uint64_t number) const {
    auto it = fields.find(number);
    if (it == fields.end() || it->second.size() != 1 || !it->second.front().value) return nullptr;
    return &*it->second.front().value;
}

std::span<const FieldValue> Node::values(std::uint64_t number) const {
    auto it = fields.find(number);
    if (it == fields.end()) return {};
    return it->second;
}

bool Node::in_conflict(std::uint64_t number) const {
    auto it = fields.find(number);
    return it != fields.end() && it->second.size() > 1;
}

namespace {
bool is_integer_one(const std::optional<Value>& v) {
    if (!v) return false;
    const auto* i = v->as_int();
    return i && i->get() == 1;
}
}  // namespace

bool Node::author_owned() const {
    auto it = fields.find(numbers::node_field::OWNED);
    if (it == fields.end()) return false;
    // One value is enough, even in a conflict: a register holding both 0 and 1 counts as owned,
    // while field() would answer null for it.
    return std::ranges::any_of(it->second,
                               [](const FieldValue& fv) { return is_integer_one(fv.value); });
}

// ---- State ----

State::State(NodeKind kind) : kind_(std::move(kind)) {}

const Node* State::node(const NodeId& id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Answers the id itself when the node is stored, deleted or not; the root is never stored and so
// gives none.
std::optional<NodeId> State::now_called(const NodeId& id) const {
    if (!nodes_.contains(id)) return std::nullopt;
    return id;
}

std::vector<const Node*> State::children(const NodeId& parent) const {
    std::vector<const Node*> out;
    auto it = children_.find(parent);
    if (it == children_.end()) return out;
    for (const NodeId& c : it->second)
        if (const Node* n = node(c)) out.push_back(n);
    // Equal names fall back to the id, so the order does not depend on how the child set is
    // walked.
    std::ranges::stable_sort(out, [](const Node* a, const Node* b) {
        if (a->name != b->name) return a->name < b->name;
        return a->id < b->id;
    });
    return out;
}

std::vector<NodeId> State::subtree(const NodeId& id) const {
    std::vector<NodeId> out{id};
    // out is both the result and the queue, and it grows during the loop. The index stays valid
    // when push_back moves the storage, where an iterator would not.
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = children_.find(out[i]);
        if (it == children_.end()) continue;
        for (const NodeId& c : it->second)
            if (!placeless_.contains(c)) out.push_back(c);
    }
    return out;
}

std::span<const NodeId> State::of_kind(const NodeKind& kind) const {
    auto it = by_kind_.find(kind);
    if (it == by_kind_.end()) return {};
    return it->second;
}

bool State::is_visible(const NodeId& id) const {
    NodeId current = id;
    // Bounds the climb, so a loop among parents ends in false instead of running forever. A chain
    // of 3 nodes needs 4 looks, the last one for the root, and 5 are allowed.
    for (std::size_t steps = nodes_.size() + 2; steps > 0; --steps) {
        if (current == ROOT) return true;
        auto it = nodes_.find(current);
        if (it == nodes_.end() || it->second.deleted) return false;
        // Tested after deletion: a deleted placeless node is hidden, and a live one is visible
        // whatever its parent is.
        if (placeless_.contains(current)) return true;
        current = it->second.parent;
    }
    return false;
}

std::optional<std::uint64_t> State::carried_rank(const NodeId& id) const {
    auto it = carried_.find(id);
    if (it == carried_.end()) return std::nullopt;
    return it->second;
}

// The node's own record is read first; created_ answers for the rest, including nodes that do not
// exist now.
std::optional<Creation> State::creation(const NodeId& id) const {
    if (auto n = nodes_.find(id); n != nodes_.end() && n->second.creation_here) {
        const Node& node = n->second;
        return Creation{node.kind, node.created_in(), node.author, node.owned_at_creation};
    }
    auto it = created_.find(id);
    if (it == created_.end()) return std::nullopt;
    return it->second;
}

void State::keep_creation(const NodeId& id, const Creation& creation) {
    if (auto n = nodes_.find(id); n != nodes_.end()) {
        Node& node = n->second;
        // Only a record whose kind, entry and author match the node can live in it, because
        // creation() rebuilds it from those very fields. The copy in created_ is then erased, so
        // the record exists once.
        if (node.kind == creation.kind && node.created_in() == creation.entry && node.author == creation.author) {
            node.creation_here = true;
            node.owned_at_creation = creation.owned;
            created_.erase(id);
            return;
        }
        // Without this, creation() would go on answering from the node and never reach the record
        // stored below.
        node.creation_here = false;
    }
    created_.insert_or_assign(id, creation);
}

void State::take_creation(const NodeId& id) {
    auto it = created_.find(id);
    if (it == created_.end()) return;
    // Taken out of the table first, since keep_creation erases or overwrites that same slot.
    const Creation creation = std::move(it->second);
    keep_creation(id, creation);
}

std::optional<OpRef> Node::placed_by() const {
    switch (placed_how()) {
        case PlacedBy::None: return std::nullopt;
        case PlacedBy::OpOfPlacedIn: return OpRef{OpAt{static_cast<std::uint32_t>(placed_number()), placed_in_}};
        case PlacedBy::Number: return OpRef{placed_number()};
        case PlacedBy::Apart: return apart_.get().placed_by;
    }
    return std::nullopt;
}

// Replaces the whole box, so a caller changing one half must pass the other half back in. With
// neither present the box is emptied.
void Node::set_apart(std::optional<Id32> created_in, std::optional<OpRef> placed_by) {
    if (!created_in && !placed_by)
        apart_ = entry::Boxed<Apart>();
    else
        apart_ = entry::Boxed<Apart>(Apart{std::move(created_in), std::move(placed_by)});
}

// Picks the smallest form that can hold the reference. Op 3 of the entry in placed_in_ becomes
// form 1 with number 3, that is 2^62 + 3 in placed_. A bare number fits up to 2^62 - 1, as the top
// two bits hold the form. A larger number, or an op of another entry, is boxed whole.
void Node::set_placed_by(const OpRef& ref) {
    std::optional<Id32> created_apart;
    if (!apart_.empty()) created_apart = apart_.get().created_in;
    if (const auto* at = std::get_if<OpAt>(&ref); at && at->entry == placed_in_) {
        set_placed(PlacedBy::OpOfPlacedIn, at->op);
        set_apart(created_apart, std::nullopt);
    } else if (const auto* number = std::get_if<std::uint64_t>(&ref); number && *number <= NUMBER_MASK) {
        set_placed(PlacedBy::Number, *number);
        set_apart(created_apart, std::nullopt);
    } else {
        set_placed(PlacedBy::Apart, 0);
        set_apart(created_apart, ref);
    }
}

void Node::set_created_in(const Id32& entry) {
    std::optional<OpRef> placed_apart;
    if (!apart_.empty()) placed_apart = apart_.get().placed_by;
    // An entry equal to placed_in_ is stored as absent, which created_in() reads back as
    // placed_in_.
    set_apart(entry == placed_in_ ? std::nullopt : std::optional<Id32>(entry), std::move(placed_apart));
}

void Node::set_placed_in(const Id32& entry) {
    if (entry == placed_in_) return;
    // Both are read before placed_in_ changes, because their short forms are relative to it. For a
    // node made by op 2 of entry A and now placed in B, leaving them alone would turn them into B
    // and op 2 of B; written back, they are boxed as A and op 2 of A.
    const std::optional<OpRef> by = placed_by();
    // A copy, not a reference: created_in() may return placed_in_ itself, which the next line
    // overwrites.
    const Id32 created = created_in();
    placed_in_ = entry;
    set_created_in(created);
    if (by) set_placed_by(*by);
}

bool operator==(const Node& a, const Node& b) {
    // Compared apart from the rest because placed_by() returns a temporary, and std::tie takes
    // only lvalues.
    if (a.placed_by() != b.placed_by()) return false;
    return std::tie(a.created_at, a.name, a.deleted_by, a.contested_by, a.kind, a.id, a.parent,
                    a.fields, a.placed_in(), a.author, a.created_in(), a.created_op, a.deleted, a.contested) ==
           std::tie(b.created_at, b.name, b.deleted_by, b.contested_by, b.kind, b.id, b.parent,
                    b.fields, b.placed_in(), b.author, b.created_in(), b.created_op, b.deleted, b.contested);
}

bool operator==(const State& a, const State& b) {
    // The accepted entries are the applied ones: equal lists, equal sets.
    if (std::tie(a.applied_, a.kind_, a.nodes_, a.children_, a.rejected_, a.carried_, a.placeless_,
                 a.by_kind_, a.reach_) !=
        std::tie(b.applied_, b.kind_, b.nodes_, b.children_, b.rejected_, b.carried_, b.placeless_,
                 b.by_kind_, b.reach_))
        return false;
    // The creation records, whichever way each state keeps them.
    const auto same = [](const State& x, const State& y) {
        for (const auto& [id, c] : x.created_)
            if (y.creation(id) != c) return false;
        for (const auto& [id, n] : x.nodes_)
            if (n.creation_here && y.creation(id) != x.creation(id)) return false;
        return true;
    };
    // Each direction checks only the records its first state has, so one pass would miss a record
    // found in the second state alone.
    return same(a, b) && same(b, a);
}

// Ownership is read from the creation record, not from the node's present fields as in
// author_owned, so a later change of the field does not move it.
std::optional<Id32> State::owner_of(const NodeId& id) const {
    const std::optional<Creation> c = creation(id);
    if (!c || !c->owned) return std::nullopt;
    return c->author;
}

std::vector<NodeId> State::conflicts() const {
    std::vector<NodeId> out;
    for (const auto& [id, n] : nodes_) {
        bool listed = n.contested || std::ranges::any_of(n.fields, [](const auto& f) {
                          return f.second.size() > 1;
                      });
        if (listed) out.push_back(id);
    }
    // nodes_ is unordered, so the ids are sorted to give equal states the same list.
    std::ranges::sort(out);
    return out;
}

std::span<const FieldValue> State::reach_values(const Id32& identity, std::uint64_t field) const {
    auto it = reach_.find(reach_node_id(identity));
    if (it == reach_.end()) return {};
    auto f = it->second.find(field);
    if (f == it->second.end()) return {};
    return f->second;
}

void State::keep_reach_of(std::span<const Id32> identities) {
    std::set<NodeId> keep;
    // The table is keyed by reach node id, so the identities are translated first. An empty list
    // clears the table.
    for (const Id32& i : identities) keep.insert(reach_node_id(i));
    std::erase_if(reach_, [&](const auto& r) { return !keep.contains(r.first); });
}

bool State::placeless_kind(const NodeKind& kind) const {
    auto space = kind_.number();
    auto node = kind.number();
    // A kind that is not a number, of the space or of the node, is never placeless.
    if (!space || !node) return false;
    if (*space == numbers::space_kind::RELATIONSHIP)
        return *node == numbers::node_kind::CONVERSATION;
    if (*space == numbers::space_kind::GROUP)
        return *node == numbers::node_kind::CONVERSATION ||
               *node == numbers::node_kind::GROUP_PLACELESS;
    return false;
}

void State::index(const NodeId& id, const NodeKind& kind) {
    if (!placeless_kind(kind)) return;
    // A node is listed once, however often it is entered.
    if (placeless_.emplace(id, kind).second) by_kind_[kind].push_back(id);
}

// ---- helpers of the access rules ----

std::vector<NodeId> named_nodes(const SpaceOp& op) {
    using B = entry::SpaceOpBody;
    if (const auto* c = op.get_if<B::Create>()) return {c->parent};
    if (const auto* s = op.get_if<B::Set>()) return {s->node};
    // A move touches two places, the node and its new parent; the other listed ops name one node,
    // and ops not listed name none.
    if (const auto* m = op.get_if<B::Move>()) return {m->node, m->parent};
    if (const auto* d = op.get_if<B::Delete>()) return {d->node};
    if (const auto* r = op.get_if<B::Restore>()) return {r->node};
    return {};
}

bool admins_word(const NodeKind& space_kind,
                 const std::unordered_map<NodeId, NodeKind, NodeIdHash>& placeless,
                 const SpaceOp& op) {
    using B = entry::SpaceOpBody;
    if (!space_kind.is(numbers::space_kind::GROUP)) return false;
    if (const auto* s = op.get_if<B::Set>()) {
        auto it = placeless.find(s->node);
        if (it == placeless.end()) return false;
        // In a group, setting a field of a placeless node needs an admin, with one exception: the
        // open field of a conversation.
        return !(it->second.is(numbers::node_kind::CONVERSATION) &&
                 s->field == numbers::node_field::GROUP_OPEN_FIELD);
    }
    if (const auto* d = op.get_if<B::Delete>()) return placeless.contains(d->node);
    if (const auto* r = op.get_if<B::Restore>()) return placeless.contains(r->node);
    return false;
}

bool admin_by_definition(const Graph& graph, const IdSet& valid, const Id32& entry) {
    const SpaceEntry* e = graph.get(entry);
    if (!e) return false;
    if (e->is_genesis()) return true;
    // Only the entry's own past counts, so an Add made beside or after it gives its author nothing
    // here. One valid Add of the author with a high enough role settles it; other Adds giving a
    // lower role do not cancel it.
    IdSet past = graph.ancestors(entry);
    for (const Id32& p : past) {
        if (!valid.contains(p)) continue;
        const SpaceEntry* pe = graph.get(p);
        if (!pe) continue;
        for (const SpaceOp& op : pe->ops()) {
            const auto* add = op.get_if<entry::SpaceOpBody::Add>();
            if (add && add->identity == e->author() && add->role >= numbers::role::ADMIN)
                return true;
        }
    }
    return false;
}

}  // namespace velkaron_space::state
