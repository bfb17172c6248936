// The succession queries of a space: which valid entries name a successor, which successors
// are named, and which identities' logs the space needs.

#include <algorithm>

#include "space/space.hpp"

namespace velkaron_space::space {

namespace {

using entry::SpaceOpBody;

// std::unique only drops equal neighbours, so the sort has to come first: B, A, B becomes A, B, B
// and then A, B.
void sort_unique(std::vector<Id32>& ids) {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

std::vector<Id32> Space::succeeds_naming(const Id32& successor) const {
    std::vector<Id32> out;
    const validity::ValidEntries valid = judge_.validity().valid;
    for (const Id32& id : dag_.sequence()) {
        if (!valid.contains(id)) continue;
        const SpaceEntry* e = dag_.get(id);
        if (!e) continue;
        // any_of answers once for the whole entry, so an entry with two Succeed ops naming the
        // same successor is still listed once, and the sort below needs no removal of duplicates.
        const bool names = std::ranges::any_of(e->ops(), [&](const SpaceOp& op) {
            const auto* s = op.get_if<SpaceOpBody::Succeed>();
            return s && s->successor == successor;
        });
        if (names) out.push_back(id);
    }
    std::ranges::sort(out);
    return out;
}

std::vector<Id32> Space::successors_named() const {
    std::vector<Id32> out;
    const validity::ValidEntries valid = judge_.validity().valid;
    for (const Id32& id : dag_.sequence()) {
        if (!valid.contains(id)) continue;
        const SpaceEntry* e = dag_.get(id);
        if (!e) continue;
        for (const SpaceOp& op : e->ops())
            if (const auto* s = op.get_if<SpaceOpBody::Succeed>()) out.push_back(s->successor);
    }
    // Different entries, or two ops of one entry, can name the same successor.
    sort_unique(out);
    return out;
}

// Validity is not consulted, unlike in the two queries above: authors and named identities of
// entries that are not valid are collected too. An entry missing from the graph is reported as a
// broken invariant, not skipped.
std::vector<Id32> Space::named_identities() const {
    std::vector<Id32> out;
    for (const Id32& id : dag_.sequence()) {
        const SpaceEntry* e = dag_.get(id);
        if (!e) error::broken_invariant("the graph's order names placed entries");
        out.push_back(e->author());
        for (const SpaceOp& op : e->ops()) {
            if (const auto* add = op.get_if<SpaceOpBody::Add>()) {
                out.push_back(add->identity);
            } else if (const auto* start = op.get_if<SpaceOpBody::Start>()) {
                // The identities are taken and their heads left aside.
                for (const auto& [identity, heads] : start->succession.judged_with)
                    out.push_back(identity);
            }
        }
    }
    sort_unique(out);
    return out;
}

}  // namespace velkaron_space::space
