#pragma once
// Spreading fetch work over peers: each wanted object is asked of one peer at a time, every peer
// is asked in a fixed order of its own, and what a peer fails to deliver goes back to the others.
// Pure bookkeeping: no I/O, no timers, no locks (the caller guards it).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "sync/set.hpp"
#include "sync/spread_wanted.hpp"

namespace velkaron_sync::spread {

using velkaron_sync::Id;

// The queue order of an id: keyed BLAKE3 under the salt (first 8 bytes, little-endian), or without
// a salt the id's first 8 bytes big-endian.
std::uint64_t rank(const std::optional<Id>& salt, const Id& id);

template <class Peer, class PeerHash = std::hash<Peer>>
class Set {
  public:
    std::optional<Id> salt;

    std::size_t size() const { return wanted_.size(); }

    // The peer's queue, made when new.
    Slot slot_for(const Peer& peer) {
        if (const Slot p = slot_of(peer); p != NO_SLOT) return p;
        for (Slot p = 0; p < queues_.size(); ++p) {
            if (queues_[p].used) continue;
            queues_[p].used = true;
            queues_[p].peer = peer;
            return p;
        }
        queues_.push_back(Queue{peer, true, {}, 0});
        return static_cast<Slot>(queues_.size() - 1);
    }
    Slot slot_of(const Peer& peer) const {
        for (Slot p = 0; p < queues_.size(); ++p)
            if (queues_[p].used && queues_[p].peer == peer) return p;
        return NO_SLOT;
    }
    const Peer& peer_at(Slot p) const { return queues_[p].peer; }

    void learn(Slot p, const Id& id) {
        Want* w = wanted_.find(id);
        if (!w) w = &wanted_.make(id, rank(salt, id));
        if (w->has(p)) return;
        w->add(p);
        if (w->taken == NO_SLOT) enqueue(p, *w);
    }

    // Up to `maximum` of the peer's queue, lowest rank first, each now taken by it.
    void take(Slot p, std::size_t maximum, std::vector<Id>& out) {
        Queue& q = queues_[p];
        while (out.size() < maximum && !q.heap.empty()) {
            std::pop_heap(q.heap.begin(), q.heap.end(), std::greater<>{});
            const Id id = q.heap.back().second;
            q.heap.pop_back();
            Want* w = wanted_.find(id);
            if (!w || !queued_for(*w, p)) continue;
            w->taken = p;
            w->each([&](Slot h) { --queues_[h].live; });
            out.push_back(id);
        }
        if (q.heap.empty()) q.heap = {};
    }

    // Gone: arrived, or none holds it any longer.
    void drop(const Id& id) {
        Want* w = wanted_.find(id);
        if (!w) return;
        if (w->taken == NO_SLOT) w->each([&](Slot h) { --queues_[h].live; });
        wanted_.erase(id);
    }

    // The taker did not deliver: never asked of it again; offered to the other holders.
    void failed(const Id& id, Slot p) {
        Want* w = wanted_.find(id);
        if (!w || w->taken != p) return;
        w->taken = NO_SLOT;
        // Erased while it still has a holder: a record with none is an empty place.
        if (w->count == 1 && w->has(p)) return wanted_.erase(id);
        w->remove(p);
        release(*w);
    }

    void leave(Slot p) {
        queues_[p] = Queue{};
        std::vector<Id> gone, released;
        wanted_.each([&](Want& w) {
            if (w.taken == p) {
                w.taken = NO_SLOT;
                released.push_back(w.id);
            }
            if (!w.has(p)) return;
            if (w.count == 1) gone.push_back(w.id);
            else w.remove(p);
        });
        for (const Id& id : gone) wanted_.erase(id);
        for (const Id& id : released)
            if (Want* w = wanted_.find(id)) release(*w);
    }

    bool waits_on_others(Slot p) const {
        bool waits = false;
        wanted_.each([&](const Want& w) { waits = waits || (w.taken != NO_SLOT && w.taken != p && w.has(p)); });
        return waits;
    }

    std::size_t queued(Slot p) const { return queues_[p].live; }

    // For tests: each wanted id with its holders and taker.
    template <class F>
    void each_want(F&& f) const {
        wanted_.each([&](const Want& w) {
            std::vector<Peer> holders;
            w.each([&](Slot h) { holders.push_back(queues_[h].peer); });
            std::optional<Peer> taken;
            if (w.taken != NO_SLOT) taken = queues_[w.taken].peer;
            f(w.id, holders, taken);
        });
    }
    // For tests: the peer's queue as the takes to come would hand it out, each entry once.
    std::set<std::pair<std::uint64_t, Id>> queue_of(const Peer& peer) const {
        std::set<std::pair<std::uint64_t, Id>> out;
        const Slot p = slot_of(peer);
        if (p == NO_SLOT) return out;
        for (const auto& e : queues_[p].heap) {
            const Want* w = wanted_.find(e.second);
            if (w && queued_for(*w, p) && w->rank == e.first) out.insert(e);
        }
        return out;
    }
    template <class F>
    void each_peer(F&& f) const {
        for (const Queue& q : queues_)
            if (q.used) f(q.peer);
    }

  private:
    // A peer's queue: a heap by (rank, id) that may also hold entries no longer queued (taken by
    // another holder, arrived, or given up), skipped when they come up; `live` counts the others.
    struct Queue {
        Peer peer{};
        bool used = false;
        std::vector<std::pair<std::uint64_t, Id>> heap;
        std::size_t live = 0;
    };

    bool queued_for(const Want& w, Slot p) const { return w.taken == NO_SLOT && w.has(p); }

    void enqueue(Slot p, const Want& w) {
        Queue& q = queues_[p];
        ++q.live;
        q.heap.emplace_back(w.rank, w.id);
        std::push_heap(q.heap.begin(), q.heap.end(), std::greater<>{});
        if (q.heap.size() > 2 * q.live + 64) compact(p);
    }

    // Offers a wanted object (again) to all its holders.
    void release(const Want& w) {
        w.each([&](Slot h) { enqueue(h, w); });
    }

    // Drops the entries no longer queued, and the second of any pair.
    void compact(Slot p) {
        auto& heap = queues_[p].heap;
        std::erase_if(heap, [&](const auto& e) {
            const Want* w = wanted_.find(e.second);
            return !w || !queued_for(*w, p);
        });
        std::sort(heap.begin(), heap.end());
        heap.erase(std::unique(heap.begin(), heap.end()), heap.end());
        std::make_heap(heap.begin(), heap.end(), std::greater<>{});
    }

    WantTable wanted_;
    std::vector<Queue> queues_;
};

template <class Peer, class PeerHash = std::hash<Peer>>
class Spread {
  public:
    using SetOf = Set<Peer, PeerHash>;

    // A few at a time (one a fetcher under way), so lists searched in order.
    std::vector<std::pair<Id, SetOf>> sets;
    // Chosen before the first learn: a set copies it when it is made.
    std::optional<Id> salt;

    const SetOf* find(const Id& label) const {
        for (const auto& [l, set] : sets)
            if (l == label) return &set;
        return nullptr;
    }
    SetOf* find(const Id& label) { return const_cast<SetOf*>(std::as_const(*this).find(label)); }

    void join(const Id& label, const Peer& peer) {
        for (auto& [key, n] : joined_)
            if (key.first == label && key.second == peer) return void(++n);
        joined_.push_back({{label, peer}, 1});
    }

    void learn(const Id& label, const Peer& peer, std::vector<Id> ids) {
        SetOf* set = find(label);
        if (!set) {
            set = &sets.emplace_back(label, SetOf{}).second;
            set->salt = salt;
        }
        const Slot p = set->slot_for(peer);
        for (const Id& id : ids) set->learn(p, id);
        if (set->size() == 0) forget(label);
    }

    std::vector<Id> take(const Id& label, const Peer& peer, std::size_t maximum) {
        std::vector<Id> out;
        SetOf* set = find(label);
        if (!set || maximum == 0) return out;
        const Slot p = set->slot_of(peer);
        if (p == NO_SLOT) return out;
        set->take(p, maximum, out);
        std::sort(out.begin(), out.end());
        return out;
    }

    // holds(label, id) tells whether this device now has the object.
    template <class Holds>
    void settle(const Id& label, const Peer& peer, std::span<const Id> ids, Holds&& holds) {
        SetOf* set = find(label);
        if (!set) return;
        const Slot p = set->slot_of(peer);
        for (const Id& id : ids) {
            if (holds(label, id)) set->drop(id);
            else if (p != NO_SLOT) set->failed(id, p);
        }
        if (set->size() == 0) forget(label);
    }

    void leave(const Id& label, const Peer& peer) {
        for (auto j = joined_.begin(); j != joined_.end(); ++j) {
            if (!(j->first.first == label && j->first.second == peer)) continue;
            if (--j->second > 0) return;
            joined_.erase(j);
            break;
        }
        SetOf* set = find(label);
        if (!set) return;
        if (const Slot p = set->slot_of(peer); p != NO_SLOT) set->leave(p);
        if (set->size() == 0) forget(label);
    }

    bool waits_on_others(const Id& label, const Peer& peer) const {
        const SetOf* set = find(label);
        if (!set) return false;
        const Slot p = set->slot_of(peer);
        return p != NO_SLOT && set->waits_on_others(p);
    }

    // What waits in the peer's own queue: ids another holder gave back land here unasked.
    std::size_t queued(const Id& label, const Peer& peer) const {
        const SetOf* set = find(label);
        if (!set) return 0;
        const Slot p = set->slot_of(peer);
        return p == NO_SLOT ? 0 : set->queued(p);
    }

    std::size_t len(const Id& label) const {
        const SetOf* set = find(label);
        return set ? set->size() : 0;
    }

  private:
    void forget(const Id& label) {
        std::erase_if(sets, [&](const auto& s) { return s.first == label; });
    }

    std::vector<std::pair<std::pair<Id, Peer>, std::uint64_t>> joined_;
};

}  // namespace velkaron_sync::spread
