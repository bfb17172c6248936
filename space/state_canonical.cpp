// The canonical state record (kind 13): every node and reach node in id order, with ranks and
// deletion numbers in place of references to ops, and its BLAKE3 root hash.

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "crypto/derive.hpp"
#include "space/numbers.hpp"
#include "space/state.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::state {

namespace numbers = velkaron_space::numbers;
using error::Error;

namespace {

// Fields of a node record.
namespace field {
inline constexpr std::uint64_t ID = 1;
inline constexpr std::uint64_t KIND = 2;
inline constexpr std::uint64_t PARENT = 3;
inline constexpr std::uint64_t NAME = 4;
inline constexpr std::uint64_t REGISTERS = 5;
inline constexpr std::uint64_t DELETION = 6;
inline constexpr std::uint64_t PLACED_IN = 7;
inline constexpr std::uint64_t CONTESTED = 8;
inline constexpr std::uint64_t AUTHOR = 9;
inline constexpr std::uint64_t CREATION_RANK = 10;
inline constexpr std::uint64_t CREATED_AT = 11;
inline constexpr std::uint64_t PLACEMENT_RANK = 12;
// Written only when the node's ownership differs from what its field 15 suggests: ownership is
// decided once, at creation, and later sets of field 15 do not change it.
inline constexpr std::uint64_t OWNED = 13;
}  // namespace field

// (origin, number, op index, id): the order of creation and of placement.
using RankKey = std::tuple<int, std::uint64_t, std::uint32_t, NodeId>;

// Two references are the same when both name one op, or both hold one number.
using RefKey = std::tuple<int, std::uint64_t, std::uint32_t, Id32>;
RefKey ref_key(const OpRef& ref) {
    if (const auto* at = std::get_if<OpAt>(&ref)) return {0, 0, at->op, at->entry};
    return {1, std::get<std::uint64_t>(ref), 0, Id32{}};
}

Value registers_value(const Registers& regs) {
    std::vector<Value> out;
    for (const auto& [number, reg] : regs) {
        if (reg.empty()) continue;
        std::vector<Value> values;
        values.reserve(reg.size());
        for (const FieldValue& fv : reg) {
            Record v;
            v.insert(1, Value(fv.entry));
            if (fv.value) v.insert(2, *fv.value);
            values.emplace_back(std::move(v));
        }
        Record f;
        f.insert(1, Value(number));
        f.insert(2, Value(std::move(values)));
        out.emplace_back(std::move(f));
    }
    return Value(std::move(out));
}

bool has_values(const Registers& regs) {
    return std::ranges::any_of(regs, [](const auto& r) { return !r.second.empty(); });
}

Error malformed() {
    return Error::malformed("canonical state");
}

bool owned_by_field(const Registers& regs) {
    auto it = regs.find(numbers::node_field::OWNED);
    if (it == regs.end()) return false;
    return std::ranges::any_of(it->second, [](const FieldValue& fv) {
        const auto* i = fv.value ? fv.value->as_int() : nullptr;
        return i && i->get() == 1;
    });
}

}  // namespace

namespace detail {
struct Canonical {
    static Record write(const State& s);
    static Result<State> read(NodeKind kind, const Record& record);
};
}  // namespace detail

Record detail::Canonical::write(const State& s) {
    std::unordered_map<Id32, std::uint64_t, IdHash> at;
    for (std::size_t j = 0; j < s.applied_.size(); ++j) at[s.applied_[j]] = j;
    auto position = [&](const Id32& entry) {
        auto it = at.find(entry);
        if (it == at.end()) error::broken_invariant("a node's op is among the applied entries");
        return it->second;
    };

    std::vector<std::pair<RankKey, const Node*>> creation, placement;
    creation.reserve(s.nodes_.size());
    placement.reserve(s.nodes_.size());
    for (const auto& [id, n] : s.nodes_) {
        if (auto c = s.carried_.find(id); c != s.carried_.end())
            creation.emplace_back(RankKey{0, c->second, 0, id}, &n);
        else
            creation.emplace_back(RankKey{1, position(n.created_in()), n.created_op, id}, &n);
        const std::optional<OpRef> placed_by = n.placed_by();
        if (!placed_by) error::broken_invariant("every node was placed");
        if (const auto* op = std::get_if<OpAt>(&*placed_by))
            placement.emplace_back(RankKey{1, position(op->entry), op->op, id}, &n);
        else
            placement.emplace_back(RankKey{0, std::get<std::uint64_t>(*placed_by), 0, id}, &n);
    }
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::ranges::sort(creation, by_key);
    std::ranges::sort(placement, by_key);
    std::unordered_map<NodeId, std::uint64_t, NodeIdHash> created_rank, placed_rank;
    for (std::size_t r = 0; r < creation.size(); ++r) created_rank[creation[r].second->id] = r;
    for (std::size_t r = 0; r < placement.size(); ++r) placed_rank[placement[r].second->id] = r;

    std::vector<const Node*> ordered;
    ordered.reserve(s.nodes_.size());
    for (const auto& [id, n] : s.nodes_) ordered.push_back(&n);
    std::ranges::sort(ordered, [](const Node* a, const Node* b) { return a->id < b->id; });

    std::map<RefKey, std::uint64_t> deletion;
    std::vector<std::pair<NodeId, Value>> records;
    records.reserve(ordered.size() + s.reach_.size());
    for (const Node* n : ordered) {
        std::uint64_t number = 0;
        const RareOpRef* ref = n->deleted     ? &n->deleted_by
                               : n->contested ? &n->contested_by
                                              : nullptr;
        if (ref && *ref) {
            auto [it, fresh] = deletion.try_emplace(ref_key(**ref), deletion.size() + 1);
            number = it->second;
        }
        Record r;
        r.insert(field::ID, Value(n->id));
        r.insert(field::KIND, n->kind.to_value());
        r.insert(field::PARENT, Value(n->parent));
        r.insert(field::NAME, Value(n->name));
        r.insert(field::REGISTERS, registers_value(n->fields));
        r.insert(field::DELETION, Value(number));
        r.insert(field::PLACED_IN, Value(n->placed_in()));
        r.insert(field::CONTESTED, Value(n->contested));
        r.insert(field::AUTHOR, Value(n->author));
        const std::uint64_t rank = created_rank.at(n->id);
        r.insert(field::CREATION_RANK, Value(rank));
        if (n->created_at) r.insert(field::CREATED_AT, Value(*n->created_at));
        if (const std::uint64_t placed = placed_rank.at(n->id); placed != rank)
            r.insert(field::PLACEMENT_RANK, Value(placed));
        const std::optional<Creation> c = s.creation(n->id);
        const bool owned = c && c->owned;
        if (owned != owned_by_field(n->fields)) r.insert(field::OWNED, Value(owned));
        records.emplace_back(n->id, Value(std::move(r)));
    }
    const std::size_t node_records = records.size();
    for (const auto& [id, regs] : s.reach_) {
        if (!has_values(regs)) continue;
        Record r;
        r.insert(field::ID, Value(id));
        r.insert(field::REGISTERS, registers_value(regs));
        records.emplace_back(id, Value(std::move(r)));
    }
    // Both runs are sorted; node records come first on equal ids.
    std::inplace_merge(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(node_records),
                       records.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Value> list;
    list.reserve(records.size());
    for (auto& [id, v] : records) list.push_back(std::move(v));
    Record out;
    out.insert(0, Value(numbers::CANONICAL_STATE_KIND));
    out.insert(1, Value(std::move(list)));
    return out;
}

Result<State> detail::Canonical::read(NodeKind kind, const Record& record) {
    if (!record.contains(0)) return std::unexpected(malformed());
    auto k = record.uint(0);
    if (!k) return std::unexpected(Error(k.error()));
    if (*k != numbers::CANONICAL_STATE_KIND) return std::unexpected(malformed());
    State s(std::move(kind));
    auto items = record.opt_list(1);
    if (!items) return std::unexpected(Error(items.error()));

    std::unordered_set<NodeId, NodeIdHash> seen;
    std::vector<std::uint64_t> first_met;
    std::unordered_set<std::uint64_t> met;
    if (*items) {
        for (const Value& item : **items) {
            const Record* rec = item.as_record();
            if (!rec) return std::unexpected(malformed());
            auto id = value_read::bytes_n<16>(rec->get(field::ID));
            if (!id || *id == ROOT || !seen.insert(*id).second) return std::unexpected(malformed());

            Registers regs;
            auto fields = rec->opt_list(field::REGISTERS);
            if (!fields) return std::unexpected(Error(fields.error()));
            if (*fields) {
                for (const Value& f : **fields) {
                    const Record* fr = f.as_record();
                    if (!fr) return std::unexpected(malformed());
                    auto number = fr->uint(1);
                    if (!number) return std::unexpected(Error(number.error()));
                    auto values = fr->list(2);
                    if (!values) return std::unexpected(Error(values.error()));
                    Register reg;
                    for (const Value& v : *values) {
                        const Record* vr = v.as_record();
                        if (!vr) return std::unexpected(malformed());
                        auto entry = value_read::bytes_n<32>(vr->get(1));
                        if (!entry) return std::unexpected(malformed());
                        FieldValue fv;
                        fv.entry = *entry;
                        if (const Value* val = vr->get(2)) fv.value = *val;
                        fv.op = static_cast<std::uint32_t>(std::ranges::count_if(
                            reg, [&](const FieldValue& o) { return o.entry == fv.entry; }));
                        reg.push_back(std::move(fv));
                    }
                    // A later register of the same field replaces the earlier one; a register
                    // without values is no register.
                    if (reg.empty())
                        regs.erase(*number);
                    else
                        regs[*number] = std::move(reg);
                }
            }

            if (!rec->contains(field::KIND)) {
                if (!regs.empty()) s.reach_[*id] = std::move(regs);
                continue;
            }
            auto node_kind = NodeKind::from_value(*rec->get(field::KIND));
            if (!node_kind) return std::unexpected(malformed());
            auto parent = value_read::bytes_n<16>(rec->get(field::PARENT));
            auto placed_in = value_read::bytes_n<32>(rec->get(field::PLACED_IN));
            auto author = value_read::bytes_n<32>(rec->get(field::AUTHOR));
            if (!parent || !placed_in || !author) return std::unexpected(malformed());
            auto rank = rec->uint(field::CREATION_RANK);
            if (!rank) return std::unexpected(Error(rank.error()));
            auto placed = rec->opt_uint(field::PLACEMENT_RANK);
            if (!placed) return std::unexpected(Error(placed.error()));
            if (*placed && **placed == *rank) return std::unexpected(malformed());
            auto number = rec->uint(field::DELETION);
            if (!number) return std::unexpected(Error(number.error()));
            auto contested = rec->opt_bool(field::CONTESTED);
            if (!contested) return std::unexpected(Error(contested.error()));
            auto name = rec->opt_text(field::NAME);
            if (!name) return std::unexpected(Error(name.error()));
            auto created_at = rec->opt_uint(field::CREATED_AT);
            if (!created_at) return std::unexpected(Error(created_at.error()));
            auto owned_given = rec->opt_bool(field::OWNED);
            if (!owned_given) return std::unexpected(Error(owned_given.error()));
            const bool by_field = owned_by_field(regs);
            if (*owned_given && **owned_given == by_field) return std::unexpected(malformed());
            const bool owned = owned_given->value_or(by_field);

            const bool is_contested = contested->value_or(false);
            if (*number != 0 && met.insert(*number).second) first_met.push_back(*number);

            Node n;
            n.created_at = *created_at;
            n.name = std::string(name->value_or(std::string_view{}));
            n.set_placed_by(OpRef{placed->value_or(*rank)});
            if (*number != 0) {
                if (is_contested)
                    n.contested_by = OpRef{*number};
                else
                    n.deleted_by = OpRef{*number};
            }
            n.kind = *node_kind;
            n.id = *id;
            n.parent = *parent;
            n.fields = std::move(regs);
            n.set_placed_in(*placed_in);
            n.author = *author;
            n.set_created_in(*placed_in);
            n.created_op = 0;
            n.deleted = *number != 0 && !is_contested;
            n.contested = is_contested;

            const Creation creation{n.kind, n.placed_in(), n.author, owned};
            s.children_[n.parent].insert(*id);
            s.carried_[*id] = *rank;
            s.index(*id, n.kind);
            s.nodes_.emplace(*id, std::move(n));
            s.keep_creation(*id, creation);
        }
    }
    for (auto& [k2, ids] : s.by_kind_)
        std::ranges::stable_sort(ids, [&](const NodeId& a, const NodeId& b) {
            return s.carried_.at(a) < s.carried_.at(b);
        });
    for (std::size_t i = 0; i < first_met.size(); ++i)
        if (first_met[i] != i + 1) return std::unexpected(malformed());

    // Every node must reach the root through nodes: no unknown parent, no cycle. A node whose
    // walk is known to end at the root ends the walks that reach it.
    std::unordered_set<NodeId, NodeIdHash> rooted;
    std::vector<NodeId> path;
    std::unordered_set<NodeId, NodeIdHash> on_path;
    for (const auto& [id, n] : s.nodes_) {
        path.clear();
        on_path.clear();
        NodeId current = id;
        while (true) {
            if (current == ROOT || rooted.contains(current)) break;
            auto it = s.nodes_.find(current);
            if (it == s.nodes_.end() || !on_path.insert(current).second)
                return std::unexpected(malformed());
            path.push_back(current);
            current = it->second.parent;
        }
        rooted.insert(path.begin(), path.end());
    }
    return s;
}

Record State::canonical() const {
    return detail::Canonical::write(*this);
}

std::array<std::uint8_t, 32> State::root_hash() const {
    return velkaron_crypto::derive::hash(canonical().encode());
}

Result<State> State::from_canonical(NodeKind kind, const Record& record) {
    return detail::Canonical::read(std::move(kind), record);
}

}  // namespace velkaron_space::state
