// The two views of a space's node tree: a window of node briefs, and one
// node whole with its values and history, or the value a path reaches.

#include <algorithm>

#include "velkarond/inspect/open.hpp"

namespace velkarond::inspect {

namespace {

using velkaron_space::state::FieldValue;
using velkaron_space::state::Registers;

// Where a node value's shown form sits in the node reply: values, field, its values, value.
constexpr std::uint64_t NODE_VALUE_AT = 5;

// A wanted number is put to kind.is. Wanted bytes can match only a kind that has a name, and need
// the same length and content; bytes of another length match nothing and raise no error.
bool kind_matches(const velkaron_space::entry::NodeKind& kind, const velkaron_interface::typed::Kind& wanted) {
    if (const auto* number = std::get_if<std::uint64_t>(&wanted.v)) return kind.is(*number);
    const auto& bytes = std::get<Bytes>(wanted.v);
    const Id* name = kind.name();
    return name && bytes.size() == name->size() && std::ranges::equal(bytes, *name);
}

// Marks a register value that is present but empty, so that a cleared field can be told from one
// that was never listed.
InspectValue cleared() {
    InspectValue out;
    out.t = "cleared";
    return out;
}

}  // namespace

// One shown field per register of a node, in ascending field number.
std::vector<table::NodeField> shown_fields(const Render& render, const Registers& fields, bool hidden,
                                           std::uint64_t at) {
    std::vector<table::NodeField> out;
    out.reserve(fields.size());
    for (const auto& [k, values] : fields) {
        table::NodeField field;
        field.k = k;
        // Two or more values in one register are a conflict. They are all listed, each with the
        // entry and op it came from, and none is picked as the winner.
        field.conflict = values.size() > 1;
        for (const FieldValue& v : values) {
            table::NodeValue shown;
            shown.entry = v.entry;
            shown.op = v.op;
            if (!v.value) {
                shown.v = cleared();
            } else if (hidden && k == 2) {
                // Field 2 of a hidden node gives away its size alone: the byte count for a byte
                // value, the encoded length for any other. This branch must stay ahead of
                // render.value, which would show the content. A cleared value was handled before
                // it and shows as cleared on hidden nodes too.
                const auto* bytes = v.value->as_bytes();
                shown.v = secret(SECRET, bytes ? bytes->size() : v.value->encoded_len());
            } else {
                shown.v = render.value(*v.value, 0, at);
            }
            field.values.push_back(std::move(shown));
        }
        out.push_back(std::move(field));
    }
    return out;
}

// Filters and sorts all nodes but makes briefs for one window of them. total therefore counts
// every match, not the nodes in the reply.
Shown<Window<table::InspectNodesReply>> nodes(Hub& hub, const table::InspectNodesArgs& args) {
    auto opened = open_space(hub, args.space);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Holder& holder = *opened->holder;
    if (!holder.space) return std::unexpected(std::string(NOT_OPENED));
    std::optional<NodeId> parent;
    if (args.parent) {
        auto id = id_of(args.parent, "parent", 16);
        if (!id) return std::unexpected(std::move(id.error()));
        parent = fixed<16>(*id);
    }
    const auto& space = *holder.space;
    // node points into the state of the space, so a Taken must not outlive it.
    struct Taken {
        std::optional<std::uint64_t> position;
        const velkaron_space::state::Node* node;
    };
    std::vector<Taken> taken;
    for (const auto& [id, node] : space.state().nodes()) {
        // Both filters are optional, and a node has to pass each one that is given. The parent
        // test looks at direct children, not at deeper descendants.
        if (args.kind && !kind_matches(node.kind, *args.kind)) continue;
        if (parent && node.parent != *parent) continue;
        taken.push_back({space.graph().position(node.created_in()), &node});
    }
    // No position first (none sorts before every number), then by id.
    std::ranges::sort(taken, [](const Taken& a, const Taken& b) {
        // Nodes created by the same entry share a position, so the id has to settle their order.
        // Without that, equal nodes could change places between two requests, and a page could
        // repeat one or skip it.
        if (a.position != b.position) return a.position < b.position;
        return a.node->id < b.node->id;
    });
    const Span w = window_of(args.after, args.limit);
    Window<table::InspectNodesReply> out;
    out.start = w.start;
    out.total = taken.size();
    out.reply.total = taken.size();
    // The difference is compared, not w.start + w.length, because that sum could wrap for a large
    // length. With 10 matches, start 8 and length 5, nodes 8 and 9 are taken; a start past the end
    // gives an empty list.
    for (std::uint64_t i = w.start; i < taken.size() && i - w.start < w.length; ++i)
        out.reply.nodes.push_back(node_brief(*taken[i].node, holder));
    return out;
}

// Accepts three sorts of id: a node of the tree, an id that has registers in reach, and the root.
// With args.path it fills value alone; otherwise it fills the node's data, its values and its
// history.
Shown<table::InspectNodeReply> node(Hub& hub, const table::InspectNodeArgs& args) {
    auto opened = open_space(hub, args.space);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Holder& holder = *opened->holder;
    if (!holder.space) return std::unexpected(std::string(NOT_OPENED));
    auto id = id_of(args.node, "node", 16);
    if (!id) return std::unexpected(std::move(id.error()));
    const NodeId node_id = fixed<16>(*id);
    const Render render = Render::from(args.value_bytes, args.items, object_store(hub));
    const auto& space = *holder.space;
    const auto& state = space.state();
    // Settled before anything is shown, since both the path branch and the full listing depend on
    // it.
    const bool hidden = secret_nodes(space).contains(node_id);

    const velkaron_space::state::Node* found = state.node(node_id);
    const Registers* fields = found ? &found->fields : nullptr;
    // The registers in reach are consulted only when the tree has no node of that id. fields may
    // still be null afterwards, which is accepted for the root alone.
    if (!found) {
        auto reach = state.reach().find(node_id);
        if (reach != state.reach().end()) fields = &reach->second;
    }
    const bool root = node_id == velkaron_space::state::ROOT;
    if (!found && !fields && !root) return std::unexpected(std::string("no such node in that space"));

    table::InspectNodeReply out;
    if (args.path) {
        const auto& path = *args.path;
        // The first step is the field number, the second picks one of that register's values, and
        // the rest lead into the value. The path 3, 1, 0 takes field 3, its second value, and then
        // follows step 0 inside it.
        const auto* k = path.empty() ? nullptr : std::get_if<std::int64_t>(&path[0].v);
        if (!k || *k < 0) return std::unexpected(std::string("bad path"));
        const auto field = static_cast<std::uint64_t>(*k);
        // Refused before the register is looked up, so the answer is the same whether or not the
        // field holds a value.
        if (hidden && field == 2) return std::unexpected(std::string(SECRET_REFUSED));
        std::uint64_t index = 0;
        // A second step that is missing, not a number, zero or negative selects the first value.
        if (path.size() > 1)
            if (const auto* i = std::get_if<std::int64_t>(&path[1].v); i && *i > 0) index = static_cast<std::uint64_t>(*i);
        const std::span<const Step> rest =
            path.size() > 2 ? std::span<const Step>(path).subspan(2) : std::span<const Step>();
        const FieldValue* chosen = nullptr;
        if (fields) {
            auto reg = fields->find(field);
            // An index past the last value and a cleared value both end like a missing field,
            // because there is nothing to walk into.
            if (reg != fields->end() && index < reg->second.size() && reg->second[index].value)
                chosen = &reg->second[index];
        }
        if (!chosen) return std::unexpected(std::string(NOTHING_THERE));
        auto reached = at(*chosen->value, rest);
        if (!reached) return std::unexpected(std::move(reached.error()));
        out.value = render.value(*reached, 0, 1);
        return out;
    }
    if (found) {
        // The same brief that the nodes list shows, so the two views agree on a node.
        auto brief = node_brief(*found, holder);
        out.bytes = brief.bytes;
        out.children = brief.children;
        out.created = brief.created;
        out.created_in = brief.created_in;
        out.creator = brief.creator;
        out.delete_conflict = brief.delete_conflict;
        out.deleted = brief.deleted;
        out.fields = std::move(brief.fields);
        out.id = brief.id;
        out.kind = std::move(brief.kind);
        out.name = std::move(brief.name);
        out.parent = brief.parent;
        out.position = brief.position;
    } else if (fields) {
        // There is no node here to take a brief from, so special says what the id stands for, and
        // the brief's other fields stay unfilled.
        out.special = "reach";
        out.id = node_id;
    } else {
        // Only the root can get here, with neither a node nor registers in reach; the test above
        // turned away other such ids. A root missing from the children sets counts 0 children.
        out.special = "root";
        out.id = node_id;
        const auto& children = state.children_sets();
        const auto it = children.find(node_id);
        out.children = it == children.end() ? 0 : it->second.size();
    }
    out.values = fields ? shown_fields(render, *fields, hidden, NODE_VALUE_AT) : std::vector<table::NodeField>{};
    std::vector<table::NodeHistory> history;
    if (!root) {
        // Goes through the entries of the whole space in graph order, so the cost grows with the
        // space and not with the node. The root skips this and gets an empty history.
        for (const Id& entry_id : space.graph().sequence()) {
            const auto* e = space.entry(entry_id);
            if (!e || e->is_skeleton()) continue;
            for (std::size_t i = 0; i < e->ops().size(); ++i) {
                const auto& op = e->ops()[i];
                // The id of a created node comes from the entry's id and the op's index, so it is
                // derived again to find the op that made this node. Any op that fails this test, a
                // Create of another node included, still counts if named_nodes lists the id.
                bool counts = op.is<velkaron_space::entry::SpaceOpBody::Create>() &&
                              velkaron_space::entry::derived_id(entry_id, i) == node_id;
                if (!counts) {
                    const auto named = velkaron_space::state::named_nodes(op);
                    counts = std::ranges::find(named, node_id) != named.end();
                }
                if (!counts) continue;
                table::NodeHistory h;
                // Ops of entries that are not accepted or not valid are listed as well, and these
                // flags tell them apart. Both flags belong to the entry, so its ops share them.
                h.accepted = state.is_accepted(entry_id);
                h.author = e->author();
                h.bytes = op.encoded_len();
                h.entry = entry_id;
                h.index = i;
                h.op = op.number();
                h.time = e->time();
                h.valid = space.validity().is_valid(entry_id);
                history.push_back(std::move(h));
            }
        }
    }
    out.history = std::move(history);
    return out;
}

}  // namespace velkarond::inspect
