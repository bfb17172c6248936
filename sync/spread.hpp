#pragma once
// Spreading fetch work over peers: each wanted object is asked of one peer at a time, every peer
// is asked in a fixed order of its own, and what a peer fails to deliver goes back to the others.
// Pure bookkeeping: no I/O, no timers, no locks (the caller guards it).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blob/store.hpp"
#include "sync/set.hpp"

namespace velkaron_sync::spread {

using velkaron_sync::Id;
using IdHash = velkaron_blob::store::IdHash;

// The queue order of an id: keyed BLAKE3 under the salt (first 8 bytes, little-endian), or without
// a salt the id's first 8 bytes big-endian.
std::uint64_t rank(const std::optional<Id>& salt, const Id& id);

template <class Peer, class PeerHash = std::hash<Peer>>
class Set {
  public:
    struct Want {
        std::unordered_set<Peer, PeerHash> holders;
        std::optional<Peer> taken;
    };
    using Queue = std::set<std::pair<std::uint64_t, Id>>;

    std::unordered_map<Id, Want, IdHash> wanted;
    std::unordered_map<Peer, Queue, PeerHash> queues;
    std::optional<Id> salt;

    // Offers a wanted object (again) to all its holders; `taken` is the caller's to clear.
    void release(const Id& id) {
        auto it = wanted.find(id);
        if (it == wanted.end()) return;
        const std::pair<std::uint64_t, Id> entry{rank(salt, id), id};
        for (const Peer& p : it->second.holders) queues[p].insert(entry);
    }

    // Takes the object out of every holder's queue.
    void unqueue(const Id& id, const Want& w) {
        const std::pair<std::uint64_t, Id> entry{rank(salt, id), id};
        for (const Peer& p : w.holders) {
            auto q = queues.find(p);
            if (q != queues.end()) q->second.erase(entry);
        }
    }
};

template <class Peer, class PeerHash = std::hash<Peer>>
class Spread {
  public:
    using SetOf = Set<Peer, PeerHash>;

    struct JoinKey {
        Id label;
        Peer peer;
        bool operator==(const JoinKey&) const = default;
    };
    struct JoinHash {
        std::size_t operator()(const JoinKey& k) const noexcept {
            return IdHash{}(k.label) * 31 + PeerHash{}(k.peer);
        }
    };

    std::unordered_map<Id, SetOf, IdHash> sets;
    std::unordered_map<JoinKey, std::uint64_t, JoinHash> joined;
    // Chosen before the first learn: a set copies it when it is made.
    std::optional<Id> salt;

    void join(const Id& label, const Peer& peer) { ++joined[JoinKey{label, peer}]; }

    void learn(const Id& label, const Peer& peer, std::vector<Id> ids) {
        auto [it, made] = sets.try_emplace(label);
        SetOf& set = it->second;
        if (made) set.salt = salt;
        for (const Id& id : ids) {
            auto& want = set.wanted[id];
            want.holders.insert(peer);
            if (!want.taken) set.queues[peer].insert({rank(set.salt, id), id});
        }
    }

    std::vector<Id> take(const Id& label, const Peer& peer, std::size_t maximum) {
        std::vector<Id> out;
        auto s = sets.find(label);
        if (s == sets.end() || maximum == 0) return out;
        SetOf& set = s->second;
        auto q = set.queues.find(peer);
        if (q == set.queues.end()) return out;
        while (out.size() < maximum && !q->second.empty()) {
            out.push_back(q->second.begin()->second);
            q->second.erase(q->second.begin());
        }
        std::sort(out.begin(), out.end());
        for (const Id& id : out) {
            auto& want = set.wanted.at(id);
            want.taken = peer;
            set.unqueue(id, want);
        }
        return out;
    }

    // holds(label, id) tells whether this device now has the object.
    template <class Holds>
    void settle(const Id& label, const Peer& peer, std::span<const Id> ids, Holds&& holds) {
        auto s = sets.find(label);
        if (s == sets.end()) return;
        SetOf& set = s->second;
        for (const Id& id : ids) {
            auto w = set.wanted.find(id);
            if (holds(label, id)) {
                if (w != set.wanted.end()) {
                    set.unqueue(id, w->second);
                    set.wanted.erase(w);
                }
                continue;
            }
            if (w == set.wanted.end() || !w->second.taken || !(*w->second.taken == peer)) continue;
            // The peer did not deliver: never ask it for this object again.
            w->second.taken.reset();
            w->second.holders.erase(peer);
            if (w->second.holders.empty()) set.wanted.erase(w);
            else set.release(id);
        }
        if (set.wanted.empty()) sets.erase(s);
    }

    void leave(const Id& label, const Peer& peer) {
        auto j = joined.find(JoinKey{label, peer});
        if (j != joined.end()) {
            if (--j->second > 0) return;
            joined.erase(j);
        }
        auto s = sets.find(label);
        if (s == sets.end()) return;
        SetOf& set = s->second;
        set.queues.erase(peer);
        std::vector<Id> released;
        for (auto it = set.wanted.begin(); it != set.wanted.end();) {
            auto& want = it->second;
            want.holders.erase(peer);
            if (want.taken && *want.taken == peer) {
                want.taken.reset();
                released.push_back(it->first);
            }
            if (want.holders.empty()) it = set.wanted.erase(it);
            else ++it;
        }
        for (const Id& id : released) set.release(id);
        if (set.wanted.empty()) sets.erase(s);
    }

    bool waits_on_others(const Id& label, const Peer& peer) const {
        auto s = sets.find(label);
        if (s == sets.end()) return false;
        for (const auto& [id, want] : s->second.wanted)
            if (want.taken && !(*want.taken == peer) && want.holders.contains(peer)) return true;
        return false;
    }

    // What waits in the peer's own queue: ids another holder gave back land here unasked.
    std::size_t queued(const Id& label, const Peer& peer) const {
        auto s = sets.find(label);
        if (s == sets.end()) return 0;
        auto q = s->second.queues.find(peer);
        return q == s->second.queues.end() ? 0 : q->second.size();
    }

    std::size_t len(const Id& label) const {
        auto s = sets.find(label);
        return s == sets.end() ? 0 : s->second.wanted.size();
    }
};

}  // namespace velkaron_sync::spread
