// Receiving entries: opening a sealed entry, learning the keys it carries, keeping its sealed
// forms, placing it in the graph, judging it and taking it into the heads, the state and the
// current epoch.

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "crypto/sign_together.hpp"
#include "space/space.hpp"

namespace velkaron_space::space {

using B = entry::SpaceOpBody;

namespace {

// Every carried key whose own id is the one named beside it.
template <class Add>
void carried_keys(const SpaceEntry& e, Add&& add) {
    for (const SpaceOp& op : e.ops())
        if (const auto* r = op.get_if<B::Rotate>())
            for (const entry::RotateKey& k : r->keys)
                if (k.key.id() == k.id) add(k.key);
}

// While receive_all runs on this thread: its space, and how many more entries its arrivals
// may fold again before one rebuild at the end costs less. An arrival early in the graph's
// order refolds every entry after it; without the bound, two writers who worked apart pay
// for each arrival with the whole of the other's work.
struct RefoldBudget {
    const Space* space = nullptr;
    std::uint64_t left = 0;
    // The most one arrival may refold: past it, what is left is likely a branch that grew
    // elsewhere, arriving entry by entry into the middle of the order.
    std::uint64_t at_once = UINT64_MAX;
};

// Folding as entries are taken, beside openings on other threads: what arrivals may refold
// before one rebuild after the openings costs less. A stored history arrives nearly in the
// graph's order, each arrival refolding the few concurrent entries after it: a history of
// 10^5 received through syncs while its other writer wrote refolded 5.3 times its length,
// mostly in runs under 64, in 0.49 s, where the rebuild it would otherwise owe takes 0.8 s
// alone after the openings. A refold takes back and redoes only what changes, about a ninth
// of what a rebuild pays an entry, so even a history that runs through the bound wastes
// about two rebuilds' worth, most of it beside the openings.
constexpr std::uint64_t REFOLDS_BESIDE = 16;
constexpr std::uint64_t REFOLD_BESIDE_AT_ONCE = 1024;
thread_local RefoldBudget* refold_budget = nullptr;

}  // namespace

std::vector<velkaron_crypto::hybrid::Fingerprint> fingerprints(std::span<const HybridKeyPair> key_pairs) {
    std::vector<velkaron_crypto::hybrid::Fingerprint> out;
    out.reserve(key_pairs.size());
    for (const HybridKeyPair& pair : key_pairs) out.push_back(pair.public_key().fingerprint());
    return out;
}

namespace {

Openings open_each(const Id32& space_id, Keyring ring, std::vector<SealedEntry> sealed,
                   std::span<const HybridKeyPair> key_pairs) {
    Openings out;
    out.pairs = fingerprints(key_pairs);
    out.entries.reserve(sealed.size());
    for (SealedEntry& s : sealed) {
        Opening o{std::move(s), std::nullopt, Opening::Key::None};
        const bool held = ring.contains(o.sealed.epoch());
        auto opened = o.sealed.open(ring, key_pairs);
        // A key found for the epoch never gives "no epoch key".
        if (held)
            o.key = Opening::Key::Ring;
        else if (opened || opened.error().kind() != Error::Kind::NoEpochKey)
            o.key = Opening::Key::Wraps;
        // The keys receiving would learn, for the entries after it.
        if (opened && opened->entry.space().value_or(opened->entry.id()) == space_id) {
            ring.add(opened->key);
            carried_keys(opened->entry, [&](const EpochKey& k) { ring.add(k); });
        }
        o.opened = std::move(opened);
        out.entries.push_back(std::move(o));
    }
    out.ring = std::move(ring);
    return out;
}

}  // namespace

// The signatures are checked together, several times cheaper than one by one. Where their
// sum fails, one of them is false: the batch is opened again checking each alone, so the
// outcome is always that of checking each alone.
Openings Space::open_ahead(const Id32& space_id, Keyring ring, std::vector<SealedEntry> sealed,
                           std::span<const HybridKeyPair> key_pairs) {
    Keyring from = ring;
    Openings out;
    {
        velkaron_crypto::sign::ChecksTogether checks;
        checks.reserve(sealed.size());
        out = open_each(space_id, std::move(ring), std::move(sealed), key_pairs);
        if (checks.all_pass()) return out;
    }
    std::vector<SealedEntry> again;
    again.reserve(out.entries.size());
    for (Opening& o : out.entries) again.push_back(std::move(o.sealed));
    return open_each(space_id, std::move(from), std::move(again), key_pairs);
}

Result<Insertion> Space::receive(SealedEntry sealed, std::span<const HybridKeyPair> key_pairs) {
    Opening entry{std::move(sealed), std::nullopt, Opening::Key::None};
    return receive(entry, key_pairs, false);
}

Result<Insertion> Space::receive(Opening& entry, std::span<const HybridKeyPair> key_pairs,
                                 bool same_pairs) {
    SealedEntry& sealed = entry.sealed;
    // What was opened ahead stands where this space finds a key as the opening did: its keys
    // hold the epoch and the opening found one, or they do not and the opening used the wraps
    // with the same key pairs (or found nothing in them).
    const bool held = keyring_.contains(sealed.epoch());
    const bool stands = entry.opened && (held ? entry.key != Opening::Key::None
                                              : entry.key != Opening::Key::Ring && same_pairs);
    auto opened = stands ? std::move(*entry.opened) : sealed.open(keyring_, key_pairs);
    entry.opened.reset();
    if (!opened) return std::unexpected(std::move(opened.error()));
    SpaceEntry& e = opened->entry;
    if (e.space().value_or(e.id()) != id_) return std::unexpected(Error::wrong_space());
    keyring_.add(std::move(opened->key));
    carried_keys(e, [&](const EpochKey& k) { keyring_.add(k); });

    const Id32 id = e.id();
    if (const Held* held = sealed_.find(dag_, id)) {
        // A waiting entry the graph dropped to bound its waiting room may be sent again; it
        // is taken in again rather than answered as known forever.
        if (dag_.contains(id) || dag_.is_waiting(id)) {
            if (held->sealed_id != sealed.sealed_id() &&
                extra_sealed_ids_.insert(sealed.sealed_id()).second)
                extra_sealed_.emplace_back(id, std::move(sealed));
            return Insertion::known();
        }
        hold_sealed(id, std::move(sealed));
        return insert_entry(std::move(e));
    }
    if (const SpaceEntry* placed = dag_.get(id); placed && placed->is_skeleton()) {
        replace_entry(id, std::move(e));
        if (light_) light_->by_id.erase(sealed.sealed_id());
        hold_sealed(id, std::move(sealed));
        return Insertion::known();
    }
    hold_sealed(id, std::move(sealed));
    return insert_entry(std::move(e));
}

std::vector<Result<Insertion>> Space::receive_all(std::vector<SealedEntry> sealed,
                                                  std::span<const HybridKeyPair> key_pairs) {
    std::vector<Opening> entries;
    entries.reserve(sealed.size());
    for (SealedEntry& s : sealed) entries.push_back({std::move(s), std::nullopt, Opening::Key::None});
    return receive_all(std::span(entries), key_pairs, false);
}

std::vector<Result<Insertion>> Space::receive_all(std::span<Opening> sealed,
                                                  std::span<const HybridKeyPair> key_pairs,
                                                  bool same_pairs) {
    return receive_all(
        sealed.size(), [sealed](std::size_t i) -> Opening& { return sealed[i]; }, key_pairs, same_pairs);
}

std::vector<Result<Insertion>> Space::receive_all(std::size_t count,
                                                  const std::function<Opening&(std::size_t)>& entry,
                                                  std::span<const HybridKeyPair> key_pairs,
                                                  bool same_pairs, Folding folding) {
    std::vector<Result<Insertion>> out;
    out.reserve(count);
    receive_all(
        count, entry, [&](std::size_t, Result<Insertion> r) { out.push_back(std::move(r)); }, key_pairs,
        same_pairs, folding);
    return out;
}

void Space::receive_all(std::size_t count, const std::function<Opening&(std::size_t)>& entry,
                        const OnTaken& taken, std::span<const HybridKeyPair> key_pairs, bool same_pairs,
                        Folding folding) {
    const bool outer = !deferring_;
    deferring_ = true;
    // A rebuild at the end folds about every entry once.
    const bool beside = folding == Folding::AsTaken;
    RefoldBudget budget{this, dag_.size() + count};
    if (beside) {
        budget.left *= REFOLDS_BESIDE;
        budget.at_once = REFOLD_BESIDE_AT_ONCE;
    }
    struct Restore {
        RefoldBudget* was = refold_budget;
        ~Restore() { refold_budget = was; }
    } restore;
    if (outer) refold_budget = &budget;
    // A batch at least as large as what the space holds (its entries at a start, a first
    // catch-up) is folded once at the end, in the graph's order: a rebuild then costs about
    // what folding each arrival on would, without keeping each one's changes to take back.
    // Where the openings still run on other threads, the fold runs beside them instead.
    if (outer && !beside && count >= dag_.size()) owed_ = true;
    for (std::size_t i = 0; i < count; ++i) taken(i, receive(entry(i), key_pairs, same_pairs));
    if (outer) {
        refold_budget = restore.was;
        deferring_ = false;
        if (owed_) {
            owed_ = false;
            start_over();
        } else if (beside) {
            // Held as long as the space is: no more of the fold's changes than a rebuild keeps.
            refold_.let_go_as_rebuilt();
        }
    }
}

bool Space::grow_for(std::size_t more) {
    return dag_.grow_for(more) || sealed_.grow_for(more) || judge_.grow_for(more) ||
           state_.grow_for(more) || refold_.grow_for(more);
}

void Space::shrink_to_fit() {
    dag_.shrink_to_fit();
    sealed_.shrink_to_fit();
    judge_.shrink_to_fit();
    refold_.shrink_to_fit();
}

Insertion Space::insert_entry(SpaceEntry entry) {
    const Id32 id = entry.id();
    std::vector<Id32> parents = entry.parents();
    Insertion outcome = dag_.insert(id, std::move(parents), std::move(entry));
    if (!outcome.is_placed()) return outcome;
    for (const Id32& placed : outcome.ids) {
        sealed_.placed(dag_, placed);
        const SpaceEntry* e = dag_.get(placed);
        if (!e) error::broken_invariant("a placed entry is in the graph");
        auto reach = relationship::reach_written(*e);
        if (!reach.empty()) reach_by_entry_.insert_or_assign(placed, std::move(reach));
    }
    for (const Id32& placed : outcome.ids) {
        taint(placed);
        std::vector<Id32> changed = judge_.arrive(dag_, placed);
        light_saw(changed);
        took(placed, std::move(changed));
    }
    return outcome;
}

Keyring Space::keys_in(std::span<const SealedEntry> sealed,
                       std::span<const HybridKeyPair> key_pairs) {
    Keyring ring;
    for (const SealedEntry& s : sealed)
        if (s.wraps())
            if (auto k = EpochKey::open_wraps(*s.wraps(), s.epoch(), key_pairs)) ring.add(*k);
    if (ring.empty()) return ring;
    // An entry once opened yields nothing new; each is opened at most once.
    std::vector<bool> opened(sealed.size(), false);
    std::size_t before = 0;
    do {
        before = ring.size();
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            if (opened[i]) continue;
            const EpochKey* key = ring.get(sealed[i].epoch());
            if (!key) continue;
            opened[i] = true;
            auto e = sealed[i].open_with(*key);
            if (!e) continue;
            carried_keys(*e, [&](const EpochKey& k) { ring.add(k); });
        }
    } while (ring.size() != before);
    return ring;
}

void Space::took(const Id32& id, std::vector<Id32> changed) {
    if (changed.empty()) return;
    // A rebuild is owed at the end of receive_all: what comes before it is redone there.
    if (deferring_ && owed_) return;
    const bool alone = changed.size() == 1 && changed.front() == id;
    const validity::ValidEntries valid = judge_.validity().valid;
    // Entries that lost their standing may uncover older heads, and a light holder's taint
    // follows the graph: both are worked out again from the whole graph.
    const bool gained = std::ranges::all_of(changed, [&](const Id32& x) { return valid.contains(x); });
    if (!gained || (!alone && light_)) {
        if (deferring_)
            owed_ = true;
        else
            start_over();
        return;
    }
    if (light_ && (light_->before.contains(id) || light_->tainted.contains(id))) return;
    for (const Id32& x : changed)
        if (!dag_.contains(x)) error::broken_invariant("an entry taken is in the graph");
    if (deferring_ && refold_budget && refold_budget->space == this) {
        std::uint64_t from = dag_.size();
        for (const Id32& x : changed) from = std::min(from, *dag_.position(x));
        const std::uint64_t refolded = dag_.size() - from;
        if (refolded > refold_budget->left || refolded > refold_budget->at_once) {
            // The same outcome as folding on, for less: one rebuild when receive_all ends.
            owed_ = true;
            return;
        }
        refold_budget->left -= refolded;
    }
    heads_ = latest_of(changed);
    if (!refold_.refold(state_, dag_, changed, folds(), admin_test())) {
        recompute_state();
        return;
    }
    for (const Id32& x : changed) {
        // The last valid epoch start in the graph's order is the current one.
        const SpaceEntry& e = dag_.node(x)->entry;
        if (e.starts_epoch()) {
            const auto at = dag_.position(x);
            const auto current = epoch_ ? dag_.position(epoch_->entry) : std::nullopt;
            if (!current || *current < *at) epoch_ = CurrentEpoch{x, e.epoch()};
        }
        ++applied_;
        add_reach(x);
    }
}

// The heads were the latest valid entries; with more of them valid, the latest of both. A
// catch-up may make thousands valid at once: each old head walks forward once, and one walk
// back from them all finds the new entries behind another, never a walk per pair.
std::set<Id32> Space::latest_of(const std::vector<Id32>& changed) const {
    // Nearly always one entry: looked for in the list itself unless there are many.
    constexpr std::size_t FEW = 8;
    std::unordered_set<Id32, velkaron_identity::dag::IdHash> many;
    if (changed.size() > FEW) many.insert(changed.begin(), changed.end());
    const auto made_valid = [&](const Id32& x) {
        return changed.size() > FEW ? many.contains(x) : std::ranges::find(changed, x) != changed.end();
    };
    std::uint64_t last = 0;
    std::uint64_t shallowest = UINT64_MAX;
    for (const Id32& x : changed) {
        last = std::max(last, *dag_.position(x));
        shallowest = std::min(shallowest, dag_.node(x)->depth);
    }
    std::set<Id32> next;
    for (const Id32& h : heads_) {
        if (!dag_.reaches_any(h, last, made_valid)) next.insert(h);
    }
    std::vector<Id32> from(heads_.begin(), heads_.end());
    from.insert(from.end(), changed.begin(), changed.end());
    std::unordered_set<Id32, velkaron_identity::dag::IdHash> behind;
    dag_.ancestors_from(from, shallowest, [&](const Id32& a) {
        if (made_valid(a)) behind.insert(a);
    });
    for (const Id32& x : changed)
        if (!behind.contains(x)) next.insert(x);
    return next;
}

void Space::add_reach(const Id32& id) {
    auto r = reach_by_entry_.find(id);
    if (r == reach_by_entry_.end()) return;
    const SpaceEntry* e = dag_.get(id);
    const std::uint32_t number = dag_.number(id);
    const std::uint64_t at = dag_.position_at(number);
    auto& order = reach_order_[e->author()];
    auto& list = reach_written_[e->author()];
    // Arrivals come mostly at the end: count back over the entries after this one.
    std::size_t k = order.size();
    std::size_t records_after = 0;
    while (k > 0 && dag_.position_at(order[k - 1].first) > at) {
        --k;
        records_after += order[k].second;
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(k),
                 {number, static_cast<std::uint32_t>(r->second.size())});
    list.insert(list.end() - static_cast<std::ptrdiff_t>(records_after), r->second.begin(),
                r->second.end());
}

state::Refold::Folds Space::folds() const {
    return [this](const Id32& x) {
        if (!judge_.validity().is_valid(x)) return false;
        return !(light_ && (light_->before.contains(x) || light_->tainted.contains(x)));
    };
}

void Space::rebuild_reach() {
    std::vector<std::pair<std::uint64_t, const Id32*>> order;
    order.reserve(reach_by_entry_.size());
    for (const auto& [id, records] : reach_by_entry_) {
        if (!judge_.validity().is_valid(id)) continue;
        auto at = dag_.position(id);
        if (at) order.emplace_back(*at, &id);
    }
    std::ranges::sort(order);
    reach_written_.clear();
    reach_order_.clear();
    for (const auto& [at, id] : order) {
        const auto& records = reach_by_entry_.at(*id);
        const Id32& author = dag_.get(*id)->author();
        auto& list = reach_written_[author];
        list.insert(list.end(), records.begin(), records.end());
        reach_order_[author].emplace_back(dag_.number(*id),
                                          static_cast<std::uint32_t>(records.size()));
    }
}

}  // namespace velkaron_space::space
