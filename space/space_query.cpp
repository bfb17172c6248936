// Membership queries: who belongs to the space, with which role, who added whom, whether it has
// ended and by which successor, and which entries it holds in signed and in sealed form.

#include <algorithm>
#include <set>

#include "space/space.hpp"

namespace velkaron_space::space {

// Answers questions about the space without changing it, mostly by handing the judge the current
// graph and shaping its reply. Roles come from the judge's validity, while leaving is asked
// separately, so present, accepted_by and added_after each take out those who left. The two
// questions about who added whom go further: they weigh valid adds against the graph's order and
// the leaves, and fall back on the creator for members without an add entry.
std::optional<std::uint64_t> Space::role_of(const Id32& identity) const {
    return judge_.validity().role_of(identity);
}

bool Space::has_left(const Id32& identity) const {
    return judge_.has_left(dag_, identity);
}

std::vector<Id32> Space::present() const {
    std::set<Id32> gone;
    for (const auto& [identity, leave] : judge_.standing_leaves(dag_)) gone.insert(identity);
    std::vector<Id32> out;
    for (const Id32& member : judge_.validity().identities())
        if (!gone.contains(member)) out.push_back(member);
    return out;
}

// A skeleton gives null just as an unknown id does, so callers cannot tell the two apart here. The
// pointer is into the graph, not a copy.
const SpaceEntry* Space::entry(const Id32& id) const {
    const SpaceEntry* e = dag_.get(id);
    return e && !e->is_skeleton() ? e : nullptr;
}

bool Space::ended() const {
    return judge_.closes(dag_, heads());
}

std::optional<Id32> Space::owner() const {
    return judge_.owner();
}

std::optional<Id32> Space::successor() const {
    return judge_.successor(dag_);
}

bool Space::accepted_by(const Id32& identity) const {
    return !has_left(identity) && judge_.accepted(dag_, identity);
}

std::optional<Id32> Space::added_by(const Id32& identity) const {
    std::optional<std::uint64_t> latest;
    const SpaceEntry* chosen = nullptr;
    for (const auto& [added, add] : judge_.valid_adds()) {
        if (added != identity) continue;
        auto at = dag_.position(add);
        // The latest add in the graph's order wins, whatever order valid_adds lists them in: adds
        // at positions 9 and 4 give the author of the one at 9. An add without a position is
        // passed over.
        if (!at || (latest && *at <= *latest)) continue;
        latest = at;
        chosen = dag_.get(add);
    }
    if (chosen) return chosen->author();
    if (role_of(identity)) return creator_;
    return std::nullopt;
}

std::vector<Id32> Space::added_after(std::span<const Id32> point) const {
    std::vector<Id32> out;
    for (const Id32& identity :
         judge_.added_after(dag_, std::vector<Id32>(point.begin(), point.end())))
        if (!has_left(identity)) out.push_back(identity);
    return out;
}

bool Space::added_by_and_not_left(const Id32& identity, const Id32& adder) const {
    const validity::ValidEntries valid = judge_.validity().valid;
    std::vector<Id32> leaves = judge_.leaves_of(identity);
    // A leave that is not valid must not undo an add, nor block the genesis case at the end.
    std::erase_if(leaves, [&](const Id32& l) { return !valid.contains(l); });
    for (const auto& [added, add] : judge_.valid_adds()) {
        if (added != identity) continue;
        const SpaceEntry* e = dag_.get(add);
        if (!e || e->author() != adder) continue;
        // A leave undoes only the adds behind it. With add A1, leave L after it and add A2 after
        // L, A1 is undone but A2 stands, so the answer is true. A leave concurrent with an add
        // leaves it standing.
        const bool undone = std::ranges::any_of(
            leaves, [&](const Id32& l) { return add == l || dag_.reaches(add, l); });
        if (!undone) return true;
    }
    const auto& genesis = judge_.genesis();
    // Membership from genesis has no add entry to compare with, so one valid leave is enough to
    // end it.
    return adder == creator_ && valid.contains(id_) && genesis && genesis->valid &&
           genesis->roles.contains(identity) && leaves.empty();
}

std::size_t Space::unwitnessed_by(const Id32& signer) const {
    std::size_t n = 0;
    for (const Id32& id : judge_.validity().pending) {
        const SpaceEntry* e = dag_.get(id);
        if (e && e->signer() == signer) ++n;
    }
    return n;
}

bool Space::has_unwitnessed(const Id32& signer) const {
    return judge_.unwitnessed_work(dag_, signer);
}

std::vector<Id32> Space::leaves_of(const Id32& identity) const {
    return judge_.leaves_of(identity);
}

std::vector<std::pair<Id32, Id32>> Space::left() const {
    return judge_.standing_leaves(dag_);
}

// Returns a copy, in the graph's order of the entries that wrote the records; an identity that
// wrote none gets an empty list.
std::vector<Reach> Space::reach_written_by(const Id32& identity) const {
    auto it = reach_written_.find(identity);
    return it == reach_written_.end() ? std::vector<Reach>{} : it->second;
}

}  // namespace velkaron_space::space
