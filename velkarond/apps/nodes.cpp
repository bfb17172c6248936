/*
 * Answers a program's request for the nodes of a space, filtered by parent, kind and what changed
 * since an earlier sequence number. The filters are checked before the core is taken; then nodes
 * are selected, sorted and turned into records under one hold of the core, and the records are
 * paged afterwards. Field values pass through outward, and authors appear as member handles. The
 * definitions used come from the program's own documents, or from those held in the space.
 */
#include <algorithm>
#include <unordered_set>

#include "space/numbers.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::apps {

namespace nodes_cpp {

using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::state::Node;
using velkaron_space::state::NodeIdHash;
using Changed = std::unordered_set<NodeId, NodeIdHash>;

// An operation whose field 1 is missing or not exactly 16 bytes names no node, and callers skip
// it.
std::optional<NodeId> node_at(const Record& op) {
    const Value* v = op.get(1);
    if (!v || !v->as_bytes() || v->as_bytes()->size() != 16) return std::nullopt;
    NodeId id;
    std::ranges::copy(*v->as_bytes(), id.begin());
    return id;
}

// The nodes the entries touched; a deletion or restoration marks its whole subtree.
Changed changed_by(const velkaron_space::space::Space& space, const std::vector<Id>& entries) {
    namespace op = velkaron_space::numbers::op;
    Changed set;
    std::vector<NodeId> work;
    for (const Id& id : entries) {
        const auto* entry = space.entry(id);
        if (!entry) continue;
        const auto& ops = entry->ops();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const auto number = ops[i].number();
            if (!number) continue;
            if (*number == op::CREATE) {
                // A created node's id is not in the operation: it is derived from the entry id and
                // the position in ops. The index must therefore count skipped operations too.
                set.insert(velkaron_space::entry::derived_id(id, i));
            } else if (*number == op::SET || *number == op::MOVE) {
                if (auto n = node_at(ops[i].record())) set.insert(*n);
            } else if (*number == op::DELETE || *number == op::RESTORE) {
                if (auto n = node_at(ops[i].record())) {
                    set.insert(*n);
                    work.push_back(*n);
                }
            }
        }
    }
    const auto& state = space.state();
    while (!work.empty()) {
        const NodeId at = work.back();
        work.pop_back();
        for (const Node* child : state.children(at))
            if (set.insert(child->id).second) work.push_back(child->id);
    }
    return set;
}

Bytes of(const Handle& h) { return Bytes(h.begin(), h.end()); }

}  // namespace nodes_cpp

std::map<std::uint64_t, velkaron_space::application::KindDef> held_kinds(const velkaron_space::state::State& state,
                                                                         const Id& root) {
    std::map<std::uint64_t, velkaron_space::application::KindDef> out;
    for (const auto& d : velkaron_space::application::documents_in(state)) {
        if (d.id != root) continue;
        // If a number is defined twice, the first definition stays.
        for (const auto& k : d.kinds) out.try_emplace(k.number, k);
    }
    return out;
}

Result nodes(daemon::Daemon& hub, const Conn& conn, const Record& args) {
    using namespace nodes_cpp;
    auto space = space_of(hub, conn, args, 1);
    if (!space) return std::unexpected(space.error());
    auto documents = conn.documents();
    if (!documents) return std::unexpected(documents.error());
    // Only the documents for this space's root apply, even if the program brought others in hello.
    const std::array<Id, 1> roots{space->root};
    const Family family = (*documents)->only(roots);
    std::optional<NodeId> parent;
    if (const Value* p = args.get(2)) {
        if (!p->as_bytes() || p->as_bytes()->size() != 16) return std::unexpected(no(MALFORMED, "a parent is 16 bytes"));
        parent.emplace();
        std::ranges::copy(*p->as_bytes(), parent->begin());
    }
    std::optional<NodeKind> kind;
    if (const Value* k = args.get(3)) {
        // A value that is no kind refuses the request rather than dropping the filter, which would
        // list more than was asked for.
        kind = NodeKind::from_value(*k);
        if (!kind) return std::unexpected(no(MALFORMED, "a kind is a number or 32 bytes"));
    }
    std::optional<std::uint64_t> since;
    if (const Value* s = args.get(4)) {
        if (!s->as_int() || s->as_int()->is_negative())
            return std::unexpected(no(MALFORMED, "field 4 is an unsigned integer"));
        since = static_cast<std::uint64_t>(s->as_int()->get());
    }
    std::vector<Value> items;
    std::uint64_t seq = 0;
    {
        // The selected nodes are pointers into the open space, so everything taken from them is
        // copied into items before this scope ends.
        auto core = hub.core();
        const auto* open = whole(*core, space->space);
        if (!open) return std::unexpected(no(FAILED, "that space is not open here"));
        const auto& holder = core->holders.at(space->space);
        // Read under the same hold of the core as the nodes, so the number in the reply belongs to
        // the state listed. A program sends it back as field 4 to ask for later changes.
        seq = hub.apps->seq(space->space, holder);
        std::optional<Changed> changed;
        // When since has no answer for that number, changed stays unset and the request falls back
        // to all visible nodes. An empty list of entries is different: it gives an empty set, and
        // no node is listed.
        if (since)
            if (auto entries = hub.apps->since(space->space, holder, *since)) changed = changed_by(*open, *entries);
        const auto& state = open->state();
        const auto held = held_kinds(state, space->root);
        std::vector<const Node*> selected;
        for (const auto& [id, node] : state.nodes()) {
            if (node.kind.is(0)) continue;
            // Direct children only; deeper nodes need a request of their own.
            if (parent && node.parent != *parent) continue;
            if (kind && node.kind != *kind) continue;
            // A listing of changes includes nodes that are no longer visible, so the program can
            // learn that they went; field 7 marks them. A plain listing leaves them out.
            if (changed ? !changed->contains(id) : !state.is_visible(id)) continue;
            selected.push_back(&node);
        }
        std::ranges::sort(selected, [](const Node* a, const Node* b) {
            // Nodes without a time come first, then older before newer, and ids settle ties, so
            // the order does not depend on the map. Times of none, 5, 3 come out as none, 3, 5.
            // This check also ensures that both times exist when the next line reads them.
            if (a->created_at.has_value() != b->created_at.has_value()) return !a->created_at.has_value();
            if (a->created_at != b->created_at) return *a->created_at < *b->created_at;
            return a->id < b->id;
        });
        const Outward context{hub, conn.program, space->space, conn.number};
        for (const Node* node : selected) {
            const auto* known = family.known(node->kind);
            const velkaron_space::application::KindDef* declared = nullptr;
            // The program's own definition wins. The space's documents are searched only by
            // number, so a kind without one stays undeclared here. The pointer leads into held,
            // which must outlive the loop.
            if (!known)
                if (auto n = node->kind.number(); n)
                    if (auto it = held.find(*n); it != held.end()) declared = &it->second;
            // Gives null when neither source defines the field; outward is then called without a
            // definition.
            const auto field_of = [&](std::uint64_t number) -> const FieldDef* {
                if (known) return known->field(number);
                return declared ? declared->field(number) : nullptr;
            };
            std::vector<Value> fields;
            for (const auto& [number, reg] : node->fields) {
                if (number == 15) continue;
                std::vector<const velkaron_space::state::FieldValue*> values;
                // Entries without a value are passed over, and a field left with none is not sent
                // at all.
                for (const auto& v : reg)
                    if (v.value) values.push_back(&v);
                if (values.empty()) continue;
                Record f = Record().with(1, number);
                const FieldDef* def = field_of(number);
                // A single value goes into field 2, or field 4 is set when outward yields nothing.
                // With several, field 3 lists them all, each with its value in 1 or the mark in 3,
                // and its author in 2. Two values, one of them not showable, give two records, so
                // the program still sees that there is a choice.
                if (values.size() == 1) {
                    if (auto shown = outward(context, def, *values.front()->value)) {
                        f = std::move(f).with(2, std::move(*shown));
                    } else {
                        f = std::move(f).with(4, std::uint64_t{1});
                    }
                } else {
                    std::vector<Value> each;
                    for (const auto* v : values) {
                        Record r;
                        if (auto shown = outward(context, def, *v->value)) {
                            r = std::move(r).with(1, std::move(*shown));
                        } else {
                            r = std::move(r).with(3, std::uint64_t{1});
                        }
                        // The author is left out when the entry is not found in the space.
                        if (const auto* entry = open->entry(v->entry))
                            r = std::move(r).with(2, of(member_handle(hub, conn.program, space->space, entry->author())));
                        each.emplace_back(std::move(r));
                    }
                    f = std::move(f).with(3, Value(std::move(each)));
                }
                fields.emplace_back(std::move(f));
            }
            Record r = Record()
                           .with(1, Bytes(node->id.begin(), node->id.end()))
                           .with(2, node->kind.to_value())
                           .with(3, Bytes(node->parent.begin(), node->parent.end()))
                           .with(4, node->name)
                           .with(5, Value(std::move(fields)));
            if (family.fits(state, *node)) r = std::move(r).with(6, std::uint64_t{1});
            if (!state.is_visible(node->id)) r = std::move(r).with(7, std::uint64_t{1});
            r = std::move(r).with(8, of(member_handle(hub, conn.program, space->space, node->author)));
            if (node->created_at) r = std::move(r).with(9, *node->created_at);
            items.emplace_back(std::move(r));
        }
    }
    // The start counts places in this filtered and sorted list, not in the space, so following
    // pages must repeat the same filters. Fields 5 and 6 are used because 1 to 4 hold the space
    // and the filters.
    auto p = page(std::move(items), args, 5, 6);
    if (!p) return std::unexpected(p.error());
    Record out = Record().with(2, Value(std::move(p->items))).with(3, seq);
    if (p->more) out = std::move(out).with(4, std::uint64_t{1}).with(5, p->next);
    return out;
}

}  // namespace velkarond::apps
