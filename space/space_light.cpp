// Checkpoints and light holding: finding and checking checkpoints, going light at a frontier
// (the history before it kept as skeletons and sealed ids), noticing when the checkpoint may no
// longer hold, and going whole again.

#include <algorithm>
#include <utility>

#include "crypto/derive.hpp"
#include "space/numbers.hpp"
#include "space/space.hpp"

namespace velkaron_space::space {

namespace {

namespace op_number = numbers::op;
using entry::SpaceOpBody;

// Gives a frontier one fixed form, so two of them can be compared directly and searched with
// binary_search.
std::vector<Id32> sorted_unique(std::span<const Id32> ids) {
    std::vector<Id32> out(ids.begin(), ids.end());
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool holds_op(const SpaceEntry& e, std::uint64_t number) {
    return std::ranges::any_of(e.ops(), [&](const SpaceOp& op) { return op.number() == number; });
}

// Who built on an entry: nobody, one signing key, or several.
struct Signers {
    enum class Kind : std::uint8_t { None, One, Many };
    Kind kind = Kind::None;
    Id32 key{};

    // The same key again changes nothing, a second key turns One into Many, and Many is final.
    void fold(const Id32& k) {
        if (kind == Kind::None) {
            kind = Kind::One;
            key = k;
        } else if (kind == Kind::One && key != k) {
            kind = Kind::Many;
        }
    }
    void fold_many() { kind = Kind::Many; }
};

}  // namespace

// Reads only the first checkpoint op of an entry. The frontier is sorted because go_light compares
// it with a sorted one; repeated ids are kept, so such a frontier does not match there. The root
// may be absent.
std::optional<std::pair<std::vector<Id32>, std::optional<Id32>>> Space::checkpoint_in(
    const Id32& id) const {
    const SpaceEntry* e = dag_.get(id);
    if (!e) return std::nullopt;
    for (const SpaceOp& op : e->ops()) {
        const auto* c = op.get_if<SpaceOpBody::Checkpoint>();
        if (!c) continue;
        std::vector<Id32> frontier = c->frontier;
        std::ranges::stable_sort(frontier);
        return std::pair{std::move(frontier), c->root};
    }
    return std::nullopt;
}

// Valid checkpoints of one author in the graph's order, so the last is the latest in that order.
std::vector<Id32> Space::checkpoints_by(const Id32& author) const {
    std::vector<Id32> out;
    const validity::ValidEntries valid = judge_.validity().valid;
    for (const Id32& id : dag_.sequence()) {
        if (!valid.contains(id)) continue;
        const SpaceEntry* e = dag_.get(id);
        if (!e || e->author() != author) continue;
        if (std::ranges::any_of(e->ops(),
                                [](const SpaceOp& op) { return op.is<SpaceOpBody::Checkpoint>(); }))
            out.push_back(id);
    }
    return out;
}

// Recomputes the state before the checkpoint's frontier and compares roots. Differs means the
// state was computed and disagrees; a missing root or a state that can't be computed gives
// CannotTell instead.
CheckpointCheck Space::check_checkpoint(const Id32& id) const {
    auto found = checkpoint_in(id);
    if (!found) return CheckpointCheck::NoCheckpoint;
    if (!found->second) return CheckpointCheck::CannotTell;
    auto state = state_before(found->first);
    if (!state) return CheckpointCheck::CannotTell;
    return state->root_hash() == *found->second ? CheckpointCheck::Holds : CheckpointCheck::Differs;
}

// A fingerprint of which of these entries are valid now. go_light stores it and check_light
// compares it later, so it has to depend on the ids alone.
Id32 Space::hash_valid_before(const IdSet& ids) const {
    static_assert(sizeof(Id32) == 32);
    const validity::ValidEntries valid = judge_.validity().valid;
    std::vector<Id32> chosen;
    chosen.reserve(std::min(ids.size(), valid.size()));
    for (const Id32& id : ids)
        if (valid.contains(id)) chosen.push_back(id);
    // The set's layout varies, so the ids are sorted before they are hashed as one run of bytes:
    // three valid ids give 96 bytes.
    std::ranges::sort(chosen);
    return velkaron_crypto::derive::hash(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(chosen.data()), chosen.size() * sizeof(Id32)));
}

// Makes the state before the frontier the new starting point and cuts entries behind it down to
// skeletons. Every step that returns an error comes before the first change, so a refusal leaves
// the space as it was. Returns the root of the new start.
Result<Id32> Space::go_light(std::span<const Id32> given, std::optional<Id32> checkpoint) {
    if (judge_.successor(dag_))
        return std::unexpected(Error::not_allowed("the space has been succeeded"));
    // Needs the entries whole, so the state is computed before any of them is cut down.
    auto before_state = state_before(given);
    if (!before_state) return std::unexpected(std::move(before_state.error()));
    const Id32 root = before_state->root_hash();
    auto restarted = State::from_canonical(kind_, before_state->canonical());
    if (!restarted) return std::unexpected(std::move(restarted.error()));
    std::vector<Id32> frontier = sorted_unique(given);

    if (checkpoint) {
        // A named checkpoint must match both ways: the same frontier, and the root just computed
        // here. One without a root is refused.
        auto found = checkpoint_in(*checkpoint);
        if (!found || !found->second || found->first != frontier || *found->second != root)
            return std::unexpected(Error::mismatch("checkpoint"));
    }

    IdSet before = dag_.ancestors_of(frontier);
    IdSet by_id;
    StateRef previous_start;
    // Already light: the ids held so far carry over, and so does the start from before the first
    // time. Taking initial_state_ here would make go_full return to the last checkpoint instead of
    // the full history.
    if (light_) {
        by_id = std::move(light_->by_id);
        previous_start = std::move(light_->previous_start);
        light_.reset();
    } else {
        previous_start = initial_state_;
    }

    // One backward pass over the order: the signers of everything built on each entry.
    const auto& order = dag_.sequence();
    std::vector<Signers> signers(order.size());
    // Children come later in the order than their parents, so going backwards finds each child's
    // summary finished.
    for (std::size_t i = order.size(); i-- > 0;) {
        const auto* node = dag_.node(order[i]);
        if (!node) error::broken_invariant("the graph's order names placed entries");
        Signers summary;
        for (const std::uint32_t child : node->children) {
            const Signers& theirs = signers[static_cast<std::size_t>(dag_.position_at(child))];
            // A child's summary leaves out the child's own signer, which is added here. For a
            // chain x by A, y by A, z by B: z has None, y has One with B, and x has Many, as B and
            // A both built on it.
            const Id32& signer = dag_.node_at(child).entry.signer();
            if (theirs.kind == Signers::Kind::Many ||
                (theirs.kind == Signers::Kind::One && theirs.key != signer))
                summary.fold_many();
            else
                summary.fold(signer);
        }
        signers[i] = summary;
    }

    for (const Id32& id : before) {
        const auto* node = dag_.node(id);
        if (!node) error::broken_invariant("an entry before the frontier is placed");
        const SpaceEntry& e = node->entry;
        // The genesis and entries with wraps stay whole; epoch_wrapped_for reads those wraps from
        // memory.
        if (e.is_skeleton() || e.is_genesis() || e.wraps_hash()) continue;
        if (holds_op(e, op_number::ROTATE) || holds_op(e, op_number::KEEP) ||
            holds_op(e, op_number::SUCCEED))
            continue;
        // The frontier itself stays whole, as do entries that nobody but their own signer has
        // built on. In the chain above both x and y may be cut down; if z were by A too, all three
        // would be kept.
        if (std::ranges::binary_search(frontier, id)) continue;
        auto at = dag_.position(id);
        if (!at) error::broken_invariant("a placed entry has a position");
        const Signers& summary = signers[static_cast<std::size_t>(*at)];
        if (summary.kind == Signers::Kind::None ||
            (summary.kind == Signers::Kind::One && summary.key == e.signer()))
            continue;
        // e refers to the entry inside the graph, which replace_entry overwrites, so the skeleton
        // is made first.
        SpaceEntry skeleton = e.skeleton();
        replace_entry(id, std::move(skeleton));
        if (const Held* held = sealed_.find(dag_, id)) {
            // The sealed form is let go but its id is remembered, so holds_by_id can still say it
            // was here. The id must be read before the erase.
            by_id.insert(held->sealed_id);
            sealed_.erase(dag_, id);
        }
    }

    std::vector<std::pair<Id32, SealedEntry>> kept;
    kept.reserve(extra_sealed_.size());
    // Further sealed copies of an entry that is now a skeleton go the same way: only their ids
    // remain.
    for (auto& copy : extra_sealed_) {
        const SpaceEntry* e = dag_.get(copy.first);
        if (e && e->is_skeleton()) {
            extra_sealed_ids_.erase(copy.second.sealed_id());
            by_id.insert(copy.second.sealed_id());
        } else {
            kept.push_back(std::move(copy));
        }
    }
    extra_sealed_ = std::move(kept);

    // Taken before the set is moved into light_, as the measure of validity at the moment of going
    // light.
    const Id32 valid_before = hash_valid_before(before);
    light_ = Light{
        .frontier = std::move(frontier),
        .before = std::move(before),
        .by_id = std::move(by_id),
        .tainted = {},
        .root = root,
        .previous_start = std::move(previous_start),
        .valid_before = valid_before,
        .checkpoint = checkpoint,
        .unchecked = false,
        .stale = std::nullopt,
    };
    initial_state_ = std::make_shared<const State>(std::move(*restarted));
    taint_all();
    // Comes last, so the rebuild starts from the new initial state.
    start_over();
    return root;
}

// Called after the judge has taken a change, with the entries whose validity changed. The first
// finding is kept and later ones ignored. While a restored holding is unchecked it does nothing,
// as check_light will look at everything.
void Space::light_saw(const std::vector<Id32>& changed) {
    if (!light_ || light_->stale || changed.empty() || light_->unchecked) return;
    Light& l = *light_;
    const validity::ValidEntries valid = judge_.validity().valid;
    for (const Id32& id : changed) {
        // The starting state was computed with the old validity of this entry, so it may no longer
        // be right.
        if (l.before.contains(id)) {
            l.stale = Stale::validity_changed(id);
            return;
        }
        // A tainted entry does no harm while invalid; once valid, the light start no longer fits.
        if (!l.tainted.empty() && l.tainted.contains(id) && valid.contains(id)) {
            l.stale = Stale::not_after(id);
            return;
        }
    }
    for (const Id32& id : changed) {
        const SpaceEntry* e = dag_.get(id);
        if (!e || !holds_op(*e, op_number::SUCCEED)) continue;
        // The judge is asked about the whole graph, so one changed Succeed entry is reason enough
        // to ask, and the answer covers any others.
        if (judge_.successor(dag_)) l.stale = Stale::succeeded();
        return;
    }
}

// The full check, which needs no list of changes. It is what ends the unchecked state after
// restore_light, and an earlier finding is left in place.
void Space::check_light() {
    if (!light_) return;
    Light& l = *light_;
    std::optional<Stale> finding;
    if (hash_valid_before(l.before) != l.valid_before) {
        // The hash shows that something changed but not which entry, so the first frontier id
        // stands in.
        finding = Stale::validity_changed(l.frontier.front());
    } else {
        const validity::ValidEntries valid = judge_.validity().valid;
        // The first tainted entry in the graph's order, so the finding does not depend on
        // how the set is laid out.
        for (const Id32& id : dag_.sequence()) {
            if (l.tainted.contains(id) && valid.contains(id)) {
                finding = Stale::not_after(id);
                break;
            }
        }
    }
    const bool succeeded = judge_.successor(dag_).has_value();
    // Cleared even if a finding already exists, so light_saw no longer waits for this check.
    l.unchecked = false;
    if (l.stale) return;
    // A changed history or a tainted entry is reported ahead of a succession.
    if (finding)
        l.stale = finding;
    else if (succeeded)
        l.stale = Stale::succeeded();
}

// Skeletons are counted anew each time, since entries can become whole again after going light.
std::optional<LightSummary> Space::light() const {
    if (!light_) return std::nullopt;
    const Light& l = *light_;
    std::size_t skeletons = 0;
    for (const Id32& id : l.before) {
        const SpaceEntry* e = dag_.get(id);
        if (e && e->is_skeleton()) ++skeletons;
    }
    return LightSummary{
        .frontier = l.frontier,
        .root = l.root,
        .before = l.before.size(),
        .skeletons = skeletons,
        .by_id = l.by_id.size(),
        .tainted = l.tainted.size(),
        .checkpoint = l.checkpoint,
        .stale = l.stale,
    };
}

std::vector<Id32> Space::held_by_id() const {
    if (!light_) return {};
    std::vector<Id32> out(light_->by_id.begin(), light_->by_id.end());
    // Sorted, because the set has no fixed order.
    std::ranges::sort(out);
    return out;
}

bool Space::holds_by_id(const Id32& sealed_id) const {
    return light_ && light_->by_id.contains(sealed_id);
}

// False when not light. Otherwise each entry before the frontier must be present and whole;
// go_full depends on this, as it replays that history.
bool Space::whole_again() const {
    if (!light_) return false;
    return std::ranges::all_of(light_->before, [&](const Id32& id) {
        const SpaceEntry* e = dag_.get(id);
        return e && !e->is_skeleton();
    });
}

// Puts back the start from before going light and replays everything on it. Does nothing,
// successfully, if the space is not light.
Result<void> Space::go_full() {
    if (!light_) return {};
    if (!whole_again())
        return std::unexpected(Error::not_allowed("not all of the history is here"));
    // Taken out before light_ is reset, which would drop it.
    StateRef previous = std::move(light_->previous_start);
    light_.reset();
    initial_state_ = std::move(previous);
    start_over();
    return {};
}

// Collects what restore_light needs to go light again without the full history. Skeletons are
// listed in the graph's order, parents first, and the state is the one the light space starts
// from.
std::optional<LightParts> Space::light_parts() const {
    if (!light_) return std::nullopt;
    if (!initial_state_) error::broken_invariant("a light holder starts somewhere");
    LightParts parts;
    for (const Id32& id : dag_.sequence()) {
        const SpaceEntry* e = dag_.get(id);
        if (!e) error::broken_invariant("the graph's order names placed entries");
        if (e->is_skeleton()) parts.skeletons.push_back(*e);
    }
    parts.frontier = light_->frontier;
    parts.checkpoint = light_->checkpoint;
    parts.state = initial_state_->canonical();
    parts.by_id = held_by_id();
    parts.valid_before = light_->valid_before;
    return parts;
}

// Rebuilds a light holding from saved parts. The checks that can be made beforehand run first, so
// bad state bytes, a foreign skeleton or an unknown frontier id are refused before anything is
// inserted.
Result<void> Space::restore_light(LightParts parts) {
    auto restored = State::from_canonical(kind_, parts.state);
    if (!restored) return std::unexpected(std::move(restored.error()));
    // A genesis names no space, so its own id is compared instead.
    for (const SpaceEntry& s : parts.skeletons)
        if (s.space().value_or(s.id()) != id_) return std::unexpected(Error::wrong_space());
    std::vector<Id32> frontier = sorted_unique(parts.frontier);
    if (frontier.empty())
        return std::unexpected(Error::not_allowed("the frontier is not all here"));
    IdSet skeleton_ids;
    skeleton_ids.reserve(parts.skeletons.size());
    for (const SpaceEntry& s : parts.skeletons) skeleton_ids.insert(s.id());
    // An entry still waiting for its parents is accepted for now, because the skeletons may be
    // what it waits for.
    for (const Id32& f : frontier)
        if (!dag_.contains(f) && !dag_.is_waiting(f) && !skeleton_ids.contains(f))
            return std::unexpected(Error::not_allowed("the frontier is not all here"));

    for (SpaceEntry& s : parts.skeletons) (void)insert_entry(std::move(s));
    // Asked again after inserting: a frontier entry that is still not placed lacks some of its
    // history.
    for (const Id32& f : frontier)
        if (!dag_.contains(f))
            return std::unexpected(
                Error::not_allowed("the history before the frontier is not all here"));

    IdSet before = dag_.ancestors_of(frontier);
    IdSet by_id(parts.by_id.begin(), parts.by_id.end());
    // The fields are set in order, so the old initial state moves into previous_start before the
    // restored one takes its place.
    light_ = Light{
        .frontier = std::move(frontier),
        .before = std::move(before),
        .by_id = std::move(by_id),
        .tainted = {},
        .root = restored->root_hash(),
        .previous_start = std::move(initial_state_),
        .valid_before = parts.valid_before,
        .checkpoint = parts.checkpoint,
        .unchecked = true,
        .stale = std::nullopt,
    };
    initial_state_ = std::make_shared<const State>(std::move(*restored));
    taint_all();
    start_over();
    return {};
}

}  // namespace velkaron_space::space
