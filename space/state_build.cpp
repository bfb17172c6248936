#include "space/state_build.hpp"

#include <algorithm>
#include <tuple>

#include "space/numbers.hpp"

namespace velkaron_space::state {

namespace {
void add_value(Register& reg, std::optional<Value> value, const Id32& entry) {
    auto op = static_cast<std::uint32_t>(
        std::ranges::count_if(reg, [&](const FieldValue& o) { return o.entry == entry; }));
    reg.push_back(FieldValue{std::move(value), entry, op});
    std::ranges::stable_sort(reg, [](const FieldValue& a, const FieldValue& b) {
        return std::tie(a.entry, a.op) < std::tie(b.entry, b.op);
    });
}
}  // namespace

StateBuilder::NodeSpec& StateBuilder::NodeSpec::value(std::uint64_t field, Value v,
                                                      const Id32& entry) {
    add_value(node_.fields[field], std::move(v), entry);
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::unset(std::uint64_t field, const Id32& entry) {
    add_value(node_.fields[field], std::nullopt, entry);
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::deleted(std::uint64_t by) {
    node_.deleted = true;
    node_.contested = false;
    node_.deleted_by = OpRef{by};
    node_.contested_by.reset();
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::contested(std::uint64_t by) {
    node_.contested = true;
    node_.deleted = false;
    node_.deleted_by.reset();
    if (by != 0)
        node_.contested_by = OpRef{by};
    else
        node_.contested_by.reset();
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::owned(bool yes) {
    owned_ = yes;
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::author(const Id32& identity) {
    node_.author = identity;
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::created_at(std::uint64_t millis) {
    node_.created_at = millis;
    return *this;
}

StateBuilder::NodeSpec& StateBuilder::NodeSpec::placed_in(const Id32& entry) {
    node_.made(entry, 0);
    return *this;
}

StateBuilder::StateBuilder(NodeKind space_kind) : kind_(std::move(space_kind)) {}

StateBuilder::NodeSpec& StateBuilder::node(const NodeId& id, const NodeId& parent,
                                           const NodeKind& kind, std::string_view name) {
    NodeSpec& spec = nodes_.emplace_back();
    spec.node_.id = id;
    spec.node_.parent = parent;
    spec.node_.kind = kind;
    spec.node_.name = std::string(name);
    return spec;
}

StateBuilder& StateBuilder::reach(const Id32& identity, std::uint64_t field,
                                  std::optional<Value> value, const Id32& entry) {
    add_value(reach_[reach_node_id(identity)][field], std::move(value), entry);
    return *this;
}

namespace detail {
struct Access {
    static State build(const NodeKind& kind, const std::vector<StateBuilder::NodeSpec>& specs,
                       const std::vector<std::optional<bool>>& owned,
                       const std::vector<Node>& nodes, const std::map<NodeId, Registers>& reach) {
        (void)specs;
        State s(kind);
        for (std::size_t rank = 0; rank < nodes.size(); ++rank) {
            Node n = nodes[rank];
            n.set_placed_by(OpRef{std::uint64_t{rank}});
            const Creation creation{n.kind, n.placed_in(), n.author, owned[rank].value_or(n.author_owned())};
            const NodeId id = n.id;
            s.children_[n.parent].insert(n.id);
            s.carried_[n.id] = rank;
            s.index(n.id, n.kind);
            s.nodes_[n.id] = std::move(n);
            s.keep_creation(id, creation);
        }
        s.reach_ = reach;
        return s;
    }
};
}  // namespace detail

State StateBuilder::build() const {
    std::vector<std::optional<bool>> owned;
    std::vector<Node> nodes;
    for (const NodeSpec& spec : nodes_) {
        owned.push_back(spec.owned_);
        nodes.push_back(spec.node_);
    }
    return detail::Access::build(kind_, nodes_, owned, nodes, reach_);
}

}  // namespace velkaron_space::state
