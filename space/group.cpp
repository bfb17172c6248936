// Group spaces: builders and readers of the conversation's settings, member nodes and offers.

#include "space/group.hpp"

#include <algorithm>

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/relationship_nodes.hpp"

namespace velkaron_space::group {

using relationship::detail::bytes_n;
using relationship::detail::is_int;
using relationship::detail::text_of;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace {

Value flag(bool yes) {
    return Value(std::uint64_t{yes ? 1u : 0u});
}

// Null when the space has no conversation or its state holds no such node; each reader below tests
// for that and falls back to a default.
const Node* conversation_node(const Space& space) {
    auto id = relationship::the_conversation(space);
    return id ? space.state().node(*id) : nullptr;
}

const Value* shown(const Space& space, const Node& node, std::uint64_t field) {
    return relationship::visible(space, node.values(field));
}

}  // namespace

Ops genesis_ops_for(const Id32& creator, std::string_view name, bool for_call) {
    Ops out;
    out.push_back(SpaceOp::read(
        Record().with(0, numbers::op::ADD).with(1, creator).with(2, numbers::role::OWNER)));
    Record fields = Record().with(1, name);
    // Written in the create op itself, because for_call() later accepts the flag only from the
    // entry whose id is the space's.
    if (for_call) fields = std::move(fields).with(3, std::uint64_t{1});
    out.push_back(SpaceOp::create(NodeKind::uint(kind::CONVERSATION), state::ROOT,
                                  "conversation", std::move(fields)));
    return out;
}

Ops genesis_ops(const Id32& creator, std::string_view name) {
    return genesis_ops_for(creator, name, false);
}

SpaceOp create_member(const Id32& identity, std::string_view name, bool introduce) {
    Record fields = Record().with(1, identity).with(2, name);
    // An absent field 3 stands for permission: members() tests the field for 0 alone, so leaving
    // it out and writing 1 read the same.
    if (!introduce) fields = std::move(fields).with(3, std::uint64_t{0});
    return SpaceOp::create(NodeKind::uint(kind::MEMBER), state::ROOT, "member",
                           std::move(fields));
}

SpaceOp set_member_name(const NodeId& member, std::string_view name) {
    return SpaceOp::set(member, 2, Value(name));
}

SpaceOp set_member_introduce(const NodeId& member, bool introduce) {
    return SpaceOp::set(member, 3, flag(introduce));
}

SpaceOp set_introductions(const NodeId& conversation, bool allowed) {
    return SpaceOp::set(conversation, 2, flag(allowed));
}

// Writes 0 over the genesis flag. for_call() asks for a single value 1 from the genesis entry, so
// it is false once this set is in the state, even if both values stand side by side.
SpaceOp keep_group(const NodeId& conversation) {
    return SpaceOp::set(conversation, 3, flag(false));
}

SpaceOp create_offer(const Id32& space, std::string_view name, std::uint64_t number) {
    return create_offer_of(space, name, NodeKind::uint(number));
}

// The offer hangs under the root, where offers() looks for it, and offers() reads the space id and
// the name back from fields 1 and 2.
SpaceOp create_offer_of(const Id32& space, std::string_view name, const NodeKind& space_kind) {
    return SpaceOp::create(NodeKind::uint(kind::OFFER), state::ROOT, "offer",
                           Record().with(1, space).with(2, name).with(3, space_kind.to_value()));
}

// No conversation, no visible name and an empty name all give an empty string, so a caller cannot
// tell them apart here.
std::string name(const Space& space) {
    const Node* conv = conversation_node(space);
    const std::string* text = conv ? text_of(shown(space, *conv, 1)) : nullptr;
    return text ? *text : std::string();
}

bool introductions(const Space& space) {
    const Node* conv = conversation_node(space);
    const Value* v = conv ? shown(space, *conv, 2) : nullptr;
    // Allowed unless the visible value is the integer 0. No conversation, no value, a value that
    // is not an integer, and 1 all give true.
    return !(v && v->as_int()) || !is_int(v, 0);
}

bool for_call(const Space& space) {
    const Node* conv = conversation_node(space);
    if (!conv) return false;
    // Reads the raw values rather than the visible one, since both their count and the entry that
    // wrote them matter to the answer.
    const auto values = conv->values(numbers::node_field::GROUP_OPEN_FIELD);
    return values.size() == 1 && values.front().entry == space.id() &&
           is_int(values.front().value ? &*values.front().value : nullptr, 1);
}

std::vector<const Node*> member_nodes(const State& state) {
    std::vector<const Node*> out;
    for (const NodeId& id : state.of_kind(NodeKind::uint(kind::MEMBER)))
        if (const Node* n = state.node(id)) out.push_back(n);
    // members() and taken_out() take the first node that names a person, so this order is what
    // makes the node of smallest id win.
    std::ranges::sort(out, {}, &Node::id);
    return out;
}

namespace {

// The person a member node names, by its visible field 1.
std::optional<Id32> named_by(const Space& space, const Node& node) {
    return bytes_n<32>(shown(space, node, 1));
}

// Keeps a missing name apart from an empty one, unlike name().
std::optional<std::string> shown_name(const Space& space, const Node& node) {
    const std::string* text = text_of(shown(space, node, 2));
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::vector<Member> members(const Space& space) {
    const std::vector<const Node*> nodes = member_nodes(space.state());
    std::vector<std::pair<const Node*, Id32>> named;
    named.reserve(nodes.size());
    for (const Node* n : nodes)
        if (auto who = named_by(space, *n)) named.emplace_back(n, *who);
    std::vector<Member> out;
    // The judged rows may repeat an identity. Rows (A, 1), (B, 2), (A, 3) give A with role 3, then
    // B with role 2: a repeat raises the role and leaves the position and the other fields alone.
    for (const auto& [identity, role] : space.validity().members) {
        auto same = std::ranges::find(out, identity, &Member::identity);
        if (same != out.end()) {
            same->role = std::max(same->role, role);
            continue;
        }
        Member m;
        m.identity = identity;
        m.role = role;
        m.left = space.has_left(identity);
        auto node = std::ranges::find(named, identity, &std::pair<const Node*, Id32>::second);
        // Without a node that names them, a member still gets a row, with no name, no node and
        // introduce at its default of true.
        if (node != named.end()) {
            const Node& n = *node->first;
            m.name = shown_name(space, n);
            m.introduce = !is_int(shown(space, n, 3), 0);
            m.node = n.id;
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Member> taken_out(const Space& space) {
    const auto& rows = space.validity().members;
    std::vector<Member> out;
    for (const Node* n : member_nodes(space.state())) {
        auto who = named_by(space, *n);
        if (!who) continue;
        // Anyone with a judged row belongs to members(), so the two lists do not share an
        // identity.
        if (std::ranges::find(rows, *who, &std::pair<Id32, std::uint64_t>::first) != rows.end())
            continue;
        // A second node for the same person is dropped, which leaves the one of smallest id.
        if (std::ranges::find(out, *who, &Member::identity) != out.end()) continue;
        Member m;
        m.name = shown_name(space, *n);
        m.identity = *who;
        // Role, left and introduce are fixed values here, not read from the space, so left = false
        // does not tell how the person went.
        m.role = 0;
        m.left = false;
        m.introduce = false;
        m.node = n->id;
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::uint64_t> role_of(const Space& space, const Id32& identity) {
    return space.role_of(identity);
}

bool joined(const Space& space, const Id32& identity) {
    return space.accepted_by(identity);
}

std::vector<Offer> offers(const State& state) {
    std::vector<Offer> out;
    for (const Node* n : relationship::detail::live_children(state, state::ROOT, kind::OFFER)) {
        // With only a State there is no space to judge visibility by, so the last set value is
        // taken. An offer without a readable space id is skipped, while one without a name is kept
        // with an empty name.
        auto space = bytes_n<32>(relationship::last_set(n->values(1)));
        if (!space) continue;
        const std::string* label = text_of(relationship::last_set(n->values(2)));
        // The space and from fields are both Id32, so swapping the last two values would still
        // compile.
        out.push_back(Offer{label ? *label : std::string(), n->id, *space, n->author});
    }
    return out;
}

}  // namespace velkaron_space::group
