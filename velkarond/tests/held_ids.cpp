// The ids of a held space and the first symbols an exchange sends of them,
// kept up to date as ids come and go: always those an encoder over the
// whole set makes.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>

#include "sync/riblt.hpp"
#include "velkarond/store/held_ids.hpp"

namespace {

namespace core = velkarond::core;
using velkaron_sync::riblt::Encoder;
using velkaron_sync::riblt::Symbol;

std::vector<Symbol> encoded(const core::Id& label, const core::IdSet& set) {
    Encoder e(label, set);
    return e.produce_n(core::HeldIds::KEPT_SYMBOLS);
}

// Gives an empty list when nothing is kept, which never equals the encoder's KEPT_SYMBOLS symbols,
// so a comparison cannot pass by both sides being missing.
std::vector<Symbol> kept_of(const core::HeldIds& ids, const core::Id& label) {
    const auto kept = ids.kept(label);
    if (!kept) return {};
    return {kept->symbols().begin(), kept->symbols().end()};
}

TEST(HeldIds, KeptSymbolsAreAnEncodersOverTheWholeSetAsIdsComeAndGo) {
    // A fixed seed gives the same ids in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    const auto any_id = [&] {
        core::Id id{};
        for (auto& b : id) b = static_cast<std::uint8_t>(random());
        return id;
    };
    const core::Id label = any_id();
    core::HeldIds ids;
    std::vector<core::Id> added;
    // Stops one id short of KEPT_FROM; the next insert after the loop reaches the bound exactly.
    for (std::uint64_t i = 0; i + 1 < core::HeldIds::KEPT_FROM; ++i) {
        added.push_back(any_id());
        ASSERT_TRUE(ids.insert(added.back()));
    }
    // Below the bound nothing is kept; at it, the symbols are made.
    EXPECT_FALSE(ids.kept(label));
    added.push_back(any_id());
    ids.insert(added.back());
    // This call has the symbols made for the label. The rounds below then change the ids under
    // symbols already kept, which is the updating the test is about.
    ASSERT_TRUE(ids.kept(label));
    EXPECT_EQ(kept_of(ids, label), encoded(label, ids.set()));
    EXPECT_EQ(kept_of(ids, label).size(), core::HeldIds::KEPT_SYMBOLS);
    // Ids added, added again, removed and removed again.
    for (int round = 0; round < 300; ++round) {
        const core::Id id = any_id();
        EXPECT_TRUE(ids.insert(id));
        EXPECT_FALSE(ids.insert(id));
        if (round % 3 == 0) {
            // Taken from the ids added before the loop, at a place no other round uses, so the
            // first removal must succeed. The rounds reach index 297, so KEPT_FROM may not fall
            // below 298. Each removal follows an insert, so the count never drops under the bound.
            const core::Id gone = added[static_cast<std::size_t>(round)];
            EXPECT_TRUE(ids.remove(gone));
            EXPECT_FALSE(ids.remove(gone));
        }
        // An encoder over the whole set is costly, so it runs each fiftieth round, with one more
        // comparison after the loop.
        if (round % 50 == 0) EXPECT_EQ(kept_of(ids, label), encoded(label, ids.set())) << round;
    }
    EXPECT_EQ(kept_of(ids, label), encoded(label, ids.set()));
    // Another label gets symbols of its own; a set given whole, fresh ones.
    const core::Id other = any_id();
    EXPECT_EQ(kept_of(ids, other), encoded(other, ids.set()));
    core::IdSet given;
    // The 700 ids must reach KEPT_FROM; with fewer, nothing would be kept and the comparisons
    // below would fail.
    for (int i = 0; i < 700; ++i) given.insert(any_id());
    // Symbols of the former set must go with it, even though the label asked for next is the same
    // as before.
    ids = given;
    EXPECT_EQ(kept_of(ids, other), encoded(other, given));
    ids.insert(any_id());
    EXPECT_EQ(kept_of(ids, other), encoded(other, ids.set()));
    ids = core::IdSet{};
    EXPECT_FALSE(ids.kept(other));
}

// The table of places and the set of ids the list stands in for, changed
// the way the holder changed them: the answers of the list are theirs.
struct TwoTables {
    // Neither table contains the other: taking an id out of the offer leaves its place here, and
    // offering an id without a record adds none.
    core::LocIndex locs;
    core::IdSet ids;

    void put(const core::Id& id, velkarond::applog::Loc loc) {
        locs[id] = loc;
        ids.insert(id);
    }
    // Answers whether the id had a place. An id that is only offered is left in the offer and
    // gives false; one with a place loses both.
    bool drop(const core::Id& id) {
        if (locs.erase(id) == 0) return false;
        ids.remove(id);
        return true;
    }
};

// The pool holds ids the list may never have met, so wrong hits are caught as well as misses.
void expect_same(const core::HeldIds& list, const TwoTables& tables, const std::vector<core::Id>& pool) {
    ASSERT_EQ(list.size(), tables.ids.size());
    ASSERT_EQ(list.placed(), tables.locs.size());
    EXPECT_EQ(list.set(), tables.ids);
    // The set kept since the first call, changed with every id, and the records agree.
    EXPECT_EQ(list.set().ids(0, list.size()), list.ids(0, list.size()));
    // Gathered in a map because the order of the list's places is not part of the check; emplace
    // gives false if an id is listed twice.
    std::map<core::Id, velkarond::applog::Loc> listed;
    for (const auto& [id, loc] : list.places()) EXPECT_TRUE(listed.emplace(id, loc).second);
    EXPECT_EQ(listed, (std::map<core::Id, velkarond::applog::Loc>(tables.locs.begin(), tables.locs.end())));
    for (const core::Id& id : pool) {
        ASSERT_EQ(list.contains(id), tables.ids.contains(id));
        const auto it = tables.locs.find(id);
        ASSERT_EQ(list.place(id), it == tables.locs.end() ? std::nullopt : std::optional(it->second));
    }
}

TEST(HeldIds, AnswersAsATableOfPlacesBesideASetOfIdsAfterAnyRunOfChanges) {
    struct Case {
        const char* name;
        std::size_t pool;
        std::size_t steps;
        // Weights of: put, offer without a place, take out of the offer,
        // drop, merge ahead.
        std::array<unsigned, 5> weights;
    };
    // Weights count only against each other: 1 to 3 takes ids out three times as often as it
    // offers them. A zero keeps that change out of the run.
    const Case cases[] = {
        {"records put one by one, past several merges", 6000, 5000, {1, 0, 0, 0, 0}},
        {"records put again at other places", 300, 3000, {1, 0, 0, 0, 0}},
        {"ids offered and taken out without places", 2000, 4000, {0, 2, 1, 0, 0}},
        {"most of a long list taken out of the offer, some offered again", 5000, 20000, {0, 1, 3, 0, 0}},
        {"places dropped and put again", 1500, 6000, {3, 0, 0, 2, 0}},
        {"offers taken from stored records, then put back", 1500, 6000, {2, 1, 2, 1, 0}},
        {"everything, with merges asked ahead", 3000, 8000, {4, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed comes from the case's own sizes, so each case repeats alone and does not shift
        // when others are added.
        std::mt19937_64 random(c.pool * 31 + c.steps);
        std::vector<core::Id> pool(c.pool);
        for (auto& id : pool)
            for (auto& b : id) b = static_cast<std::uint8_t>(random());
        // Some ids alike but for the last byte, next to each other in order.
        for (std::size_t i = 1; i < pool.size(); i += 7) {
            // The copy differs from its neighbour in one bit of byte 31, so a lookup that compares
            // less than the whole id would confuse the two.
            pool[i] = pool[i - 1];
            pool[i][31] ^= 1;
        }
        core::HeldIds list;
        TwoTables tables;
        std::discrete_distribution<int> pick(c.weights.begin(), c.weights.end());
        std::uint64_t end = 0;
        for (std::size_t step = 0; step < c.steps; ++step) {
            const core::Id& id = pool[random() % pool.size()];
            switch (pick(random)) {
                case 0: {
                    // Places only move forward, with a gap of 4 before each: after a first record
                    // at 4 with length 100, the next starts at 108. An id put again therefore gets
                    // a new place, and an old one left behind would show.
                    const velkarond::applog::Loc loc{end + 4, static_cast<std::uint32_t>(100 + random() % 900)};
                    end = loc.offset + loc.len;
                    list.put(id, loc);
                    tables.put(id, loc);
                    break;
                }
                case 1:
                    // The answers are compared as well as the contents: both must say alike
                    // whether the id was new to the offer.
                    ASSERT_EQ(list.insert(id), tables.ids.insert(id));
                    break;
                case 2:
                    // Takes the id out of the offer only; a place it has stays and is still
                    // compared.
                    ASSERT_EQ(list.remove(id), tables.ids.remove(id));
                    break;
                case 3:
                    ASSERT_EQ(list.drop(id), tables.drop(id));
                    break;
                // Only the list is asked to grow. The tables stay as they are, so its answers must
                // be the same before and after.
                case 4:
                    (void)list.grow_for(random() % 2048);
                    break;
            }
            // A full comparison walks the whole pool, so it is made at step 0 and then every 997
            // steps, with a last one after the run.
            if (step % 997 == 0) expect_same(list, tables, pool);
        }
        expect_same(list, tables, pool);
        // Built at once from the same records, the list answers the same.
        std::vector<std::pair<core::Id, velkarond::applog::Loc>> placed(tables.locs.begin(), tables.locs.end());
        std::vector<core::Id> offered_only;
        for (const core::Id& id : tables.ids.ids(0, tables.ids.size()))
            if (!tables.locs.contains(id)) offered_only.push_back(id);
        // Only offered ids are built; stored records out of the offer are not.
        std::erase_if(placed, [&](const auto& p) { return !tables.ids.contains(p.first); });
        // The table loses the same records as the input did, so that both sides describe offered
        // ids alone. The set of ids needs no change.
        std::erase_if(tables.locs, [&](const auto& p) { return !tables.ids.contains(p.first); });
        expect_same(core::HeldIds::from_records(placed, offered_only), tables, pool);
    }
}

TEST(HeldIds, BuiltFromALogKeepsTheLastPlaceOfAnIdAndOffersEachOnce) {
    const auto id = [](std::uint8_t n) {
        core::Id out{};
        out[0] = n;
        return out;
    };
    using Loc = velkarond::applog::Loc;
    // The field offered counts distinct ids from the log and from offered_only together, while
    // places holds only those the log has.
    struct Case {
        const char* name;
        std::vector<std::pair<core::Id, Loc>> log;
        std::vector<core::Id> offered_only;
        std::map<core::Id, Loc> places;
        std::size_t offered;
    };
    // With id 2 at 4 and again at 27, the later place is kept and the id is counted once. An id
    // both logged and kept without its record keeps its logged place. The last offset is 5 times 2
    // to the 32nd plus 12, which cut to 32 bits would read as 12.
    const Case cases[] = {
        {"nothing", {}, {}, {}, 0},
        {"one record", {{id(1), {4, 10}}}, {}, {{id(1), {4, 10}}}, 1},
        {"a record twice in the log", {{id(2), {4, 10}}, {id(1), {18, 5}}, {id(2), {27, 7}}}, {},
         {{id(1), {18, 5}}, {id(2), {27, 7}}}, 2},
        {"ids kept without their records", {{id(3), {4, 10}}}, {id(1), id(2)}, {{id(3), {4, 10}}}, 3},
        {"an id both in the log and kept without it", {{id(2), {4, 10}}}, {id(2), id(1)}, {{id(2), {4, 10}}}, 2},
        {"a place past 4 GiB", {{id(9), {(std::uint64_t{5} << 32) + 12, 300}}}, {},
         {{id(9), {(std::uint64_t{5} << 32) + 12, 300}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = core::HeldIds::from_records(c.log, c.offered_only);
        EXPECT_EQ(list.size(), c.offered);
        EXPECT_EQ(list.placed(), c.places.size());
        std::map<core::Id, Loc> listed;
        for (const auto& [record, loc] : list.places()) listed.emplace(record, loc);
        EXPECT_EQ(listed, c.places);
        for (const auto& [record, loc] : c.log) EXPECT_TRUE(list.contains(record));
        for (const core::Id& record : c.offered_only) {
            EXPECT_TRUE(list.contains(record));
            // An id given without its record has a place only if the log has one for it too.
            EXPECT_EQ(list.place(record).has_value(), c.places.contains(record));
        }
        // An id in neither input must be missing from both answers, even when the list is empty.
        EXPECT_FALSE(list.contains(id(200)));
        EXPECT_FALSE(list.place(id(200)));
    }
}

}  // namespace
