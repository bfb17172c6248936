// The judge's read-only questions: adds, leaves, admins, closing, successors, unwitnessed work.

#include <algorithm>
#include <set>

#include "space/numbers.hpp"
#include "space/validity.hpp"

namespace velkaron_space::validity {

namespace numbers = velkaron_space::numbers;

// Filters by the verdict each record holds now, so the answer can change after every rejudge.
std::vector<Id32> Judge::valid_leaves(const Id32& identity) const {
    std::vector<Id32> out;
    auto l = leaves_.find(identity);
    if (l == leaves_.end()) return out;
    for (const Id32& id : l->second)
        if (info_of(id).valid) out.push_back(id);
    return out;
}

// One entry can give an identity several roles, so its number can stand in the list more than
// once: pairs (4, r) and (4, s) come out as a single id.
std::vector<Id32> Judge::valid_add_entries(const Id32& identity) const {
    std::vector<Id32> out;
    auto a = adds_.find(identity);
    if (a == adds_.end()) return out;
    for (const auto& [number, role] : a->second) {
        if (!numbered_info(number).valid) continue;
        const Id32& id = numbered_[number];
        if (std::ranges::find(out, id) == out.end()) out.push_back(id);
    }
    return out;
}

// Repeats are dropped per identity, not overall: an entry that adds two identities appears once
// under each. The order of identities follows the hash map and means nothing.
std::vector<std::pair<Id32, Id32>> Judge::valid_adds() const {
    std::vector<std::pair<Id32, Id32>> out;
    for (const auto& [identity, list] : adds_) {
        std::set<Id32> emitted;
        for (const auto& [number, role] : list) {
            if (!numbered_info(number).valid) continue;
            if (emitted.insert(numbered_[number]).second)
                out.emplace_back(identity, numbered_[number]);
        }
    }
    return out;
}

// Only an add that has the leave in its past undoes it. An add made concurrently with the leave
// does not, and one valid leave without a later valid add is enough for true.
bool Judge::has_left(const Graph& graph, const Id32& identity) const {
    auto l = leaves_.find(identity);
    if (l == leaves_.end() || l->second.empty()) return false;
    const std::vector<Id32> adds = valid_add_entries(identity);
    for (const Id32& leave : l->second) {
        if (!info_of(leave).valid) continue;
        bool undone =
            std::ranges::any_of(adds, [&](const Id32& add) { return graph.reaches(leave, add); });
        if (!undone) return true;
    }
    return false;
}

// Applies the test of has_left to every identity, but names each leave that no later valid add
// undoes.
std::vector<std::pair<Id32, Id32>> Judge::standing_leaves(const Graph& graph) const {
    std::vector<std::pair<Id32, Id32>> out;
    for (const auto& [identity, list] : leaves_) {
        const std::vector<Id32> adds = valid_add_entries(identity);
        for (const Id32& leave : list) {
            if (!info_of(leave).valid) continue;
            bool undone = std::ranges::any_of(
                adds, [&](const Id32& add) { return graph.reaches(leave, add); });
            if (!undone) out.emplace_back(identity, leave);
        }
    }
    return out;
}

// Unlike valid_leaves this does not look at verdicts, so leaves judged invalid are in the answer
// too.
std::vector<Id32> Judge::leaves_of(const Id32& identity) const {
    auto l = leaves_.find(identity);
    return l == leaves_.end() ? std::vector<Id32>{} : l->second;
}

// Names the identities, sorted, whose standing adds all lie outside the point and its past. With
// standing adds A and B and a point whose past holds A, the identity is left out, because it was
// already known there.
std::vector<Id32> Judge::added_after(const Graph& graph, const std::vector<Id32>& point) const {
    std::vector<Id32> out;
    for (const auto& [identity, list] : adds_) {
        const std::vector<Id32> leaves = valid_leaves(identity);
        // A member named by the genesis who never validly left was there from the start, so a
        // further add does not make it new.
        if (leaves.empty() && genesis_ && genesis_->valid && genesis_->roles.contains(identity))
            continue;
        // An add stands if no valid leave has it in its past; a leave concurrent with the add does
        // not cancel it.
        std::vector<Id32> standing;
        for (const Id32& add : valid_add_entries(identity))
            if (std::ranges::none_of(leaves,
                                     [&](const Id32& leave) { return graph.reaches(add, leave); }))
                standing.push_back(add);
        if (standing.empty()) continue;
        bool known = std::ranges::any_of(standing, [&](const Id32& add) {
            return std::ranges::any_of(
                point, [&](const Id32& p) { return p == add || graph.reaches(add, p); });
        });
        if (!known) out.push_back(identity);
    }
    std::ranges::sort(out);
    return out;
}

// Without a valid leave, one valid entry by the identity is enough. With leaves, each needs its
// own answer: a valid add after the leave, and a valid entry of the identity that is that add or
// comes after it. For leave L, add A and entry E, the past must run L, A, E.
bool Judge::accepted(const Graph& graph, const Id32& identity) const {
    const std::vector<Id32> leaves = valid_leaves(identity);
    auto a = by_author_.find(identity);
    static const std::vector<std::uint32_t> none;
    const auto authored = authored_by(a == by_author_.end() ? none : a->second);
    auto valid = [&](const Id32& id) { return info_of(id).valid; };
    if (leaves.empty()) return std::ranges::any_of(authored, valid);
    if (authored.empty()) return false;
    const std::vector<Id32> adds = valid_add_entries(identity);
    for (const Id32& leave : leaves) {
        bool answered = false;
        for (const Id32& add : adds) {
            if (!graph.reaches(leave, add)) continue;
            for (auto p = std::ranges::rbegin(authored); p != std::ranges::rend(authored) && !answered; ++p) {
                // A leave is authored by the identity too, but leaving again must not pass for
                // accepting the add.
                if (!valid(*p) || std::ranges::find(leaves, *p) != leaves.end()) continue;
                answered = *p == add || graph.reaches(add, *p);
            }
            if (answered) break;
        }
        if (!answered) return false;
    }
    return true;
}

bool Judge::admin_at(const Graph& graph, const Id32& id) const {
    const Info* i = info(id);
    const SpaceEntry* e = graph.get(id);
    if (!i || !e || !genesis_ || !genesis_stands_) return false;
    // The genesis is answered before its past is looked at, since no earlier entry could have
    // given its author a role.
    if (id == genesis_->id) return true;
    // The role is looked for in the entry's own past, not in the present member list.
    return given(*genesis_, e->author(), numbers::role::ADMIN, *i->past);
}

bool Judge::closes(const Graph& graph, const std::vector<Id32>& ids) const {
    (void)graph;
    if (succeeds_.empty()) return false;
    // An id without a record has no known past, so the whole question is answered with false.
    if (std::ranges::any_of(ids, [&](const Id32& id) { return !entry_index_.contains(id); }))
        return false;
    return closed_in(*past_of(ids));
}

std::optional<Id32> Judge::successor(const Graph& graph) const {
    std::set<Id32> all = candidates(graph);
    if (all.empty()) return std::nullopt;
    // The set is ordered by id, so the lowest candidate wins, whatever order the candidates
    // arrived in.
    return *all.begin();
}

// Work is witnessed when it lies in the past of a counted entry by the same author under another
// key, or under heads such an entry keeps for this signer. Only authors with counted entries by
// this signer supply witnesses.
bool Judge::unwitnessed_work(const Graph& graph, const Id32& signer) const {
    std::vector<Id32> witnesses;
    std::vector<Id32> work;
    for (const auto& [author, list] : by_author_) {
        std::vector<Id32> own;
        std::vector<Id32> other;
        for (const Id32& id : authored_by(list)) {
            if (!info_of(id).counted) continue;
            const SpaceEntry* e = graph.get(id);
            if (e && e->signer() == signer)
                own.push_back(id);
            else
                other.push_back(id);
        }
        if (own.empty()) continue;
        for (const Id32& o : other) {
            if (const SpaceEntry* e = graph.get(o))
                witnesses.insert(witnesses.end(), e->parents().begin(), e->parents().end());
            const Info& oi = info_of(o);
            if (!oi.marked) continue;
            for (const Keep& keep : oi.marked->keeps)
                if (keep.device == signer)
                    witnesses.insert(witnesses.end(), keep.heads.begin(), keep.heads.end());
        }
        // Successions are not counted as work, so an unseen succession alone gives false.
        for (const Id32& id : own)
            if (!info_of(id).succession) work.push_back(id);
    }
    if (work.empty()) return false;
    const IdSet seen = graph.ancestors_of(witnesses);
    return std::ranges::any_of(work, [&](const Id32& id) { return !seen.contains(id); });
}

}  // namespace velkaron_space::validity
