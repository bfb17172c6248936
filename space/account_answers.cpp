// Space answers: said no, not this host and read marks of a space, and their carrying over to a
// successor. The answers of a space count over its whole succession chain.

#include <algorithm>

#include "space/account.hpp"
#include "space/account_fields.hpp"

namespace velkaron_space::account {

using detail::bytes_n;
using detail::flag;
using detail::live_children;
using entry::NodeKind;

namespace {

// The live space records of one space, in root children order.
std::vector<const Node*> records_of(const State& state, const Id32& space) {
    // Two devices may each have made a record for the same space, so the result can hold several
    // nodes. A record without a 32-byte id in field 1 matches no space and is left out.
    std::vector<const Node*> out;
    for (const Node* n : live_children(state, state::ROOT, kind::SPACE))
        if (bytes_n<32>(last_set(n->values(1))) == space) out.push_back(n);
    return out;
}

// Callers put only the extra fields in more, such as 4, 5 or 6; the id and label that read_space
// reads from fields 1 and 2 are added here.
SpaceOp new_record(const Id32& space, std::string_view label, Record more) {
    Record fields = std::move(more);
    fields.insert(1, space);
    fields.insert(2, label);
    return SpaceOp::create(NodeKind::uint(kind::SPACE), state::ROOT, label, std::move(fields));
}

// The full host goes into field 1, where hosts_no_in looks for it; the node name holds only the
// short_key.
SpaceOp not_this_host(const NodeId& parent, const Id32& host) {
    return SpaceOp::create(NodeKind::uint(kind::NOT_THIS_HOST), parent, short_key(host),
                           Record().with(1, host));
}

// Under the record that the first op of the same entry creates.
SpaceOp under_first(const SpaceOp& op) {
    // Index 0 fits only while the op that creates the record stands first in the returned list.
    // The parent given at creation is replaced, so callers just pass state::ROOT.
    return SpaceOp::with_parent(op, std::uint32_t{0});
}

// One field set on every own record, or a new record holding it.
Ops set_on_own(const State& state, const Id32& space, std::string_view label,
               std::uint64_t field, const Value& value) {
    // The chain starts with the space itself, so own_records are its own records and those of
    // earlier spaces stay untouched. Two own records give two set ops; none gives one create op,
    // even if an earlier space has records.
    const HostsNo answers = hosts_no_in(state, succeeded_chain(state, space));
    Ops out;
    for (const NodeId& record : answers.own_records) out.push_back(SpaceOp::set(record, field, value));
    if (out.empty()) out.push_back(new_record(space, label, Record().with(field, value)));
    return out;
}

}  // namespace

Ops say_no_ops(const State& state, const Id32& space, std::string_view label) {
    return set_on_own(state, space, label, 5, flag(true));
}

// The mark lands in field 6, from which read_up_to collects it.
Ops read_up_to_ops(const State& state, const Id32& space, std::string_view label,
                   const NodeId& mark) {
    return set_on_own(state, space, label, 6, Value(mark));
}

// Clears the no on earlier records as well as own ones, because hosts_no_in sets said_no when a
// single record in the list still carries it.
Ops yes_ops(const State& state, std::span<const Id32> spaces, std::span<const Id32> hosts) {
    const HostsNo answers = hosts_no_in(state, spaces);
    Ops out;
    for (const auto* list : {&answers.own_records, &answers.earlier_records})
        for (const NodeId& record : *list)
            if (const Node* n = state.node(record); n && !n->values(5).empty())
                out.push_back(SpaceOp::set(record, 5, std::nullopt));
    // Only the listed hosts are allowed again; nodes refusing other hosts stay.
    for (const auto& [node, host] : answers.not_this_list)
        if (std::ranges::find(hosts, host) != hosts.end()) out.push_back(SpaceOp::delete_(node));
    return out;
}

// The first id must be the space itself, followed by the earlier ones. A host already refused
// anywhere in the list needs no op.
Ops not_this_host_ops(const State& state, std::span<const Id32> spaces, std::string_view label,
                      const Id32& host) {
    if (spaces.empty()) return {};
    const HostsNo answers = hosts_no_in(state, spaces);
    if (answers.not_this(host)) return {};
    // hosts_no_in sorts own_records, so front is the smallest id and the choice does not depend on
    // children order.
    if (!answers.own_records.empty()) return {not_this_host(answers.own_records.front(), host)};
    // The order matters: under_first points at op 0, which has to be the new record.
    return {new_record(spaces.front(), label, {}), under_first(not_this_host(state::ROOT, host))};
}

// Works in two ways: if the new space already has records, what they lack is filled in from the
// old space; otherwise one new record is built from the old records and their children.
Ops successor_ops(const State& state, const Id32& old_space, const Id32& new_space,
                  std::string_view label) {
    const std::vector<const Node*> fresh = records_of(state, new_space);
    Ops out;
    if (!fresh.empty()) {
        // A record that already names a predecessor keeps it; only an empty field 4 is filled.
        for (const Node* r : fresh)
            if (r->values(4).empty()) out.push_back(SpaceOp::set(r->id, 4, Value(old_space)));
        const HostsNo old = hosts_no(state, old_space);
        const bool says_no =
            std::ranges::any_of(fresh, [](const Node* r) { return any_one(r->values(5)); });
        // One fresh record saying no is enough for readers, so nothing is written then; otherwise
        // the old no goes onto all of them.
        if (old.said_no && !says_no)
            for (const Node* r : fresh) out.push_back(SpaceOp::set(r->id, 5, flag(true)));
        std::vector<Id32> refused;
        for (const Node* r : fresh)
            for (const Node* c : live_children(state, r->id, kind::NOT_THIS_HOST))
                if (auto host = bytes_n<32>(last_set(c->values(1)))) refused.push_back(*host);
        // fresh is not empty here, so min_element may be dereferenced.
        const Node* chosen = *std::ranges::min_element(fresh, {}, &Node::id);
        for (const auto& [node, host] : old.not_this_list) {
            if (std::ranges::find(refused, host) != refused.end()) continue;
            // Remembering the host also folds repeats in the old list: with A refused already and
            // A, B, B in the old list, a single op for B results.
            refused.push_back(host);
            out.push_back(not_this_host(chosen->id, host));
        }
        return out;
    }

    // Only the old space's own records are read. Answers of still earlier spaces need no copy,
    // since field 4 links the new space to the old one and succeeded_chain walks on from there.
    const std::vector<const Node*> before = records_of(state, old_space);
    std::string name(label);
    for (const Node* r : before)
        if (const std::string* t = detail::text_of(last_set(r->values(2)))) {
            name = *t;
            break;
        }
    Record fields = Record().with(4, old_space);
    if (std::ranges::any_of(before, [](const Node* r) { return any_one(r->values(5)); }))
        fields.insert(5, flag(true));
    // The first record in children order that has a mark supplies it.
    for (const Node* r : before)
        if (const Value* mark = last_set(r->values(6))) {
            fields.insert(6, *mark);
            break;
        }
    // Must stay the first op, because the copied children below are hung under op 0.
    out.push_back(new_record(new_space, name, std::move(fields)));
    for (const Node* r : before) {
        // state.children also returns deleted nodes, hence the check by hand that live_children
        // would otherwise spare.
        for (const Node* c : state.children(r->id)) {
            if (c->deleted || !(c->kind.is(kind::PLACEMENT) || c->kind.is(kind::NOT_THIS_HOST)))
                continue;
            Record copy;
            // Each field is reduced to the value last_set picks, so a conflict among old values is
            // not carried over, and a field with no set value is dropped.
            for (const auto& [field, values] : c->fields)
                if (const Value* v = last_set(values)) copy.insert(field, *v);
            out.push_back(under_first(SpaceOp::create(c->kind, state::ROOT, c->name, std::move(copy))));
        }
    }
    return out;
}

}  // namespace velkaron_space::account
