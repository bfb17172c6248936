#include "sync/spread.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "sync/tests/support.hpp"

namespace velkaron_sync::spread {
namespace {

using testing::filled;

const Id L = filled(0x66);
using S = Spread<int>;

auto never = [](const Id&, const Id&) { return false; };

Id with_first(std::uint8_t first, std::uint8_t rest) {
    Id id = filled(rest);
    id[0] = first;
    return id;
}

void check_invariants(const S& s) {
    for (const auto& [label, set] : s.sets) {
        ASSERT_GT(set.size(), 0u);
        std::map<int, std::set<std::pair<std::uint64_t, Id>>> queues;
        set.each_peer([&](int p) { queues[p] = set.queue_of(p); });
        // Each peer's queue holds exactly the wanted ids it holds that nobody has taken.
        std::map<int, std::size_t> queued;
        set.each_want([&](const Id& id, const std::vector<int>& holders, const std::optional<int>& taken) {
            ASSERT_FALSE(holders.empty());
            const std::pair<std::uint64_t, Id> entry{rank(set.salt, id), id};
            for (int p : holders) {
                ASSERT_EQ(queues[p].contains(entry), !taken.has_value());
                if (!taken) ++queued[p];
            }
        });
        for (const auto& [p, queue] : queues) {
            ASSERT_EQ(queue.size(), queued[p]);
            ASSERT_EQ(s.queued(label, p), queued[p]);
        }
    }
}

TEST(SyncSpread, TakeHandsOutToOnePeerAtATime) {
    S s;
    const Id x = filled(1);
    s.learn(L, 1, {x});
    s.learn(L, 2, {x});
    EXPECT_EQ(s.take(L, 2, 5), std::vector<Id>{x});
    EXPECT_TRUE(s.take(L, 1, 5).empty());
    EXPECT_TRUE(s.waits_on_others(L, 1));
    EXPECT_FALSE(s.waits_on_others(L, 2));
    // Not delivered: released to the other holder.
    s.settle(L, 2, std::vector<Id>{x}, never);
    EXPECT_FALSE(s.waits_on_others(L, 1));
    EXPECT_EQ(s.queued(L, 1), 1u);
    EXPECT_EQ(s.take(L, 1, 5), std::vector<Id>{x});
    EXPECT_TRUE(s.take(L, 2, 5).empty());
    s.settle(L, 1, std::vector<Id>{x}, never);
    EXPECT_EQ(s.len(L), 0u);
    EXPECT_TRUE(s.sets.empty());
    check_invariants(s);
}

TEST(SyncSpread, SettleLeaveAndJoins) {
    S s;
    const Id x = filled(1), y = filled(2);
    s.learn(L, 1, {x, y});
    s.learn(L, 2, {x});
    EXPECT_TRUE(s.take(L, 1, 0).empty());
    EXPECT_EQ(s.len(L), 2u);
    // Arrived another way: gone from every queue without being taken.
    s.settle(L, 3, std::vector<Id>{x}, [&](const Id&, const Id& id) { return id == x; });
    EXPECT_EQ(s.len(L), 1u);
    EXPECT_TRUE(s.take(L, 2, 5).empty());
    check_invariants(s);

    s.join(L, 1);
    s.join(L, 1);
    s.learn(L, 2, {y});
    EXPECT_EQ(s.take(L, 1, 5), std::vector<Id>{y});
    s.leave(L, 1);
    EXPECT_TRUE(s.waits_on_others(L, 2));
    s.leave(L, 1);  // the second leave releases what it had out
    EXPECT_EQ(s.take(L, 2, 5), std::vector<Id>{y});
    s.settle(L, 2, std::vector<Id>{y}, [](const Id&, const Id&) { return true; });
    EXPECT_FALSE(s.waits_on_others(L, 2));
    EXPECT_TRUE(s.sets.empty());

    // The set comes back with the spread's current salt.
    s.salt = filled(9);
    s.learn(L, 1, {x});
    ASSERT_NE(s.find(L), nullptr);
    EXPECT_EQ(s.find(L)->salt, filled(9));
}

TEST(SyncSpread, QueueOrder) {
    S plain;
    const std::vector<Id> ids{with_first(3, 1), with_first(1, 9), with_first(1, 2), with_first(2, 0)};
    plain.learn(L, 1, ids);
    std::vector<Id> order;
    for (int i = 0; i < 4; ++i) order.push_back(plain.take(L, 1, 1).at(0));
    EXPECT_EQ(order, (std::vector<Id>{with_first(1, 2), with_first(1, 9), with_first(2, 0), with_first(3, 1)}));

    S salted;
    salted.salt = filled(5);
    salted.learn(L, 1, ids);
    auto by_rank = ids;
    std::sort(by_rank.begin(), by_rank.end(), [](const Id& a, const Id& b) {
        return rank(filled(5), a) < rank(filled(5), b);
    });
    order.clear();
    for (int i = 0; i < 4; ++i) order.push_back(salted.take(L, 1, 1).at(0));
    EXPECT_EQ(order, by_rank);
    // A batch comes back sorted by id, whatever the rank order.
    salted.learn(L, 2, ids);
    salted.settle(L, 1, by_rank, never);
    auto batch = salted.take(L, 2, 4);
    EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end()));
    EXPECT_EQ(batch.size(), 4u);
}

// A brute-force model: every wanted id with its holders and taker.
struct Model {
    struct W {
        std::set<int> holders;
        std::optional<int> taken;
    };
    std::map<Id, W> wanted;
    std::map<int, int> joins;
};

TEST(SyncSpread, AgreesWithABruteForceModel) {
    std::mt19937_64 rng(42);
    S s;
    Model m;
    std::set<Id> here;
    const auto pool = testing::ids_from(0, 40);
    for (int step = 0; step < 4000; ++step) {
        const int peer = static_cast<int>(rng() % 4);
        switch (rng() % 6) {
            case 0:
                s.join(L, peer);
                ++m.joins[peer];
                break;
            case 1: {
                std::vector<Id> ids;
                for (int k = 0; k < 5; ++k) ids.push_back(pool[rng() % pool.size()]);
                for (const Id& id : ids) {
                    here.erase(id);
                    m.wanted[id].holders.insert(peer);
                }
                s.learn(L, peer, ids);
                break;
            }
            case 2:
            case 3: {
                const auto got = s.take(L, peer, rng() % 4);
                for (const Id& id : got) {
                    ASSERT_TRUE(m.wanted.contains(id));
                    ASSERT_TRUE(m.wanted[id].holders.contains(peer));
                    ASSERT_FALSE(m.wanted[id].taken);
                    m.wanted[id].taken = peer;
                }
                // Settle at once, some delivered.
                std::vector<Id> arrived;
                for (const Id& id : got)
                    if (rng() % 2) arrived.push_back(id);
                s.settle(L, peer, got, [&](const Id&, const Id& id) {
                    return std::find(arrived.begin(), arrived.end(), id) != arrived.end();
                });
                for (const Id& id : got) {
                    if (std::find(arrived.begin(), arrived.end(), id) != arrived.end()) {
                        m.wanted.erase(id);
                        here.insert(id);
                        continue;
                    }
                    auto& w = m.wanted[id];
                    w.taken.reset();
                    w.holders.erase(peer);
                    if (w.holders.empty()) m.wanted.erase(id);
                }
                break;
            }
            case 4: {
                // Take and keep out, to be released by a leave.
                for (const Id& id : s.take(L, peer, 1)) m.wanted[id].taken = peer;
                break;
            }
            case 5: {
                s.leave(L, peer);
                if (m.joins[peer] > 1) {
                    --m.joins[peer];
                    break;
                }
                m.joins.erase(peer);
                for (auto it = m.wanted.begin(); it != m.wanted.end();) {
                    it->second.holders.erase(peer);
                    if (it->second.taken == peer) it->second.taken.reset();
                    if (it->second.holders.empty()) it = m.wanted.erase(it);
                    else ++it;
                }
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(check_invariants(s));
        ASSERT_EQ(s.len(L), m.wanted.size()) << step;
        if (!m.wanted.empty()) {
            ASSERT_NE(s.find(L), nullptr);
            std::map<Id, Model::W> got;
            s.find(L)->each_want([&](const Id& id, const std::vector<int>& holders, const std::optional<int>& taken) {
                got[id] = {std::set<int>(holders.begin(), holders.end()), taken};
            });
            ASSERT_EQ(got.size(), m.wanted.size());
            for (const auto& [id, w] : m.wanted) {
                ASSERT_TRUE(got.contains(id));
                ASSERT_EQ(got[id].holders, w.holders);
                ASSERT_EQ(got[id].taken, w.taken);
            }
        }
    }
}

// Thousands of ids from three holders, taken in rounds and settled in any order, some not
// delivered: each is handed out until one delivers it, none twice at once, and the set then goes.
TEST(SyncSpread, ManyIdsAreEachFetchedOnce) {
    std::mt19937_64 rng(7);
    S s;
    const auto pool = testing::ids_from(0, 5000);
    for (int peer = 0; peer < 3; ++peer) {
        std::vector<Id> some;
        for (const Id& id : pool)
            if (peer == 0 || rng() % 3 == 0) some.push_back(id);
        s.learn(L, peer, some);
    }
    ASSERT_EQ(s.len(L), pool.size());
    std::set<Id> here, out;
    for (int round = 0; round < 400 && s.len(L) > 0; ++round) {
        const int peer = static_cast<int>(rng() % 3);
        const auto got = s.take(L, peer, 1 + rng() % 64);
        for (const Id& id : got) ASSERT_TRUE(out.insert(id).second);
        std::vector<Id> arrived;
        for (const Id& id : got)
            if (rng() % 4 != 0 || peer == 0) arrived.push_back(id);
        s.settle(L, peer, got, [&](const Id&, const Id& id) {
            return std::find(arrived.begin(), arrived.end(), id) != arrived.end();
        });
        for (const Id& id : got) out.erase(id);
        here.insert(arrived.begin(), arrived.end());
        ASSERT_EQ(s.len(L) + here.size(), pool.size()) << round;
        if (round % 50 == 0) ASSERT_NO_FATAL_FAILURE(check_invariants(s));
    }
    // What is left lies with peer 0, which holds every id and always delivers.
    while (s.len(L) > 0) {
        const auto got = s.take(L, 0, 500);
        ASSERT_FALSE(got.empty());
        s.settle(L, 0, got, [](const Id&, const Id&) { return true; });
        here.insert(got.begin(), got.end());
    }
    EXPECT_EQ(here.size(), pool.size());
    EXPECT_TRUE(s.sets.empty());
}

}  // namespace
}  // namespace velkaron_sync::spread
