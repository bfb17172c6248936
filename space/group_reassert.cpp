// Making a group's carried values visible again in its successor: the successor's graph holds
// none of the entries that set them, so its genesis sets them again.

#include <array>
#include <span>
#include <utility>

#include "space/group.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"

namespace velkaron_space::group {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace {

// With a null value the op carries no field 3, so it names the node and the field but sets no
// value.
SpaceOp set_again(const NodeId& node, std::uint64_t field, const Value* value) {
    Record r = Record().with(0, numbers::op::SET).with(1, node).with(2, field);
    if (value) r = std::move(r).with(3, *value);
    return SpaceOp::read(std::move(r));
}

}  // namespace

Ops reassert_ops(const Space& predecessor, const State& initial) {
    const State& before = predecessor.state();
    // The spans point into the two static arrays below, which outlive this vector.
    std::vector<std::pair<const Node*, std::span<const std::uint64_t>>> targets;
    static constexpr std::array<std::uint64_t, 2> CONVERSATION_FIELDS{1, 2};
    static constexpr std::array<std::uint64_t, 3> MEMBER_FIELDS{1, 2, 3};
    const auto conversation = relationship::the_conversation(predecessor);
    const Node* conv = conversation ? before.node(*conversation) : nullptr;
    if (conv) targets.emplace_back(conv, CONVERSATION_FIELDS);
    for (const NodeId& id : before.of_kind(NodeKind::uint(kind::MEMBER)))
        if (const Node* n = before.node(id)) targets.emplace_back(n, MEMBER_FIELDS);

    Ops out;
    // The flag is handled apart from CONVERSATION_FIELDS, which leaves field 3 out: a group that
    // was kept after its call must not become a call group again.
    if (conv && for_call(predecessor) && initial.node(conv->id)) {
        const Value one(std::uint64_t{1});
        out.push_back(set_again(conv->id, numbers::node_field::GROUP_OPEN_FIELD, &one));
    }
    for (const auto& [node, fields] : targets) {
        const Node* carried = initial.node(node->id);
        if (!carried) continue;
        for (std::uint64_t field : fields) {
            // A field that the initial state does not carry gets no op. One that is carried but
            // had nothing visible in the predecessor gets a set without a value, so the successor
            // does not start showing what was hidden before.
            if (carried->values(field).empty()) continue;
            out.push_back(
                set_again(node->id, field, relationship::visible(predecessor, node->values(field))));
        }
    }
    return out;
}

}  // namespace velkaron_space::group
