// The fold kept open for arrivals: taking the state back to a place in the graph's order and
// folding on from there, so that an entry placed near the end costs the entries after it.

#include <algorithm>

#include "space/state_fold.hpp"

namespace velkaron_space::state {

void Refold::rebuild(State& s, const NodeKind& kind, const State* initial, const Graph& graph,
                     const Folds& folds, const AdminTest& admin) {
    clear();
    s = detail::Fold::start(kind, initial);
    detail::AdminCache admins(admin);
    // The changes of the entries let go of at the end are not written down at all: in a long
    // history that is most of them, each a copy of every node it changes.
    std::size_t folded = 0;
    // The count comes first because how many entries go without written changes depends on the
    // length of the whole fold.
    for (const Id32& id : graph.sequence())
        if (folds(id)) ++folded;
    detail::Fold::expect(s, folded);
    detail::Fold::run(s, graph, folds, admins, false, this, forgotten_of(folded));
    forget_old();
}

// 1024 steps let go of nothing, as twice 512 is not passed; 1025 let go of 513 and keep 512; 10000
// let go of 8750 and keep 1250, an eighth.
std::size_t Refold::forgotten_of(std::size_t steps) {
    const std::size_t kept = std::max(KEPT_AT_LEAST, steps / 8);
    return steps <= 2 * kept ? 0 : steps - kept;
}

bool Refold::refold(State& s, const Graph& graph, std::span<const Id32> arrivals,
                    const Folds& folds, const AdminTest& admin) {
    if (!detail::Fold::refold(s, graph, *this, arrivals, folds, admin)) return false;
    forget_old();
    return true;
}

void Refold::clear() {
    steps_.clear();
    deleting_.clear();
    accepts_.clear();
    applies_.clear();
    forgot_.clear();
}

bool Refold::reaches_back(const Graph& graph, std::span<const std::uint32_t> arrivals,
                          std::uint64_t from) const {
    if (forgot_.empty()) return true;
    // The entries let go lie in fold order, so the last one stands latest. If it is at or after
    // `from`, the rewind would need its changes.
    if (graph.position_at(forgot_.back().number) >= from) return false;
    for (const std::uint32_t n : arrivals) {
        const std::uint64_t covered = graph.covered()[graph.position_at(n)];
        for (std::size_t i = forgot_.size(); i-- > 0;) {
            const Forgot& f = forgot_[i];
            if (graph.position_at(f.number) < covered) break;
            if (f.deletes && !graph.reaches_at(f.number, n)) return false;
        }
    }
    return true;
}

void Refold::forget_old() {
    const std::size_t kept = std::max(KEPT_AT_LEAST, (steps_.size() + forgot_.size()) / 8);
    // Steps go in batches, so the cost of erasing from the front is spread over many arrivals. In
    // a fold of 4000 entries, 1025 steps are cut to 512, and nothing more goes until 513 have been
    // added.
    if (steps_.size() <= 2 * kept) return;
    let_go(steps_.size() - kept);
}

void Refold::let_go_as_rebuilt() {
    const std::size_t folded = steps_.size() + forgot_.size();
    // The kept number is taken from the total, steps and let go together. With 2000 folded and 700
    // steps held, a rebuild would keep 512, so 188 more go.
    const std::size_t kept = folded - forgotten_of(folded);
    if (steps_.size() > kept) let_go(steps_.size() - kept);
}

void Refold::let_go(std::size_t drop) {
    const Step& first = steps_[drop];
    // `drop` must be less than the number of steps. The offsets are copied out because `first`
    // refers into steps_, which is erased from below.
    const std::size_t accepts_drop = first.accepts_from;
    const std::size_t applies_drop = first.applies_from;
    for (std::size_t k = 0; k < drop; ++k)
        forgot_.push_back(Forgot{steps_[k].number, steps_[k].accepted, steps_[k].deletes});
    accepts_.erase(accepts_.begin(), accepts_.begin() + static_cast<std::ptrdiff_t>(accepts_drop));
    applies_.erase(applies_.begin(), applies_.begin() + static_cast<std::ptrdiff_t>(applies_drop));
    steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(drop));
    for (Step& step : steps_) {
        step.accepts_from -= accepts_drop;
        step.applies_from -= applies_drop;
    }
    // deleting_ holds indices into steps_, so the dropped ones go before the rest shift down;
    // subtracting first would wrap the small ones. With a drop of 3, the indices 1, 3, 7 become 0,
    // 4.
    std::erase_if(deleting_, [drop](std::size_t k) { return k < drop; });
    for (std::size_t& k : deleting_) k -= drop;
}

void Refold::rewind(State& s, const Graph& graph, std::uint64_t from) {
    detail::Fold::rewind(s, graph, *this, from);
}

bool Refold::alone(const Graph& graph, std::size_t k) const {
    const std::uint32_t self = steps_[k].number;
    const std::uint64_t covered = graph.covered()[graph.position_at(self)];
    // Earlier entries outside the covered prefix must be in its past.
    bool covered_reached = false;
    for (std::size_t j = k; j-- > 0;) {
        const Step& other = steps_[j];
        if (graph.position_at(other.number) < covered) {
            // Entries let go stand before every step, so once a step falls in the covered prefix
            // they do as well, and the loop over them is skipped.
            covered_reached = true;
            break;
        }
        if (other.accepted && !graph.reaches_at(other.number, self)) return false;
    }
    // The entries let go before the first kept step, asked the same.
    for (std::size_t j = forgot_.size(); !covered_reached && j-- > 0;) {
        const Forgot& other = forgot_[j];
        if (graph.position_at(other.number) < covered) break;
        if (other.accepted && !graph.reaches_at(other.number, self)) return false;
    }
    for (std::size_t j = k + 1; j < steps_.size(); ++j) {
        const Step& other = steps_[j];
        if (other.accepted && !graph.reaches_at(self, other.number)) return false;
    }
    return true;
}

namespace detail {

void Fold::rewind(State& s, const Graph& graph, Refold& r, std::uint64_t from) {
    // Steps stand in the graph's order, so walking from the end finds the first one at or after
    // `from`. With steps at positions 0, 2, 5 and 6 and `from` 5, two are kept.
    std::size_t keep = r.steps_.size();
    while (keep > 0 && graph.position_at(r.steps_[keep - 1].number) >= from) --keep;
    if (keep == r.steps_.size()) return;
    const Refold::Step& first = r.steps_[keep];
    // Applies come off before accepts, the reverse of refold's two passes. Both offsets are read
    // before the steps are cut.
    undo(s, r.applies_, first.applies_from);
    undo(s, r.accepts_, first.accepts_from);
    for (std::size_t k = r.steps_.size(); k-- > keep;) {
        const Refold::Step& step = r.steps_[k];
        const Id32& id = graph.id_at(step.number);
        if (step.accepted) {
            if (s.applied_.empty() || s.applied_.back() != id)
                error::broken_invariant("the fold's applied entries follow its steps");
            s.accepted_.remove_last(s.applied_);
            s.applied_.pop_back();
        } else {
            s.rejected_.erase(id);
        }
    }
    r.steps_.resize(keep);
    while (!r.deleting_.empty() && r.deleting_.back() >= keep) r.deleting_.pop_back();
}

bool Fold::refold(State& s, const Graph& graph, Refold& r, std::span<const Id32> arrivals,
                  const std::function<bool(const Id32&)>& folds, const AdminTest& admin) {
    // One past the last position, so without arrivals nothing is rewound or folded and the refold
    // succeeds.
    std::uint64_t from = graph.size();
    std::vector<std::uint32_t> numbers;
    for (const Id32& a : arrivals) {
        const std::uint32_t n = graph.number(a);
        if (n == Graph::NONE) error::broken_invariant("an entry refolded is in the graph");
        numbers.push_back(n);
        from = std::min(from, graph.position_at(n));
    }
    if (!r.reaches_back(graph, numbers, from)) return false;
    // A delete outside an arrival's past removes what the arrival's work does not need; its
    // outcome may change, and a delete is worked out against the whole fold.
    for (const std::uint32_t n : numbers) {
        const std::uint64_t covered = graph.covered()[graph.position_at(n)];
        for (std::size_t i = r.deleting_.size(); i-- > 0;) {
            const std::uint32_t d = r.steps_[r.deleting_[i]].number;
            const std::uint64_t at = graph.position_at(d);
            if (at < covered) break;
            // Deletes at or after `from` are not asked here: they are folded again below, where
            // alone asks about them. A false up to this point leaves the state untouched, as the
            // rewind has not begun.
            if (at < from && !graph.reaches_at(d, n)) return false;
        }
    }
    rewind(s, graph, r, from);

    const std::size_t first = r.steps_.size();
    const auto& sequence = graph.sequence();
    for (std::uint64_t p = from; p < sequence.size(); ++p)
        if (folds(sequence[p]))
            r.steps_.push_back(Refold::Step{graph.number(sequence[p]), false, false, 0, 0});

    AdminCache admins(admin);
    Journal accepts(r.accepts_);
    for (std::size_t k = first; k < r.steps_.size(); ++k) {
        Refold::Step& step = r.steps_[k];
        const Id32& id = graph.id_at(step.number);
        step.accepts_from = r.accepts_.size();
        accepts.next();
        step.accepted = accept(s, graph, graph.node_at(step.number).entry, admins, &accepts);
        if (!step.accepted) s.rejected_.insert(id);
    }
    // Applying waits until every accept is decided, since alone reads the accepted flags of later
    // steps.
    Journal applies(r.applies_);
    for (std::size_t k = first; k < r.steps_.size(); ++k) {
        Refold::Step& step = r.steps_[k];
        // Set for rejected entries too, which write no apply changes: left at 0, it would make a
        // rewind starting at such a step undo the whole apply list.
        step.applies_from = r.applies_.size();
        if (!step.accepted) continue;
        const SpaceEntry& e = graph.node_at(step.number).entry;
        if (has_plain_delete(e)) {
            if (!r.alone(graph, k)) return false;
            step.deletes = true;
            r.deleting_.push_back(k);
        }
        applies.next();
        // With every other folded entry in its past or its future, a delete removes the
        // current subtree.
        apply(s, graph, e, nullptr, admins, &applies);
    }
    return true;
}

}  // namespace detail

}  // namespace velkaron_space::state
