// Succession: judging a claimed successor, pinning identity logs at the cut, and carrying the
// work done after the cut over to the successor.

#include "space/succession.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "identity/log_state.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::succession {

namespace {

namespace op_number = numbers::op;
using entry::NodeId;
using entry::NodeKind;
using entry::SpaceOpBody;
using state::NodeIdHash;
using state::ROOT;
using velkaron_encoding::value::Value;

void sort_unique(std::vector<Id32>& ids) {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// A node id as the successor knows it, or the position of its create in the new op list.
using Resolved = std::variant<NodeId, std::uint64_t>;

// An id becomes a byte value and a position an integer, so the two can be told apart in a record.
Value to_value(const Resolved& r) {
    if (const NodeId* id = std::get_if<NodeId>(&r)) return Value(*id);
    return Value(std::get<std::uint64_t>(r));
}

// The length is checked before the copy, which writes as many bytes as the value holds into a
// 16-byte id; a value of another type or length gives none.
std::optional<NodeId> as_node_id(const Value& v) {
    const auto* b = v.as_bytes();
    if (!b || b->size() != 16) return std::nullopt;
    NodeId id;
    std::copy(b->begin(), b->end(), id.begin());
    return id;
}

// The field of a node kind that names another node in a relationship space, if any.
std::optional<std::uint64_t> reference_field(const NodeKind& kind) {
    if (kind.is(numbers::node_kind::MESSAGE)) return numbers::node_field::MESSAGE_REFERS;
    if (kind.is(numbers::node_kind::READ_MARKER)) return 1;
    return std::nullopt;
}

// Translates the predecessor's node ids into names the successor's ops can use. It grows while one
// entry is rewritten: each create is registered through created(), so later ops of that entry find
// the new node. It holds references to both states, so both spaces must outlive it.
class Rewriter {
  public:
    Rewriter(const Space& predecessor, const Space& successor)
        : p_(predecessor.state()),
          s_(successor.state()),
          relationship_(successor.kind().is(numbers::space_kind::RELATIONSHIP)) {}

    // Nodes created by the ops being rewritten are looked up before the successor's own nodes.
    // They come back as a position in the new list, since their ids there are not known yet; none
    // means the successor has no counterpart.
    std::optional<Resolved> resolve(const NodeId& x) const {
        if (x == ROOT) return Resolved(ROOT);
        if (auto at = created_.find(x); at != created_.end()) return Resolved(at->second);
        if (s_.node(x)) return Resolved(x);
        return std::nullopt;
    }

    // The nearest ancestor in the predecessor's tree that resolves; the root otherwise.
    Resolved resolve_parent(NodeId x) const {
        // The walk takes at most as many steps as the predecessor has nodes, so it ends even if
        // the parent links formed a loop.
        const std::size_t steps = p_.nodes().size();
        for (std::size_t i = 0;; ++i) {
            if (auto r = resolve(x)) return *r;
            if (i >= steps) break;
            const state::Node* node = p_.node(x);
            // A node the predecessor lacks, or one directly under the root, has no further
            // ancestor to try, and the root is the answer.
            if (!node || node->parent == ROOT) break;
            x = node->parent;
        }
        return Resolved(ROOT);
    }

    // A node reference inside a value: kept only as a node id of the successor.
    std::optional<NodeId> resolve_reference(const NodeId& x) const {
        auto r = resolve(x);
        if (!r) return std::nullopt;
        // A node created in the same op list has a position but no id yet, and a field value can't
        // hold a position as a reference, so it counts as unresolved here.
        if (const NodeId* id = std::get_if<NodeId>(&*r)) return *id;
        return std::nullopt;
    }

    bool relationship() const { return relationship_; }

    // The kind of a node a set names: the successor's when it has the node, else ours.
    std::optional<NodeKind> kind_of(const NodeId& original, const Resolved& resolved) const {
        // A resolved position skips this lookup, and the predecessor's node answers instead.
        if (const NodeId* id = std::get_if<NodeId>(&resolved))
            if (const state::Node* n = s_.node(*id)) return n->kind;
        if (const state::Node* n = p_.node(original)) return n->kind;
        return std::nullopt;
    }

    // The position is an index into the rewritten list, not into the entry's own ops, which may
    // have lost some before it.
    void created(const NodeId& node, std::uint64_t position) { created_[node] = position; }

  private:
    const state::State& p_;
    const state::State& s_;
    bool relationship_;
    std::unordered_map<NodeId, std::uint64_t, NodeIdHash> created_;
};

}  // namespace

// The order of the tests decides which answer wins. First the claim itself is tested, then whether
// the owner made the successor and kept the owner role in it, and after that whether the owner is
// frozen. HandedOn therefore hides a frozen owner, and membership of own_identity is judged last.
Verdict verdict(const Space& predecessor, const Space& successor, const Id32& own_identity,
                bool owner_frozen) {
    const std::optional<Id32> owner = predecessor.judge().owner();
    if (!owner) return Verdict::of(Verdict::Kind::NoOwner);
    const auto& succession = successor.succession();
    if (!succession) return Verdict::refused("it does not say it succeeds the space");
    if (!succession->predecessor || *succession->predecessor != predecessor.id())
        return Verdict::refused("it succeeds another space");
    const std::vector<Id32> naming = predecessor.succeeds_naming(successor.id());
    // Without this test an empty list would pass the loop below, which has nothing to check then.
    if (naming.empty()) return Verdict::refused("nothing valid names it");
    // Every naming entry is tested against every cut entry, so a single pair that fails refuses
    // the claim.
    for (const Id32& n : naming)
        for (const Id32& c : succession->cut)
            if (!predecessor.graph().reaches(c, n))
                return Verdict::refused("its cut is not behind the end of the space");

    const Members members = genesis_members(successor);
    // Being added is not enough: the genesis must give the owner the owner role as its highest
    // one, since genesis_members keeps one role for each identity.
    const bool owner_kept = std::ranges::any_of(members, [&](const auto& m) {
        return m.first == *owner && m.second == numbers::role::OWNER;
    });
    const bool proper = successor.creator() == *owner && owner_kept;
    if (!proper) return Verdict::of(Verdict::Kind::HandedOn);
    if (owner_frozen) return Verdict::of(Verdict::Kind::OwnerFrozen);
    const bool member =
        std::ranges::any_of(members, [&](const auto& m) { return m.first == own_identity; });
    return Verdict::of(member ? Verdict::Kind::Member : Verdict::Kind::NotMember);
}

// The genesis is the entry whose id is the space's own id. If it is absent or a skeleton, the list
// is empty, and verdict() then finds neither a kept owner nor a member.
Members genesis_members(const Space& space) {
    const SpaceEntry* genesis = space.graph().get(space.id());
    if (!genesis || genesis->is_skeleton()) return {};
    std::map<Id32, std::uint64_t> roles;
    for (const SpaceOp& op : genesis->ops()) {
        const auto* add = op.get_if<SpaceOpBody::Add>();
        if (!add) continue;
        auto [at, added] = roles.try_emplace(add->identity, add->role);
        // An identity added twice keeps the higher role: adds with roles 1 and 3 give 3, in either
        // order.
        if (!added) at->second = std::max(at->second, add->role);
    }
    // The map hands its pairs over in ascending identity order, which the binary search in
    // changes() depends on.
    return {roles.begin(), roles.end()};
}

Changes changes(const Space& predecessor, const Space& successor) {
    const Members members = genesis_members(successor);
    std::vector<Id32> present = predecessor.present();
    // Sorting here makes both result lists ascending, because they are filled in this order.
    std::ranges::sort(present);
    std::map<Id32, std::uint64_t> roles;
    for (const auto& [identity, role] : predecessor.validity().members) {
        auto [at, added] = roles.try_emplace(identity, role);
        if (!added) at->second = std::max(at->second, role);
    }
    Changes out;
    for (const Id32& identity : present) {
        auto role = roles.find(identity);
        // An identity that is present without a listed role counts as role 0, so any other role in
        // the genesis is reported as a change.
        const std::uint64_t in_predecessor = role == roles.end() ? 0 : role->second;
        auto m = std::ranges::lower_bound(members, identity, {}, &Members::value_type::first);
        if (m == members.end() || m->first != identity) {
            out.dropped.push_back(identity);
        } else if (m->second != in_predecessor) {
            // With role 1 in the predecessor and 2 in the genesis this adds (identity, 1, 2).
            // Identities that only the genesis adds do not show up, as the loop runs over those
            // present in the predecessor.
            out.roles.emplace_back(identity, in_predecessor, m->second);
        }
    }
    return out;
}

// Walks the cut together with its ancestors and takes the author of each entry. An author of many
// entries is collected many times, and the final sort_unique leaves one.
std::vector<Id32> authors_at(const Space& space, std::span<const Id32> cut) {
    const IdSet past = space.graph().ancestors_of(std::vector<Id32>(cut.begin(), cut.end()));
    std::vector<Id32> out;
    out.reserve(past.size());
    for (const Id32& id : past) {
        const SpaceEntry* e = space.graph().get(id);
        if (!e) error::broken_invariant("an entry of the cut's past is placed");
        out.push_back(e->author());
    }
    sort_unique(out);
    return out;
}

namespace {

// The kept heads that are entries of the graph, with all their ancestors.
template <class G>
IdSet pinned_part(const G& graph, std::span<const Id32> heads) {
    // One head list covers an identity's own log and its attached logs, so each graph picks out
    // the heads it holds and passes over the rest. If it holds none, the result is empty.
    std::vector<Id32> kept;
    for (const Id32& h : heads)
        if (graph.contains(h)) kept.push_back(h);
    return graph.ancestors_of(kept);
}

}  // namespace

// Builds a new log instead of trimming the given one: it starts from the genesis, then takes the
// own entries the heads reach, then the attached ones. If no head lies in the own graph, the own
// part is the genesis alone.
IdentityLog pinned_log(const IdentityLog& log, std::span<const Id32> heads) {
    const IdSet own = pinned_part(log.dag(), heads);
    const auto* genesis = log.get(log.id());
    if (!genesis) error::broken_invariant("an identity log holds its genesis");
    auto made = IdentityLog::from_genesis(*genesis);
    if (!made) error::broken_invariant("a held genesis starts a log");
    IdentityLog out = std::move(*made);
    for (const auto& e : log.entries()) {
        if (e.id() == log.id() || !own.contains(e.id())) continue;
        (void)out.insert(e);
    }
    for (const auto& [identity, attached] : log.attached()) {
        const IdSet kept = pinned_part(attached.dag(), heads);
        // An attached log that holds none of the heads was not part of what was judged, and is
        // left out whole.
        if (kept.empty()) continue;
        for (const auto& e : attached.entries())
            if (kept.contains(e.id())) (void)out.attach(e);
    }
    return out;
}

std::optional<std::vector<std::shared_ptr<const IdentityState>>> pinned_states(
    std::span<const std::pair<Id32, std::vector<Id32>>> judged_with, const Logs& logs) {
    std::vector<IdentityLog> pinned;
    pinned.reserve(judged_with.size());
    for (const auto& [identity, heads] : judged_with) {
        const IdentityLog* log = nullptr;
        if (logs.own && logs.own->id() == identity)
            log = logs.own;
        else if (logs.other)
            log = logs.other(identity);
        if (!log) return std::nullopt;
        // This must come before pinned_log, which passes over heads it does not know: a missing
        // head would otherwise give an earlier state without any sign of it.
        for (const Id32& h : heads)
            if (!log->get(h) && !log->has_attached(h)) return std::nullopt;
        pinned.push_back(pinned_log(*log, heads));
    }
    std::vector<std::shared_ptr<const IdentityState>> out;
    // Nothing to judge with is an empty list, not a failure.
    if (pinned.empty()) return out;
    std::vector<const IdentityLog*> refs;
    refs.reserve(pinned.size());
    // The pointers refer to elements of `pinned`, which must not grow or move until the evaluation
    // is done.
    for (const IdentityLog& l : pinned) refs.push_back(&l);
    std::vector<IdentityState> states = velkaron_identity::log::evaluate_together(refs);
    // One state per identity: a pair that repeats an identity shares its state.
    std::map<Id32, std::shared_ptr<const IdentityState>> by_identity;
    for (IdentityState& s : states) {
        // The id is copied first, because the state is moved from in the next statement.
        const Id32 id = s.identity;
        by_identity.try_emplace(id, std::make_shared<const IdentityState>(std::move(s)));
    }
    // The result follows judged_with index for index, whatever order the evaluation returned its
    // states in.
    out.reserve(judged_with.size());
    for (const auto& [identity, heads] : judged_with) {
        auto at = by_identity.find(identity);
        if (at == by_identity.end()) return std::nullopt;
        out.push_back(at->second);
    }
    return out;
}

bool has_work(const SpaceEntry& entry) {
    const NodeId own_reach = entry::reach_node_id(entry.author());
    for (const SpaceOp& op : entry.ops()) {
        // An op without a number counts as 0 and is passed over with the others below the first
        // node op.
        const std::uint64_t n = op.number().value_or(0);
        if (n < op_number::FIRST_NODE_OP || n == op_number::CHECKPOINT) continue;
        // Only a set on the author's own reach node is passed over; a set on another node, or
        // another kind of node op, makes the entry count.
        if (const auto* set = op.get_if<SpaceOpBody::Set>(); set && set->node == own_reach)
            continue;
        return true;
    }
    return false;
}

// Gathers the entry that placed each carried node and the entry behind every value in its fields.
// A register may hold several values, each from its own entry, and the set merges repeats.
IdSet carried_entries(const state::State& state) {
    IdSet out;
    for (const auto& [id, node] : state.nodes()) {
        if (!state.is_carried(id)) continue;
        out.insert(node.placed_in());
        for (const auto& [field, reg] : node.fields)
            for (const auto& v : reg) out.insert(v.entry);
    }
    // Reach registers are kept apart from the nodes, and all their values are taken without the
    // is_carried test.
    for (const auto& [id, registers] : state.reach())
        for (const auto& [field, reg] : registers)
            for (const auto& v : reg) out.insert(v.entry);
    return out;
}

// Each op's record is copied, the node ids in it are replaced by names the successor knows, and
// the record is read back as an op. A set, move, delete or restore whose node has no counterpart
// is dropped, while a create is kept and placed under the nearest ancestor that resolves.
std::optional<std::vector<SpaceOp>> send_again(const Space& predecessor, const Id32& id,
                                               const Space& successor) {
    const SpaceEntry* e = predecessor.graph().get(id);
    if (!e || e->is_skeleton()) return std::nullopt;
    const NodeId own_reach = entry::reach_node_id(e->author());
    Rewriter w(predecessor, successor);
    std::vector<SpaceOp> out;

    for (std::size_t i = 0; i < e->ops().size(); ++i) {
        const SpaceOp& op = e->ops()[i];
        Record r = op.record();
        const Value* number = r.get(0);
        const auto* n = number ? number->as_int() : nullptr;
        if (!n || n->get() < static_cast<std::int64_t>(op_number::FIRST_NODE_OP) ||
            n->get() == static_cast<std::int64_t>(op_number::CHECKPOINT))
            continue;

        if (const auto* create = op.get_if<SpaceOpBody::Create>()) {
            r.insert(2, to_value(w.resolve_parent(create->parent)));
            if (w.relationship()) {
                if (auto field = reference_field(create->kind)) {
                    if (const Value* fields = r.get(4); fields && fields->is_record()) {
                        Record f = *fields->as_record();
                        if (const Value* v = f.get(*field)) {
                            if (auto ref = as_node_id(*v)) {
                                // A reference that resolves is written back, and one that doesn't
                                // is taken out of the fields while the create itself stays. A
                                // value that isn't a 16-byte id is left as it was.
                                if (auto kept = w.resolve_reference(*ref))
                                    f.insert(*field, *kept);
                                else
                                    f = without(std::move(f), *field);
                                r.insert(4, std::move(f));
                            }
                        }
                    }
                }
            }
            r = without(std::move(r), 5);
            // The old id comes from the op's index in the entry, the position from the new list.
            // If op 0 is dropped and op 1 is a create, the id is derived from 1 and the position
            // is 0. This must run before the push below, while out.size() is still the index this
            // op will get.
            w.created(entry::derived_id(id, i), out.size());
        } else if (const auto* set = op.get_if<SpaceOpBody::Set>()) {
            if (set->node == own_reach) continue;
            auto node = w.resolve(set->node);
            if (!node) continue;
            r.insert(1, to_value(*node));
            r = without(std::move(r), 4);
            if (w.relationship() && set->value) {
                // The successor's kind for the node goes first, since it decides whether the field
                // being set is a reference.
                auto kind = w.kind_of(set->node, *node);
                auto field = kind ? reference_field(*kind) : std::nullopt;
                if (field && *field == set->field) {
                    if (auto ref = as_node_id(*set->value)) {
                        // Unlike a set on an unknown node, a set to an unknown reference is kept,
                        // but without its value.
                        if (auto kept = w.resolve_reference(*ref))
                            r.insert(3, *kept);
                        else
                            r = without(std::move(r), 3);
                    }
                }
            }
        } else if (const auto* mv = op.get_if<SpaceOpBody::Move>()) {
            auto node = w.resolve(mv->node);
            if (!node) continue;
            r.insert(1, to_value(*node));
            // A parent with no counterpart does not drop the move; the node goes under the nearest
            // ancestor that resolves, or the root.
            r.insert(2, to_value(w.resolve_parent(mv->parent)));
        } else if (const auto* del = op.get_if<SpaceOpBody::Delete>()) {
            auto node = w.resolve(del->node);
            if (!node) continue;
            r.insert(1, to_value(*node));
            r = without(std::move(r), 2);
        } else if (const auto* res = op.get_if<SpaceOpBody::Restore>()) {
            auto node = w.resolve(res->node);
            if (!node) continue;
            r.insert(1, to_value(*node));
        }
        // Node ops of other kinds reach this point with their record unchanged.
        out.push_back(SpaceOp::read(std::move(r)));
    }
    // An entry whose ops were all dropped, such as one holding just sets on its own reach node,
    // gives none, so a returned list has at least one op.
    if (out.empty()) return std::nullopt;
    return out;
}

Record without(Record record, std::uint64_t field) {
    (void)record.remove(field);
    return record;
}

}  // namespace velkaron_space::succession
