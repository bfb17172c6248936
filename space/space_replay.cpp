// Keeping the derived state true: the light holder's taint, the heads rebuilt from the graph,
// the state and the current epoch recomputed from the valid entries, and the state as of a cut
// or a frontier by replay.

#include <algorithm>
#include <utility>

#include "space/space.hpp"

namespace velkaron_space::space {

namespace {

// Rebuilds what the space derives from its graph, and answers what the state was at an earlier
// point. start_over finds the heads again and then calls recompute_state, which refolds the state
// and works out the epoch and the reach records anew; both take the judge's validity as it stands,
// so judging must come first. state_at replays a cut into a separate space with its own judge,
// whereas state_before folds part of this graph under the present verdicts. Both refuse through
// this helper when they cannot answer.
std::unexpected<Error> replay_refuse(std::string_view text) {
    return std::unexpected(Error::not_allowed(text));
}

}  // namespace

void Space::taint(const Id32& id) {
    if (!light_) return;
    Light& l = *light_;
    if (l.before.contains(id)) return;
    const auto* node = dag_.node(id);
    if (!node) return;
    // An entry is tainted unless it descends from every frontier entry, and taint passes to
    // children. With frontier F1 and F2, an entry built on F1 alone is tainted, and so is a later
    // one that merges it with F2.
    const bool tainted =
        std::ranges::any_of(node->parents(), [&](const Id32& p) { return l.tainted.contains(p); }) ||
        std::ranges::any_of(l.frontier, [&](const Id32& f) { return !dag_.reaches(f, id); });
    if (tainted) l.tainted.insert(id);
}

void Space::taint_all() {
    if (!light_) return;
    light_->tainted.clear();
    // Parents must be marked before their children, since taint looks at the parents' marks; the
    // graph's order gives that.
    for (const Id32& id : dag_.sequence()) taint(id);
}

void Space::start_over() {
    std::set<Id32> next;
    IdSet covered;
    const validity::ValidEntries valid = judge_.validity().valid;
    const auto& order = dag_.sequence();
    // Walks from the latest entry back, so that whatever builds on an entry is seen before it.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const Id32& x = *it;
        const auto* node = dag_.node(x);
        if (!node) error::broken_invariant("the graph's order names placed entries");
        const bool head =
            !covered.contains(x) && valid.contains(x) && !(light_ && light_->tainted.contains(x));
        // An entry that is neither a head nor behind one covers nothing, so its parents may still
        // become heads. In a chain A, B, C with C invalid, C is skipped, B becomes the head and A
        // is covered. A covered entry passes the cover on even when it is invalid itself.
        if (!head && !covered.contains(x)) continue;
        if (head) next.insert(x);
        for (const Id32& p : node->parents()) covered.insert(p);
    }
    heads_ = std::move(next);
    recompute_state();
}

void Space::recompute_state() {
    ++rebuilds_;
    const validity::ValidEntries valid = judge_.validity().valid;
    refold_.rebuild(state_, kind_, initial_state_.get(), dag_, folds(), admin_test());
    // The last valid epoch start in the graph's order lies behind no other one.
    epoch_.reset();
    const auto& order = dag_.sequence();
    // Stops at the first valid start met from the end: of starts at 3 and 8, the one at 8 is
    // current. If none is valid, the epoch stays empty.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!valid.contains(*it)) continue;
        const SpaceEntry* e = dag_.get(*it);
        if (e && e->starts_epoch()) {
            epoch_ = CurrentEpoch{*it, e->epoch()};
            break;
        }
    }
    rebuild_reach();
}

Result<State> Space::state_at(std::span<const Id32> cut, std::span<const IdentityRef> identities,
                              std::span<const Id32> keep_reach) const {
    for (const Id32& c : cut)
        if (!dag_.contains(c)) return replay_refuse("the cut is not all here");
    if (light_)
        return replay_refuse("a light holder holds the history before its checkpoint by id");
    const IdSet past = dag_.ancestors_of(std::vector<Id32>(cut.begin(), cut.end()));
    const SpaceEntry* genesis = dag_.get(id_);
    if (!genesis) return replay_refuse("no genesis");
    auto fresh = from_genesis(*genesis, Keyring{}, nullptr, initial_state_);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    Space& f = *fresh;
    // One rebuild at the end gives what entry-by-entry replay gives.
    f.deferring_ = true;
    // Genesis is skipped because from_genesis has already taken it in. Each entry is copied, so
    // this space's graph is left as it was.
    for (const Id32& x : dag_.sequence())
        if (x != id_ && past.contains(x)) (void)f.insert_entry(*dag_.get(x));
    f.deferring_ = false;
    // While deferring, took may only note that a rebuild is owed. That debt is carried into any,
    // together with what set_state changes below, so one start_over settles both.
    bool any = f.owed_;
    f.owed_ = false;
    for (const IdentityRef& identity : identities) {
        if (!identity) continue;
        std::vector<Id32> changed = f.judge_.set_state(f.dag_, identity);
        any = any || !changed.empty();
        f.light_saw(changed);
    }
    if (any) f.start_over();
    State out = std::move(f.state_);
    out.keep_reach_of(keep_reach);
    return out;
}

Result<State> Space::state_before(std::span<const Id32> frontier) const {
    // The empty frontier needs its own test, since all_of holds for an empty range.
    if (frontier.empty() || dag_.empty() ||
        !std::ranges::all_of(frontier, [&](const Id32& x) { return dag_.contains(x); }))
        return replay_refuse("the frontier is not all here");
    const IdSet past = dag_.ancestors_of(std::vector<Id32>(frontier.begin(), frontier.end()));
    const validity::ValidEntries valid = judge_.validity().valid;
    IdSet fold;
    for (const Id32& x : past)
        if (valid.contains(x)) fold.insert(x);
    if (light_) {
        if (light_->stale) return replay_refuse("this device's checkpoint may no longer hold");
        for (const Id32& b : light_->before)
            if (!past.contains(b))
                return replay_refuse("the frontier is before this device's checkpoint");
        for (const Id32& x : past)
            if (light_->tainted.contains(x))
                return replay_refuse("an entry in its past is not applied here");
        // Entries before the checkpoint are not folded one by one, just as folds() leaves them out
        // of the running state; this is why the frontier must have all of them in its past.
        for (const Id32& b : light_->before) fold.erase(b);
    }
    return State::compute_with(kind_, initial_state_.get(), dag_, fold, admin_test(), false);
}

}  // namespace velkaron_space::space
