// Hosting offers: one person offers to host the other on some of their devices, with a grant
// per device; the other accepts; either ends it.

#include <algorithm>

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/relationship_nodes.hpp"
#include "space/space.hpp"

namespace velkaron_space::relationship {

namespace {

Record grant_fields(std::span<const std::uint8_t> grant) {
    return Record().with(1, Value(grant));
}

// The least node by (position, id), nodes without a position first.
const Node* first_of(const Space& space, const std::vector<const Node*>& nodes) {
    const Node* best = nullptr;
    std::optional<std::uint64_t> best_at;
    for (const Node* n : nodes) {
        const auto at = position_of(space, *n);
        // An empty optional compares less than any number, so a node without a position beats one
        // at 3, and two nodes at 3 are settled by the smaller id. The test on `best` lets the
        // first node in, since nothing is less than the empty `best_at`.
        if (!best || at < best_at || (at == best_at && n->id < best->id)) {
            best = n;
            best_at = at;
        }
    }
    return best;
}

// Kind is the only filter. Unlike live_children there is no test for deletion, which matters for
// accepting and ending below.
std::vector<const Node*> all_children(const State& s, const NodeId& parent, std::uint64_t k) {
    std::vector<const Node*> out;
    for (const Node* n : s.children(parent))
        if (n->kind.is(k)) out.push_back(n);
    return out;
}

}  // namespace

Ops create_host_offer(std::span<const Bytes> grants) {
    Ops out;
    // The offer must stay the first op. It has no NodeId to pass on yet, so each serving names its
    // parent by index 0. Two grants give three ops.
    out.push_back(detail::create_owned(kind::HOST_OFFER, state::ROOT, "host offer", Record()));
    for (const Bytes& g : grants)
        out.push_back(SpaceOp::create_under(
            entry::NodeKind::uint(kind::HOST_SERVING), 0, "host serving",
            grant_fields(g).with(numbers::node_field::OWNED, std::uint64_t{1})));
    return out;
}

SpaceOp create_host_serving(const NodeId& offer, std::span<const std::uint8_t> grant) {
    return detail::create_owned(kind::HOST_SERVING, offer, "host serving", grant_fields(grant));
}

// Overwrites the same field 1 that grant_fields writes. hostings reads the last set value, so the
// new grant takes the place of the old one under the same serving id.
SpaceOp set_host_serving(const NodeId& serving, std::span<const std::uint8_t> grant) {
    return SpaceOp::set(serving, 1, Value(grant));
}

SpaceOp create_host_accept(const NodeId& offer) {
    return detail::create_owned(kind::HOST_ACCEPTED, offer, "host accepted", Record());
}

SpaceOp create_host_end(const NodeId& offer) {
    return detail::create_owned(kind::HOST_ENDED, offer, "host ended", Record());
}

std::vector<Hosting> hostings(const Space& space) {
    const State& s = space.state();
    // The binary_search below needs these identities in ascending order.
    const std::vector<Id32> valid = space.validity().identities();
    std::vector<const Node*> offers = detail::live_children(s, state::ROOT, kind::HOST_OFFER);
    detail::by_position(space, offers);
    std::vector<Hosting> out;
    out.reserve(offers.size());
    for (const Node* o : offers) {
        Hosting h;
        for (const Node* serving : detail::live_children(s, o->id, kind::HOST_SERVING)) {
            // Only the person who made the offer can add servings to it; those by others are
            // ignored.
            if (serving->author != o->author) continue;
            const Value* grant = last_set(serving->values(1));
            if (const auto* bytes = grant ? grant->as_bytes() : nullptr)
                h.servings.emplace_back(serving->id, *bytes);
        }
        std::vector<const Node*> accepts = all_children(s, o->id, kind::HOST_ACCEPTED);
        // An acceptance counts only from someone other than the offerer who is among the valid
        // identities. This must run before first_of, or a discarded acceptance could supply the
        // time.
        std::erase_if(accepts, [&](const Node* a) {
            return a->author == o->author || !std::ranges::binary_search(valid, a->author);
        });
        if (const Node* a = first_of(space, accepts)) {
            h.accepted = true;
            h.accepted_at = a->created_at;
        }
        // Ends are not filtered by author, so either person can end the offer. Ending leaves
        // `accepted` as it is, so both flags can be true and callers must check `ended` too.
        if (const Node* e = first_of(space, all_children(s, o->id, kind::HOST_ENDED))) {
            h.ended = true;
            h.ended_at = e->created_at;
            h.ended_by = e->author;
        }
        h.offered_at = o->created_at;
        h.offer = o->id;
        h.offered_by = o->author;
        // Uses the same places as messages do, so an offer can be set among them with
        // before_place.
        h.place = place_of(space, *o);
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace velkaron_space::relationship
