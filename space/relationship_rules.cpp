// The rules by which relationship and group fields are read, and where a node stands.

#include <algorithm>

#include "space/account.hpp"
#include "space/account_fields.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

const Value* last_set(std::span<const FieldValue> values) {
    return account::last_set(values);
}

const Value* as_created(const Node& node, std::uint64_t field) {
    for (const FieldValue& v : node.values(field))
        if (v.entry == node.created_in()) return v.value ? &*v.value : nullptr;
    return nullptr;
}

namespace {

// The value the creating entry's create op wrote for the field, when the graph holds it.
const Value* written_at_creation(const Space& space, const Node& node, std::uint64_t field) {
    const entry::SpaceEntry* e = space.graph().get(node.created_in());
    if (!e || node.created_op >= e->ops().size()) return nullptr;
    const auto* create = e->ops()[node.created_op].get_if<entry::SpaceOpBody::Create>();
    return create ? create->fields.get(field) : nullptr;
}

// The last value, not an unset, whose setting entry the graph holds and passes the test.
template <class Test>
const Value* last_in_graph(const Space& space, std::span<const FieldValue> values, Test&& test) {
    const auto& graph = space.graph();
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (!it->value) continue;
        const entry::SpaceEntry* e = graph.get(it->entry);
        if (e && test(*e)) return &*it->value;
    }
    return nullptr;
}

}  // namespace

const Value* as_created(const Space& space, const Node& node, std::uint64_t field) {
    for (const FieldValue& v : node.values(field))
        if (v.entry == node.created_in()) return v.value ? &*v.value : nullptr;
    // A later set took the creating value out of the field's current values.
    return written_at_creation(space, node, field);
}

const Value* authors_own(const Space& space, const Node& node, std::uint64_t field) {
    const auto by_author = [&](const entry::SpaceEntry& e) { return e.author() == node.author; };
    const auto values = node.values(field);
    if (const Value* v = last_in_graph(space, values, by_author)) return v;
    const bool author_set = std::ranges::any_of(values, [&](const FieldValue& v) {
        const entry::SpaceEntry* e = space.graph().get(v.entry);
        return e && by_author(*e);
    });
    // Only the other person's sets stand: what the author wrote at creation still counts.
    return author_set ? nullptr : written_at_creation(space, node, field);
}

const Value* detail::others_value(const Space& space, const Node& node, std::uint64_t field) {
    return last_in_graph(space, node.values(field),
                         [&](const entry::SpaceEntry& e) { return e.author() != node.author; });
}

const Value* visible(const Space& space, std::span<const FieldValue> values) {
    return last_in_graph(space, values, [](const entry::SpaceEntry&) { return true; });
}

std::optional<std::uint64_t> position_of(const Space& space, const Node& node) {
    return space.graph().position(node.created_in());
}

std::vector<const Node*> detail::live_children(const State& state, const NodeId& parent,
                                               std::uint64_t kind) {
    return account::detail::live_children(state, parent, kind);
}

void detail::by_position(const Space& space, std::vector<const Node*>& nodes) {
    std::vector<std::pair<std::optional<std::uint64_t>, const Node*>> keyed;
    keyed.reserve(nodes.size());
    for (const Node* n : nodes) keyed.emplace_back(position_of(space, *n), n);
    // Nothing orders before a number, so nodes without a position come first.
    std::ranges::stable_sort(keyed, {}, [](const auto& k) { return k.first; });
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = keyed[i].second;
}

SpaceOp detail::create_owned(std::uint64_t node_kind, const NodeId& parent, std::string_view name,
                             Record fields) {
    return SpaceOp::create(entry::NodeKind::uint(node_kind), parent, name,
                           std::move(fields).with(numbers::node_field::OWNED, std::uint64_t{1}));
}

}  // namespace velkaron_space::relationship
