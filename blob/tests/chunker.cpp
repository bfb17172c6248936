/*
 * Checks the content-defined chunker against slow, plain restatements of its rules. cut is
 * compared with naive_cut, which hashes from the first byte, and then serves as the reference for
 * chunk_boundaries and, through ends_one_by_one, for the threaded cut_all. A wrong cut can
 * therefore show up in several tests, and the comparison with naive_cut is the one to look at
 * first. Inputs are noise, noise mapped to four letters, and zeros, because content decides which
 * phase of the rule makes the cut.
 */
#include "blob/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/derive.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

using chunker::chunk_boundaries;
using chunker::cut;
using chunker::gear;

// The cut rule fed from the very first byte, the plain way: only the last 64
// bytes fed count, so this must agree with the windowed warm-up.
std::size_t naive_cut(std::span<const std::uint8_t> data) {
    const std::size_t n = std::min<std::size_t>(data.size(), chunker::MAX_CHUNK);
    // Data no longer than the minimum is one chunk and is not hashed at all.
    if (n <= chunker::MIN_CHUNK) return n;
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each step shifts older bytes up one bit, so after 64 steps a byte has left the 64-bit
        // hash. The unsigned overflow is part of the rule.
        h = (h << 1) + gear()[data[i]];
        const std::size_t len = i + 1;
        // Bytes before the minimum are still hashed, so the first length tested already has a full
        // window behind it.
        if (len < chunker::MIN_CHUNK) continue;
        // Below the normal size a cut needs h under 2^46, about 1 chance in 2^18 per byte for
        // random data. From there on 2^50 is enough, about 1 in 2^14, so long chunks end sooner.
        if (len < chunker::NORMAL_CHUNK ? h < (std::uint64_t{1} << 46) : h < (std::uint64_t{1} << 50)) {
            return len;
        }
    }
    return n;
}

TEST(BlobChunker, GearEntriesAreTheHashesOfTheirIndex) {
    for (const std::size_t i : {0u, 1u, 127u, 255u}) {
        std::string input = "velkaron 1 gear";
        input.push_back(static_cast<char>(i));
        const auto digest = velkaron_crypto::derive::hash(
            std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
        std::uint64_t expected = 0;
        // The entry is the first 8 digest bytes read with the lowest byte first.
        for (std::size_t b = 0; b < 8; ++b) expected |= std::uint64_t{digest[b]} << (8 * b);
        EXPECT_EQ(gear()[i], expected) << i;
    }
}

TEST(BlobChunker, ShortDataIsOneChunkWhateverItHolds) {
    for (const std::size_t n : {0u, 1u, 100u, 16383u, 16384u}) {
        const auto zeros = std::vector<std::uint8_t>(n, 0);
        const auto random = noise(n, n);
        EXPECT_EQ(cut(zeros), n);
        EXPECT_EQ(cut(random), n);
        const auto bounds = chunk_boundaries(random);
        // cut answers 0 for empty data, but no chunk of length 0 is listed.
        if (n == 0) {
            EXPECT_TRUE(bounds.empty());
        } else {
            EXPECT_EQ(bounds, std::vector<std::size_t>{n});
        }
    }
}

TEST(BlobChunker, CutAgreesWithTheRuleFedFromTheStart) {
    // Lengths on both sides of every phase change, random and low-entropy
    // content (text-like bytes cut often in the strict phase).
    const std::size_t lengths[] = {16385, 40000, 65534, 65535, 65536, 65537, 200000, 262144, 262145, 300000};
    std::uint64_t seed = 1;
    for (const std::size_t n : lengths) {
        for (int variant = 0; variant < 6; ++variant) {
            auto data = noise(n, seed++);
            if (variant % 2 == 1) {
                for (auto& b : data) b = static_cast<std::uint8_t>('a' + b % 4);
            }
            ASSERT_EQ(cut(data), naive_cut(data)) << "length " << n << " variant " << variant;
        }
    }
}

TEST(BlobChunker, NoCutBeforeTheMinimumAndNoneAfterTheMaximum) {
    const auto data = noise(3'000'000, 99);
    const auto bounds = chunk_boundaries(data);
    ASSERT_FALSE(bounds.empty());
    EXPECT_EQ(bounds.back(), data.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const std::size_t len = bounds[i] - start;
        EXPECT_LE(len, chunker::MAX_CHUNK);
        // The last chunk ends where the data ends, so it alone may be shorter than the minimum.
        if (i + 1 < bounds.size()) {
            EXPECT_GE(len, chunker::MIN_CHUNK);
        }
        // Cutting afresh from a chunk's start must give the same length: no hash state carries
        // over from the chunk before.
        EXPECT_EQ(len, cut(std::span(data).subspan(start, std::min(data.size() - start, chunker::MAX_CHUNK))));
        start = bounds[i];
    }
}

TEST(BlobChunker, ZerosGiveEqualChunksSetByTheFirstGearEntry) {
    // Over 64 equal bytes the hash is GEAR[0] * (2^64 - 1) = 2^64 - GEAR[0].
    const std::uint64_t window = std::uint64_t{0} - gear()[0];
    std::size_t expected = chunker::MAX_CHUNK;
    // Once the window is full of zeros the hash no longer changes, so a phase cuts at its first
    // tested length or not at all. That leaves the minimum, the normal size or the maximum.
    if (window < (std::uint64_t{1} << 46)) {
        expected = chunker::MIN_CHUNK;
    } else if (window < (std::uint64_t{1} << 50)) {
        expected = chunker::NORMAL_CHUNK;
    }
    const std::vector<std::uint8_t> zeros(1'000'000, 0);
    const auto bounds = chunk_boundaries(zeros);
    // The chunk count is the length divided by the chunk size, rounded up for the shorter last
    // chunk.
    ASSERT_EQ(bounds.size(), (zeros.size() + expected - 1) / expected);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) EXPECT_EQ(bounds[i], (i + 1) * expected);
    EXPECT_EQ(bounds.back(), zeros.size());
    if (expected == chunker::MAX_CHUNK) {
        // Three chunks of 262144 bytes take 786432 of the 1000000, which leaves 213568.
        EXPECT_EQ(zeros.size() - bounds[bounds.size() - 2], 213568u);
    }
}

TEST(BlobChunker, AnInsertedByteChangesOnlyTheFirstChunks) {
    const auto before = noise(4'000'000, 5);
    auto after = before;
    after.insert(after.begin() + 1000, 0x5a);
    const auto a = chunk_boundaries(before);
    const auto b = chunk_boundaries(after);
    // From the first cut at the same content position on, all cuts agree.
    std::size_t i = 0;
    std::size_t j = 0;
    // A content position past the insertion lies one byte later in the new data, hence a[i] + 1.
    // Whichever list is behind moves forward until both have a cut at the same content.
    while (i < a.size() && j < b.size() && a[i] + 1 != b[j]) {
        if (a[i] + 1 < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    // i is the number of old cuts passed before the lists met, so at most two may be lost.
    ASSERT_LT(i, 3u) << "resynchronised late";
    // This also fails if b ran out before a common cut was found.
    ASSERT_EQ(a.size() - i, b.size() - j);
    for (; i < a.size(); ++i, ++j) EXPECT_EQ(a[i] + 1, b[j]);
}

// The chunk ends of cutting one chunk after another from offset 0, with the
// writer's rule that a chunk not final is cut only with MAX_CHUNK ahead.
std::vector<std::size_t> ends_one_by_one(std::span<const std::uint8_t> data, bool final) {
    std::vector<std::size_t> out;
    std::size_t offset = 0;
    // With less than the maximum ahead and more data to come, later bytes could still move the
    // cut, so the rest is left uncut. 65536 bytes that are not final give no ends at all.
    while (offset < data.size() && (final || data.size() - offset >= chunker::MAX_CHUNK)) {
        offset += cut(data.subspan(offset, std::min(data.size() - offset, chunker::MAX_CHUNK)));
        out.push_back(offset);
    }
    return out;
}

TEST(BlobChunker, CuttingOnManyThreadsGivesTheChunksOfOne) {
    struct Input {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Input> inputs;
    for (const std::size_t n : {0u, 1u, 16384u, 16385u, 65535u, 65536u, 262144u, 262145u, 700000u}) {
        inputs.push_back({"short random", noise(n, n + 3)});
    }
    // Lengths that move where the threads' stretches meet.
    for (const std::size_t extra : {0u, 1u, 64u, 12345u}) {
        inputs.push_back({"random", noise((std::size_t{3} << 20) + extra, extra + 11)});
    }
    auto text = noise(std::size_t{3} << 20, 12);
    for (auto& b : text) b = static_cast<std::uint8_t>('a' + b % 4);
    inputs.push_back({"text-like", std::move(text)});
    inputs.push_back({"zeros", std::vector<std::uint8_t>(std::size_t{2} << 20, 0)});
    // Random with long runs of zeros: cuts of every phase side by side.
    auto runs = noise(std::size_t{4} << 20, 13);
    // Five runs, starting at 0, 900000 and so on up to 3600000, with 600000 random bytes between
    // them. Each run is longer than the largest chunk.
    for (std::size_t at = 0; at + 300000 < runs.size(); at += 900000) {
        std::fill_n(runs.begin() + static_cast<std::ptrdiff_t>(at), 300000, 0);
    }
    inputs.push_back({"random with zero runs", std::move(runs)});

    for (const Input& input : inputs) {
        for (const bool final : {true, false}) {
            const auto expected = ends_one_by_one(input.bytes, final);
            // chunk_boundaries cuts through to the end of the data, so it can be compared in the
            // final case only.
            if (final) EXPECT_EQ(expected, chunk_boundaries(input.bytes));
            for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
                SCOPED_TRACE(::testing::Message() << input.name << " of " << input.bytes.size() << " bytes, "
                                                  << (final ? "final" : "not final") << ", " << threads << " threads");
                // The thread count must not show in the result, even when there are more threads
                // than chunks or no bytes to cut.
                EXPECT_EQ(chunker::cut_all(input.bytes, final, threads), expected);
            }
        }
    }
}

}  // namespace
}  // namespace velkaron_blob::testing
