// Cutting a set into ranked runs.

#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "velkarond/fetch/ranked_runs.hpp"

namespace {

using velkarond::fetch::Chunk;
using velkarond::fetch::File;
using velkarond::fetch::ranked_runs;
using velkarond::fetch::RUN_BYTES;

constexpr std::uint64_t MIB = 1'048'576;

TEST(FetchRankedRuns, CutTable) {
    struct Case {
        std::vector<std::uint64_t> sizes;
        std::vector<std::size_t> runs;  // items per run
    };
    // Small items gather in a run until their total reaches RUN_BYTES, and the item that gets it
    // there stays in: 3 MiB and 2 MiB share a run, and the last byte starts the next. An item of
    // RUN_BYTES or more has a run to itself, even if that closes a part-filled one before it, as
    // in the third row.
    const std::vector<Case> cases = {
        {{RUN_BYTES}, {1}},
        {{MIB, MIB, MIB, MIB, MIB, MIB, MIB, MIB, MIB}, {4, 4, 1}},
        {{MIB, RUN_BYTES, MIB}, {1, 1, 1}},
        {{3 * MIB, 2 * MIB, 1}, {2, 1}},
        {{RUN_BYTES - 1, 1, 1}, {2, 1}},
        {{RUN_BYTES - 1}, {1}},
        {{}, {}},
        {{0, 0, 10 * MIB}, {2, 1}},
    };
    velkarond::sched::Key32 key{};
    key.fill(9);
    for (const auto& c : cases) {
        std::vector<File> files;
        std::vector<Chunk> chunks;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            File f;
            f.first = "f" + std::to_string(i);
            f.second.id.fill(static_cast<std::uint8_t>(i + 1));
            f.second.size = c.sizes[i];
            files.push_back(f);
            chunks.push_back(Chunk{f.second.id, c.sizes[i]});
        }
        const auto runs = ranked_runs(files, key);
        const auto chunk_runs = ranked_runs(chunks, key);
        // The loop below indexes both results and the expected counts with one r, so a difference
        // in length has to end the test here.
        ASSERT_EQ(runs.size(), c.runs.size());
        ASSERT_EQ(chunk_runs.size(), c.runs.size());
        // Index of the first item of run r. With {4, 4, 1} the runs start at items 0, 4 and 8, and
        // each rank is the keyed hash of that item's id.
        std::size_t at = 0;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            EXPECT_EQ(runs[r].items.size(), c.runs[r]);
            EXPECT_EQ(runs[r].items.front(), files[at]);
            EXPECT_EQ(runs[r].rank, velkaron_crypto::derive::keyed_hash(key, files[at].second.id));
            EXPECT_EQ(chunk_runs[r].rank, runs[r].rank);
            EXPECT_EQ(chunk_runs[r].items.size(), c.runs[r]);
            at += c.runs[r];
        }
    }
}

TEST(FetchRankedRuns, RanksDifferFromDeviceToDevice) {
    std::vector<Chunk> chunks{{{}, MIB}};
    chunks[0].id.fill(3);
    velkarond::sched::Key32 one{}, two{};
    one.fill(1);
    two.fill(2);
    EXPECT_NE(ranked_runs(chunks, one)[0].rank, ranked_runs(chunks, two)[0].rank);
    // The same key gives the same rank again, so the difference above comes from the key alone.
    EXPECT_EQ(ranked_runs(chunks, one)[0].rank, ranked_runs(chunks, one)[0].rank);
}

}  // namespace
