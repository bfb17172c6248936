#include "sync/set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "crypto/derive.hpp"
#include "sync/tests/support.hpp"

namespace velkaron_sync::set {
namespace {

using testing::filled;
using testing::ids_from;
using testing::sorted;

// Ids 0, 2, 4, ... written big-endian in the last bytes, so that odd ones fall between.
Id even(std::uint32_t n) {
    Id id{};
    const std::uint32_t v = 2 * n;
    for (int i = 0; i < 4; ++i) id[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return id;
}
Id between(std::uint32_t n) {
    Id id = even(n);
    id[31] |= 1;
    return id;
}

std::vector<Id> evens(std::uint32_t n) {
    std::vector<Id> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(even(i));
    return out;
}

void expect_reads_back(const MemSet& s, const std::vector<Id>& want) {
    ASSERT_EQ(s.size(), want.size());
    EXPECT_EQ(s.ids(0, s.size()), want);
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(s.at(i), want[i]) << i;
        ASSERT_EQ(s.rank(want[i]), i);
        ASSERT_TRUE(s.contains(want[i]));
    }
}

TEST(SyncMemSet, EmptySetAnswersNothing) {
    const MemSet s = MemSet::from_sorted({});
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.rank(filled(9)), 0u);
    EXPECT_FALSE(s.contains(filled(9)));
    EXPECT_TRUE(s.ids(0, 0).empty());
    EXPECT_EQ(s.debug(), "MemSet(0 ids)");
    const EmptySet e;
    EXPECT_EQ(e.size(), 0u);
    EXPECT_FALSE(e.contains(filled(1)));
    EXPECT_DEATH((void)e.at(0), "EmptySet has no ids");
}

TEST(SyncMemSet, RunsFromListsAndSplits) {
    EXPECT_EQ(MemSet::from_sorted(evens(600)).run_lengths(), (std::vector<std::size_t>{256, 256, 88}));

    MemSet one;
    EXPECT_TRUE(one.insert(even(5)));
    EXPECT_EQ(one.run_lengths(), std::vector<std::size_t>{1});
    EXPECT_FALSE(one.insert(even(5)));
    EXPECT_EQ(one.size(), 1u);

    // One run of 512 (built by inserts of 256 then 256 more), then the 513th.
    MemSet s = MemSet::from_sorted(evens(256));
    std::vector<Id> want = evens(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        ASSERT_TRUE(s.insert(between(i)));
        want.push_back(between(i));
    }
    EXPECT_EQ(s.run_lengths(), std::vector<std::size_t>{512});
    (void)s.at(0);  // builds the cache, which the insert must throw away
    ASSERT_TRUE(s.insert(between(300)));
    want.push_back(between(300));
    EXPECT_EQ(s.run_lengths(), (std::vector<std::size_t>{256, 257}));
    expect_reads_back(s, sorted(want));
    EXPECT_EQ(s.debug(), "MemSet(513 ids)");
}

TEST(SyncMemSet, RemoveAndRankStayConsistent) {
    MemSet s = MemSet::from_sorted(evens(257));  // runs 256 and 1
    EXPECT_EQ(s.rank(even(0)), 0u);
    EXPECT_EQ(s.rank(filled(0xff)), 257u);
    EXPECT_FALSE(s.remove(between(3)));
    ASSERT_TRUE(s.remove(even(256)));
    EXPECT_EQ(s.run_lengths(), std::vector<std::size_t>{256});
    EXPECT_EQ(s.rank(even(256)), 256u);
    ASSERT_TRUE(s.remove(even(0)));
    EXPECT_EQ(s.rank(even(1)), 0u);
    EXPECT_EQ(s.at(0), even(1));
    EXPECT_EQ(s.rank(between(10)), 10u);
    auto want = evens(256);
    want.erase(want.begin());
    expect_reads_back(s, want);
}

TEST(SyncMemSet, UnsortedDropsRepeatsAndClonesAreIndependent) {
    auto ids = ids_from(0, 1000);
    auto with_repeats = ids;
    with_repeats.insert(with_repeats.end(), ids.begin(), ids.begin() + 100);
    const MemSet s = MemSet::from_unsorted(with_repeats);
    expect_reads_back(s, sorted(ids));

    MemSet copy = s;
    ASSERT_TRUE(copy.insert(filled(0)));
    EXPECT_EQ(s.size(), 1000u);
    EXPECT_FALSE(s.contains(filled(0)));
    EXPECT_EQ(copy.at(0), filled(0));

    // Random inserts and removes against a sorted vector, with reads in between.
    MemSet grown;
    std::vector<Id> model;
    for (std::size_t i = 0; i < 3000; ++i) {
        const Id id = testing::id_of(i % 1700, 3);
        if (i % 3 == 2) {
            const bool had = std::binary_search(model.begin(), model.end(), id);
            ASSERT_EQ(grown.remove(id), had);
            if (had) model.erase(std::lower_bound(model.begin(), model.end(), id));
        } else {
            const bool had = std::binary_search(model.begin(), model.end(), id);
            ASSERT_EQ(grown.insert(id), !had);
            if (!had) model.insert(std::lower_bound(model.begin(), model.end(), id), id);
        }
        if (i % 500 == 0 && !model.empty()) {
            ASSERT_EQ(grown.at(model.size() / 2), model[model.size() / 2]);
        }
    }
    expect_reads_back(grown, model);
    for (std::size_t len : grown.run_lengths()) EXPECT_TRUE(len >= 1 && len <= 512);
}

TEST(SyncMemSet, ConcurrentReadersShareOneCache) {
    const auto ids = sorted(ids_from(0, 5000));
    const MemSet s = MemSet::from_sorted(ids);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            for (std::size_t i = t; i < ids.size(); i += 7)
                if (s.at(i) != ids[i] || s.rank(ids[i]) != i) ++wrong;
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Copies share runs with the set they were taken of: each copy taken
// while the set keeps changing (as an exchange takes one at every message)
// reads what the set held when it was taken, on its own thread too, and a
// change of the set or of a copy is never seen by the other.
TEST(SyncMemSet, CopiesTakenAsTheSetChangesKeepWhatItHeldThen) {
    MemSet s = MemSet::from_sorted(evens(2000));
    std::vector<Id> model = evens(2000);
    std::vector<std::pair<MemSet, std::vector<Id>>> taken;
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (std::uint32_t i = 0; i < 1200; ++i) {
        // Inserts that split runs and removes that empty them, at the edges too.
        const Id id = i % 4 == 3 ? even(i * 5 % 2000) : between(i * 7 % 2100);
        if (i % 4 == 3) {
            if (s.remove(id)) model.erase(std::lower_bound(model.begin(), model.end(), id));
        } else if (s.insert(id)) {
            model.insert(std::lower_bound(model.begin(), model.end(), id), id);
        }
        if (i % 100 == 0) {
            taken.emplace_back(s, model);
            // Read on another thread while the set goes on changing.
            readers.emplace_back([copy = s, want = model, &wrong] {
                if (copy.ids(0, copy.size()) != want) ++wrong;
                for (std::size_t k = 0; k < want.size(); k += 97)
                    if (copy.at(k) != want[k] || copy.rank(want[k]) != k) ++wrong;
            });
        }
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    expect_reads_back(s, model);
    for (auto& [copy, want] : taken) expect_reads_back(copy, want);
    // A change of a copy leaves the set as it was.
    auto& [first, first_want] = taken.front();
    ASSERT_TRUE(first.insert(filled(0xfe)));
    ASSERT_TRUE(first.remove(first_want.back()));
    EXPECT_FALSE(s.contains(filled(0xfe)));
    expect_reads_back(s, model);
}

TEST(SyncMemSet, ShrinkingGivesBackRoomAndLeavesSharedRunsToTheirCopies) {
    MemSet s = MemSet::from_sorted(evens(3000));
    std::vector<Id> model = evens(3000);
    for (std::uint32_t i = 0; i < 3000; i += 2) {
        ASSERT_TRUE(s.insert(between(i)));
        model.insert(std::lower_bound(model.begin(), model.end(), between(i)), between(i));
    }
    // Ids taken one at a time leave runs with room past their ids.
    const std::size_t grown = s.room();
    EXPECT_GT(grown, s.size() + s.size() / 4);
    {
        // A reader of a copy beside the shrink: every run is the copy's too, and stays.
        const MemSet copy = s;
        std::atomic<bool> wrong{false};
        std::thread reader([&] {
            for (int k = 0; k < 20; ++k)
                if (copy.ids(0, copy.size()) != model) wrong = true;
        });
        s.shrink_to_fit();
        reader.join();
        EXPECT_FALSE(wrong.load());
        EXPECT_EQ(s.room(), grown);
        expect_reads_back(copy, model);
        expect_reads_back(s, model);
    }
    // With the copy gone every run fits its ids, as a set built from them does.
    s.shrink_to_fit();
    EXPECT_EQ(s.room(), s.size());
    expect_reads_back(s, model);
    ASSERT_TRUE(s.insert(between(1)));
    model.insert(std::lower_bound(model.begin(), model.end(), between(1)), between(1));
    expect_reads_back(s, model);
}

// A reader on another thread reads its copy and drops it; the set, told of
// that only by a relaxed flag (which orders nothing), then changes the run
// they shared in place. The change must still come after the reader's reads:
// ThreadSanitizer reports a race where the set saw itself alone without an
// acquire.
TEST(SyncMemSet, AChangeInPlaceComesAfterTheReadsOfACopyDroppedOnAnotherThread) {
    struct Row {
        const char* change;
        std::function<void(MemSet&, std::vector<Id>&)> make;
    };
    const std::vector<Row> rows = {
        {"insert", [](MemSet& s, std::vector<Id>& model) {
             ASSERT_TRUE(s.insert(between(3)));
             model.insert(model.begin() + 4, between(3));
         }},
        {"remove", [](MemSet& s, std::vector<Id>& model) {
             ASSERT_TRUE(s.remove(even(3)));
             model.erase(model.begin() + 3);
         }},
        {"shrink", [](MemSet& s, std::vector<Id>&) {
             s.shrink_to_fit();
             EXPECT_EQ(s.room(), s.size());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        // One run with room past its ids, as ids taken one at a time leave it.
        MemSet s = MemSet::from_sorted(evens(100));
        ASSERT_TRUE(s.insert(even(100)));
        std::vector<Id> model = evens(101);
        ASSERT_GT(s.room(), s.size());
        std::optional<MemSet> copy = s;
        std::atomic<bool> dropped{false};
        std::atomic<bool> wrong{false};
        std::thread reader([&, want = model] {
            if (copy->ids(0, copy->size()) != want) wrong = true;
            copy.reset();
            dropped.store(true, std::memory_order_relaxed);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!dropped.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const bool in_time = dropped.load(std::memory_order_relaxed);
        if (in_time) row.make(s, model);
        reader.join();
        ASSERT_TRUE(in_time);
        EXPECT_FALSE(wrong.load());
        expect_reads_back(s, model);
    }
}

TEST(SyncMemSet, SplitRunsAndShrunkSetsHoldNoMoreRoomThanTheirIds) {
    MemSet s;
    std::vector<Id> model;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        const Id id = even(i * 7919 % 4000);
        ASSERT_TRUE(s.insert(id));
        model.insert(std::lower_bound(model.begin(), model.end(), id), id);
    }
    // Each split leaves its head room for its next RUN ids at most, not the doubled room
    // the run reached: within twice the ids while growing.
    EXPECT_LE(s.room(), 2 * s.size() + MemSet::RUN);
    s.shrink_to_fit();
    EXPECT_EQ(s.room(), s.size());
    expect_reads_back(s, model);
}

TEST(SyncMemSet, IdentityLogLabelHashesPrefixAndKey) {
    const Id key = filled(0x42);
    const std::string_view prefix = "identity log";
    std::vector<std::uint8_t> input(prefix.begin(), prefix.end());
    for (std::uint8_t b : key) input.push_back(b);
    ASSERT_EQ(input.size(), 44u);
    EXPECT_EQ(identity_log_label(key), velkaron_crypto::derive::hash(input));
}

}  // namespace
}  // namespace velkaron_sync::set
