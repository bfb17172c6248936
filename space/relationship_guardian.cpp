// Guardian personas and requests, recovery proposals, identity-log entries carried for
// someone, and the markers of held copies: written once and read as their creating entry
// wrote them.

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

using detail::bytes_n;
using velkaron_encoding::value::List;

namespace {

SpaceOp root_node(std::uint64_t k, std::string_view name, Record fields) {
    return detail::create_owned(k, state::ROOT, name, std::move(fields));
}

// Deleted nodes are left out and no order is promised. Use live_by_position where the order of the
// result matters.
std::vector<const Node*> live(const Space& space, std::uint64_t k) {
    return detail::live_children(space.state(), state::ROOT, k);
}

std::vector<const Node*> live_by_position(const Space& space, std::uint64_t k) {
    std::vector<const Node*> nodes = live(space, k);
    detail::by_position(space, nodes);
    return nodes;
}

const List* list_of(const Value* v) {
    return v ? v->as_list() : nullptr;
}

}  // namespace

// Field 1 holds the persona's id and field 2 its entries in the caller's order. The bytes are
// stored as given, without being parsed here.
SpaceOp create_guardian_persona(const Id32& persona, std::span<const Bytes> entries) {
    List list;
    list.reserve(entries.size());
    for (const Bytes& e : entries) list.emplace_back(e);
    return root_node(kind::GUARDIAN_PERSONA, "guardian persona",
                     Record().with(1, persona).with(2, Value(std::move(list))));
}

// The request says nothing beyond its author and position, which is all that guardian_requests
// reads; the value in field 1 is not consulted there.
SpaceOp create_guardian_request() {
    return root_node(kind::GUARDIAN_REQUEST, "guardian request",
                     Record().with(1, std::uint64_t{1}));
}

// An empty `parents` still writes an empty list, which proposals reads back as a proposal without
// parents.
SpaceOp create_proposal(const Id32& identity, std::span<const Id32> parents, const Id32& policy) {
    List list;
    list.reserve(parents.size());
    for (const Id32& p : parents) list.emplace_back(p);
    return root_node(kind::RECOVERY, "recovery",
                     Record().with(1, identity).with(2, Value(std::move(list))).with(3, policy));
}

SpaceOp create_carried(const Id32& identity, std::span<const std::uint8_t> entry) {
    return root_node(kind::CARRIED, "carried", Record().with(1, identity).with(2, Value(entry)));
}

SpaceOp create_held(const Id32& space) {
    return root_node(kind::HELD_COPY, "held copy", Record().with(1, space));
}

// Has the same kind and name as create_held, so held and held_node find both sorts. Field 2 set to
// 1 is the only difference, and held_account looks for exactly that.
SpaceOp create_held_account(const Id32& space) {
    return root_node(kind::HELD_COPY, "held copy",
                     Record().with(1, space).with(2, std::uint64_t{1}));
}

// Uses a kind of its own, so held does not list these nodes and held_full lists nothing else.
SpaceOp create_held_full(const Id32& space) {
    return root_node(kind::HELD_COPY_FULL, "held copy full", Record().with(1, space));
}

std::vector<GuardianPersona> guardian_personas(const Space& space) {
    std::vector<GuardianPersona> out;
    for (const Node* n : live_by_position(space, kind::GUARDIAN_PERSONA)) {
        // Values are taken from the creating entry, so a later set on the node does not change
        // what is reported. Both fields must read or the persona is skipped.
        auto persona = bytes_n<32>(as_created(space, *n, 1));
        const List* entries = list_of(as_created(space, *n, 2));
        if (!persona || !entries) continue;
        GuardianPersona g;
        // Items that are not bytes are dropped one by one, so `entries` can be shorter than the
        // stored list, or empty.
        for (const Value& e : *entries)
            if (const auto* b = e.as_bytes()) g.entries.push_back(*b);
        g.author = n->author;
        g.persona = *persona;
        out.push_back(std::move(g));
    }
    return out;
}

// Gives the latest position among the personas that `identity` wrote; positions 4 and 9 give 9.
// The match is on the node's author, not on the persona id in field 1. The result is nullopt if
// there is no such node or none of them has a position.
std::optional<std::uint64_t> guardian_persona_at(const Space& space, const Id32& identity) {
    std::optional<std::uint64_t> out;
    for (const Node* n : live(space, kind::GUARDIAN_PERSONA)) {
        if (n->author != identity) continue;
        if (auto at = position_of(space, *n); at && (!out || *at > *out)) out = at;
    }
    return out;
}

std::vector<std::pair<Id32, std::optional<std::uint64_t>>> guardian_requests(const Space& space) {
    std::vector<std::pair<Id32, std::optional<std::uint64_t>>> out;
    // A person who asked twice is listed twice. A request without a position is kept, with nullopt
    // beside its author.
    for (const Node* n : live_by_position(space, kind::GUARDIAN_REQUEST))
        out.emplace_back(n->author, position_of(space, *n));
    return out;
}

std::vector<Proposal> proposals(const Space& space) {
    std::vector<Proposal> out;
    for (const Node* n : live_by_position(space, kind::RECOVERY)) {
        auto identity = bytes_n<32>(as_created(space, *n, 1));
        auto policy = bytes_n<32>(as_created(space, *n, 3));
        // Identity and policy are required, while the parents are lenient: a missing list gives no
        // parents, and an item that does not read as a 32-byte id is dropped.
        if (!identity || !policy) continue;
        Proposal p;
        if (const List* parents = list_of(as_created(space, *n, 2)))
            for (const Value& v : *parents)
                if (auto id = bytes_n<32>(&v)) p.parents.push_back(*id);
        p.id = n->id;
        p.author = n->author;
        p.identity = *identity;
        p.policy = *policy;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<Carried> carried(const Space& space) {
    std::vector<Carried> out;
    for (const Node* n : live_by_position(space, kind::CARRIED)) {
        auto identity = bytes_n<32>(as_created(space, *n, 1));
        const Value* entry = as_created(space, *n, 2);
        // The entry is only checked to be bytes; whoever uses it has to parse it.
        if (!identity || !entry || !entry->as_bytes()) continue;
        out.push_back(Carried{*entry->as_bytes(), n->author, *identity});
    }
    return out;
}

// Each pair is the author who wrote the marker and then the space it names. Both are Id32, so the
// compiler will not catch a swap.
std::vector<std::pair<Id32, Id32>> held(const Space& space) {
    std::vector<std::pair<Id32, Id32>> out;
    for (const Node* n : live_by_position(space, kind::HELD_COPY))
        if (auto id = bytes_n<32>(as_created(space, *n, 1))) out.emplace_back(n->author, *id);
    return out;
}

// An id that does not read is nullopt, which never equals `space_id`, so such a node cannot match.
std::optional<NodeId> held_node(const Space& space, const Id32& author, const Id32& space_id) {
    for (const Node* n : live(space, kind::HELD_COPY))
        if (n->author == author && bytes_n<32>(as_created(space, *n, 1)) == space_id) return n->id;
    return std::nullopt;
}

// The first of the author's nodes with field 2 set to 1 decides the answer. Markers from
// create_held have no field 2 and are passed over.
std::optional<Id32> held_account(const Space& space, const Id32& author) {
    for (const Node* n : live(space, kind::HELD_COPY))
        if (n->author == author && detail::is_int(as_created(space, *n, 2), 1))
            return bytes_n<32>(as_created(space, *n, 1));
    return std::nullopt;
}

std::vector<std::pair<Id32, Id32>> held_full(const Space& space) {
    std::vector<std::pair<Id32, Id32>> out;
    // Taken from live and not sorted by position, unlike held, so callers should not rely on the
    // order.
    for (const Node* n : live(space, kind::HELD_COPY_FULL))
        if (auto id = bytes_n<32>(as_created(space, *n, 1))) out.emplace_back(n->author, *id);
    return out;
}

}  // namespace velkaron_space::relationship
