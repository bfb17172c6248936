// Reach nodes: the reach records that say through which hosts and mailbox tokens a person is
// reached, the newest-list merge of concurrent lists, presence, what the reach rests on, and
// where the current naming of hosts began.

#include "space/relationship.hpp"

#include <algorithm>
#include <tuple>

#include "space/numbers.hpp"
#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

using velkaron_encoding::value::List;
namespace field = numbers::reach_field;

std::optional<Reach> read_reach(const Record& record) {
    auto endpoints = record.record_list(1);
    auto host = record.bytes_n<32>(2);
    auto token = record.bytes_n<16>(3);
    if (!endpoints || !host || !token) return std::nullopt;
    Reach out;
    out.endpoints.reserve(endpoints->size());
    for (const Record* endpoint : *endpoints) out.endpoints.push_back(*endpoint);
    out.host = *host;
    out.token = *token;
    out.rest = record.without({1, 2, 3});
    return out;
}

Record Reach::to_record() const {
    List list;
    list.reserve(endpoints.size());
    for (const Record& endpoint : endpoints) list.emplace_back(endpoint);
    return rest.without({1, 2, 3}).with(1, Value(std::move(list))).with(2, host).with(3, token);
}

std::vector<Reach> reach_written(const entry::SpaceEntry& entry) {
    std::vector<Reach> out;
    const entry::NodeId own = entry::reach_node_id(entry.author());
    for (const entry::SpaceOp& op : entry.ops()) {
        const auto* set = op.get_if<entry::SpaceOpBody::Set>();
        if (!set || set->node != own || set->field != field::HOSTS) continue;
        if (!set->value) continue;
        const List* items = set->value->as_list();
        if (!items) continue;
        for (const Value& item : *items) {
            const Record* record = item.as_record();
            if (!record) continue;
            if (auto reach = read_reach(*record)) out.push_back(std::move(*reach));
        }
    }
    return out;
}


// ---- builders ----

SpaceOp set_reach(const Id32& identity, std::span<const Reach> reach) {
    List list;
    list.reserve(reach.size());
    for (const Reach& r : reach) list.emplace_back(r.to_record());
    return SpaceOp::set(entry::reach_node_id(identity), field::HOSTS, Value(std::move(list)));
}

SpaceOp set_presence(const Id32& identity, const std::optional<Id32>& presence) {
    std::optional<Value> value;
    if (presence) value = Value(*presence);
    return SpaceOp::set(entry::reach_node_id(identity), field::PRESENCE, std::move(value));
}

SpaceOp set_rests_on(const Id32& identity, const Id32& value) {
    return SpaceOp::set(entry::reach_node_id(identity), field::RESTS_ON,
                        Value(Record().with(1, value)));
}

std::uint64_t old_no_record_key() {
    return field::RESTS_ON_OLD;
}

Ops leave_ops(const Id32& identity) {
    Ops out;
    out.push_back(SpaceOp::read(Record().with(0, numbers::op::LEAVE)));
    out.push_back(SpaceOp::set(entry::reach_node_id(identity), field::HOSTS, Value(List{})));
    return out;
}

// ---- readers ----

namespace {

// A list of at least one item: anything else clears the hosts.
const List* naming_list(const std::optional<Value>& value) {
    const List* list = value ? value->as_list() : nullptr;
    return list && !list->empty() ? list : nullptr;
}

}  // namespace

std::vector<Reach> reach_of(const Space& space, const Id32& identity) {
    const auto values = space.state().reach_values(identity, field::HOSTS);
    if (values.empty()) return {};
    // Newest first: by position, highest first, then op index; values of entries the graph
    // does not place come last.
    using Key = std::tuple<bool, std::uint64_t, std::uint32_t>;
    std::vector<std::pair<Key, const List*>> lists;
    lists.reserve(values.size());
    for (const FieldValue& v : values) {
        const List* list = naming_list(v.value);
        if (!list) return {};
        const auto at = space.graph().position(v.entry);
        lists.emplace_back(Key{at.has_value(), at.value_or(0), v.op}, list);
    }
    std::ranges::stable_sort(lists, std::greater<>{}, [](const auto& l) { return l.first; });
    std::vector<Reach> out;
    for (const auto& [key, list] : lists)
        for (const Value& item : *list) {
            const Record* record = item.as_record();
            auto reach = record ? read_reach(*record) : std::nullopt;
            if (!reach || std::ranges::any_of(out, [&](const Reach& r) { return r.host == reach->host; }))
                continue;
            out.push_back(std::move(*reach));
        }
    return out;
}

std::vector<Reach> reach_ever(const Space& space, const Id32& identity) {
    return space.reach_written_by(identity);
}

bool reach_is_set(const State& state, const Id32& identity) {
    return !state.reach_values(identity, field::HOSTS).empty();
}

std::vector<Id32> presence_of(const State& state, const Id32& identity) {
    std::vector<Id32> out;
    for (const FieldValue& v : state.reach_values(identity, field::PRESENCE))
        if (auto b = detail::bytes_n<32>(v.value ? &*v.value : nullptr)) out.push_back(*b);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<Id32> rests_on(const State& state, const Id32& identity) {
    std::vector<Id32> out;
    for (std::uint64_t number : {field::RESTS_ON_OLD, field::RESTS_ON})
        for (const FieldValue& v : state.reach_values(identity, number)) {
            const Record* r = v.value ? v.value->as_record() : nullptr;
            if (auto b = r ? detail::bytes_n<32>(r->get(1)) : std::nullopt) out.push_back(*b);
        }
    return out;
}

namespace {

struct Naming {
    Id32 entry{};
    std::uint64_t position = 0;
    bool clears = false;
};

// The identity's placed, accepted entries that set its hosts, the last such set of each
// deciding, highest position first.
std::vector<Naming> namings_of(const Space& space, const Id32& identity) {
    const NodeId own = entry::reach_node_id(identity);
    const auto& graph = space.graph();
    std::vector<Naming> out;
    for (const auto& [id, node] : graph.nodes()) {
        const entry::SpaceEntry& e = node.entry;
        if (e.author() != identity) continue;
        const entry::SpaceOpBody::Set* last = nullptr;
        for (const SpaceOp& op : e.ops())
            if (const auto* set = op.get_if<entry::SpaceOpBody::Set>();
                set && set->node == own && set->field == field::HOSTS)
                last = set;
        if (!last || !space.state().is_accepted(id)) continue;
        auto at = graph.position(id);
        if (!at) continue;
        out.push_back(Naming{id, *at, naming_list(last->value) == nullptr});
    }
    std::ranges::sort(out, std::greater<>{}, &Naming::position);
    return out;
}

}  // namespace

std::vector<Id32> naming_began(const Space& space, const Id32& identity) {
    if (reach_of(space, identity).empty()) return {};
    const auto& graph = space.graph();
    const std::vector<Naming> namings = namings_of(space, identity);
    std::vector<Id32> stack;
    for (const FieldValue& v : space.state().reach_values(identity, field::HOSTS))
        stack.push_back(v.entry);
    state::IdSet seen;
    std::vector<Id32> out;
    std::vector<const Naming*> before;
    while (!stack.empty()) {
        const Id32 x = stack.back();
        stack.pop_back();
        if (!seen.insert(x).second) continue;
        // The latest namings strictly in the past of x.
        before.clear();
        for (const Naming& n : namings) {
            if (!graph.reaches(n.entry, x)) continue;
            if (std::ranges::any_of(before, [&](const Naming* k) { return graph.reaches(n.entry, k->entry); }))
                continue;
            before.push_back(&n);
        }
        const bool broken = before.empty() ||
                            std::ranges::any_of(before, [](const Naming* k) { return k->clears; });
        if (broken) {
            out.push_back(x);
            continue;
        }
        for (const Naming* k : before) stack.push_back(k->entry);
    }
    return out;
}

}  // namespace velkaron_space::relationship
