/*
 * Builds a list of devices in three steps: current ones that have not failed are kept, groups are
 * filled towards their share, and places left are filled from all candidates, by recent use and by
 * hash in turn. The hash is keyed with the seed, so equal input gives an equal list and another
 * seed another order. Failed devices rank last but are still taken when nothing better is left.
 * The rest after failures is worked out separately and grows with their number.
 */
#include "velkarond/neighbours/choose.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "crypto/derive.hpp"
#include "velkarond/known/order.hpp"

namespace velkarond::neighbours {

using namespace std::chrono_literals;

namespace {

using known::later_first;

struct Ranked {
    // Points into the caller's candidates, which must stay in place while the choice runs.
    const Candidate* c;
    Key32 hash;
};

// Group pick: not failed, connected, endpoint, hash.
bool group_better(const Ranked& a, const Ranked& b) {
    if (a.c->failed != b.c->failed) return !a.c->failed;
    if (a.c->connected != b.c->connected) return a.c->connected;
    if (a.c->endpoint != b.c->endpoint) return a.c->endpoint;
    return a.hash < b.hash;
}

bool recent_better(const Ranked& a, const Ranked& b) {
    if (a.c->failed != b.c->failed) return !a.c->failed;
    // A negative result puts a first; zero is a tie and falls through to the next test.
    if (int c = later_first(a.c->used_at, b.c->used_at)) return c < 0;
    if (a.c->connected != b.c->connected) return a.c->connected;
    if (a.c->endpoint != b.c->endpoint) return a.c->endpoint;
    return a.hash < b.hash;
}

bool random_better(const Ranked& a, const Ranked& b) {
    if (a.c->failed != b.c->failed) return !a.c->failed;
    return a.hash < b.hash;
}

}  // namespace

std::vector<Key32> choose(const std::vector<Candidate>& candidates,
                          const std::vector<std::vector<Key32>>& groups,
                          const std::vector<Key32>& current, const Limits& limits,
                          const Key32& seed) {
    const auto hash = [&](const Key32& k) { return velkaron_crypto::derive::keyed_hash(seed, k); };
    std::map<Key32, Ranked> by_key;
    // Of two candidates with the same device, the first is kept.
    for (const auto& c : candidates) by_key.emplace(c.device, Ranked{&c, hash(c.device)});

    std::vector<Key32> list;
    std::set<Key32> in_list;
    const auto add = [&](const Key32& k) {
        list.push_back(k);
        in_list.insert(k);
    };

    for (const auto& k : current) {
        if (list.size() >= limits.total) break;
        auto it = by_key.find(k);
        if (it != by_key.end() && !it->second.c->failed && !in_list.contains(k)) add(k);
    }

    std::vector<std::pair<Key32, const std::vector<Key32>*>> ordered;
    for (const auto& g : groups) {
        if (!g.empty()) ordered.emplace_back(hash(g.front()), &g);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bool added = true;
    // Each round gives a group at most one device, so a small total is spread: from an empty list,
    // two large groups with total 3 and per_group 2 get one each, then the first gets the last
    // place.
    while (added && list.size() < limits.total) {
        added = false;
        for (const auto& [h, group] : ordered) {
            if (list.size() >= limits.total) break;
            std::set<Key32> members(group->begin(), group->end());
            std::size_t have = 0;
            for (const auto& k : members) have += in_list.contains(k) ? 1 : 0;
            // Members already listed count, whether kept from current or picked for another group.
            // A group of 2 is full at 2 even if per_group is 3.
            if (have >= std::min(members.size(), limits.per_group)) continue;
            const Ranked* best = nullptr;
            for (const auto& k : members) {
                if (in_list.contains(k)) continue;
                auto it = by_key.find(k);
                if (it == by_key.end()) continue;
                if (!best || group_better(it->second, *best)) best = &it->second;
            }
            if (best) {
                add(best->c->device);
                added = true;
            }
        }
    }

    bool recent = true;
    // The general limit caps the whole list, not the additions: with 5 listed, general 8 and a
    // larger total, up to three more come, by recent use, by hash, by recent use.
    while (list.size() < limits.total && list.size() < limits.general) {
        const Ranked* best = nullptr;
        for (const auto& [k, r] : by_key) {
            if (in_list.contains(k)) continue;
            if (!best || (recent ? recent_better(r, *best) : random_better(r, *best))) best = &r;
        }
        if (!best) break;
        add(best->c->device);
        recent = !recent;
    }
    return list;
}

Duration rest_for(std::uint32_t failures) {
    const std::uint32_t f = std::max<std::uint32_t>(failures, 1);
    // One to five failures give 600, 1200, 2400, 4800 and 9600 s, and 0 counts as 1. The cut at 6
    // also keeps the shift within its type.
    if (f >= 6) return known::longest_check;
    return std::chrono::seconds(600) * (1u << (f - 1));
}

}  // namespace velkarond::neighbours
