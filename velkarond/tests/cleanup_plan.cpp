// The plan of a clean-up pass over a store of real blobs: what is live, kept
// and dropped; the emptying candidates over a budget; and the named objects
// of the unnamed pass with missing and unreadable indexes.

#include <gtest/gtest.h>

#include "blob/convergent.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/tests/test_blobs.hpp"
#include "velkarond/store/clock.hpp"

namespace {

namespace cleanup_plan_tests {

namespace cleanup = velkarond::cleanup;
using cleanup::BlobRef;
using cleanup::IdSet;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using test_blobs::noise;

// Putting a shared run of bytes first in two blobs is how these tests get chunks in common, since
// equal leading bytes can be cut and stored alike.
Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Each test starts with an empty in-memory store of its own, puts real blobs into it and works out
// the expected id sets by walking those blobs. The expected values come from set arithmetic on
// what the store holds, so they don't depend on where the chunk cuts fall.
class CleanupPlan : public ::testing::Test {
  protected:
    BlobRef blob(const Bytes& bytes) { return test_blobs::put_blob(store, bytes); }
    // A failed walk is reported but doesn't stop the test, so the set returned then may be short.
    // Look at that failure first when later comparisons fail too.
    IdSet objects(const BlobRef& ref) {
        IdSet out;
        EXPECT_TRUE(cleanup::held_objects(store, ref, out));
        return out;
    }
    // Adds up sizes as stored, not the length of the plain bytes, so the totals can be compared
    // with what the plan reports. Call it while the objects are still in the store, because
    // `value()` needs a successful get.
    std::uint64_t size_of(const IdSet& ids) {
        std::uint64_t total = 0;
        for (const auto& id : ids) total += store.get(id).value()->size();
        return total;
    }
    // Drops the sizes and the order, so a plan can be compared with an expected set whatever order
    // it lists its objects in.
    static IdSet ids_of(const std::vector<cleanup::Sized>& items) {
        IdSet out;
        for (const auto& i : items) out.insert(i.id);
        return out;
    }
    // The first set is taken by value, so the caller's set stays whole and can be used again in
    // later sums.
    static IdSet minus(IdSet a, const IdSet& b) {
        std::erase_if(a, [&](const auto& id) { return b.contains(id); });
        return a;
    }
    velkaron_blob::store::MemStore store;
    // One second ahead of the clock at construction, so that blobs put during the test already
    // count as old with a minimum age of 0 ms, and still as young with one of 3600 s.
    const std::uint64_t now = velkarond::core::now_ms() + 1000;
};

// S1 keeps what a live blob shares with an old one, S2 what a kept old
// version shares with a dropped one; only what the dropped ones alone use goes.
TEST_F(CleanupPlan, LiveKeptDropped) {
    // The last argument of `noise` differs for each piece, so that pieces have bytes in common
    // only where a test joins the same one twice.
    const Bytes shared_live = noise(400'000, 1);
    const Bytes shared_kept = noise(400'000, 2);
    const auto live = blob(joined(shared_live, noise(300'000, 3)));
    const auto kept = blob(joined(shared_kept, noise(300'000, 4)));
    const auto dropped = blob(joined(shared_live, joined(shared_kept, noise(300'000, 5))));
    const auto s1 = objects(live);
    IdSet s2 = s1;
    for (const auto& id : objects(kept)) s2.insert(id);
    const auto s3 = objects(dropped);
    // With the sizes here, the dropped blob has 1,100,000 bytes: 400,000 shared with the live one,
    // 400,000 shared with the kept one and 300,000 of its own. What is left after taking away both
    // others' objects is its own part, plus index objects and any chunk that crosses a join.
    const auto only_dropped = minus(s3, s2);
    ASSERT_FALSE(only_dropped.empty());
    // Without a shared chunk the whole dropped blob would go, and the test would pass without
    // showing that sharing protects anything.
    ASSERT_LT(only_dropped.size(), s3.size()) << "the test needs shared chunks";

    auto made = cleanup::plan(store, {&live, 1}, {&kept, 1}, {&dropped, 1}, std::nullopt, now, 0ms);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(ids_of(made->free), only_dropped);
    EXPECT_EQ(made->free_bytes, size_of(only_dropped));
    // Old bytes are what old versions cost beyond the live blobs: the objects of the kept version
    // that are not live, plus those of the dropped one alone. An object shared by kept and dropped
    // counts once, since `only_dropped` leaves out all of `s2`.
    EXPECT_EQ(made->old_bytes, size_of(minus(s2, s1)) + size_of(only_dropped));
    EXPECT_TRUE(made->empty.empty());
    EXPECT_EQ(made->excess, 0u);

    // Younger than the minimum age: nothing goes, though it still counts.
    auto young = cleanup::plan(store, {&live, 1}, {&kept, 1}, {&dropped, 1}, std::nullopt, now, 3600s);
    ASSERT_TRUE(young);
    EXPECT_TRUE(young->free.empty());
    EXPECT_EQ(young->old_bytes, made->old_bytes);
}

// Objects may be emptied when a listed file uses them and no pinned file does. `free_file` and
// `pinned_too` start with the same 200,000 bytes, so part of an unpinned file has to stay because
// a pinned one needs it.
TEST_F(CleanupPlan, OnDemandCandidates) {
    const auto pinned = blob(noise(300'000, 10));
    const auto both = noise(200'000, 11);
    const auto free_file = blob(joined(both, noise(300'000, 12)));
    const auto pinned_too = blob(joined(both, noise(100'000, 13)));
    // Live but not among the files given to `OnDemand`, so its objects must not turn up as
    // candidates although nothing pins them.
    const auto other_space = blob(noise(300'000, 14));
    std::vector<BlobRef> live{pinned, free_file, pinned_too, other_space};
    const auto files_objects = [&] {
        IdSet out = objects(pinned);
        for (const auto& r : {free_file, pinned_too}) {
            for (const auto& id : objects(r)) out.insert(id);
        }
        return out;
    }();
    IdSet pinned_objects = objects(pinned);
    for (const auto& id : objects(pinned_too)) pinned_objects.insert(id);
    const auto expected = minus(files_objects, pinned_objects);

    // In order: the pinned blobs, the budget in bytes, and the files whose objects are looked at.
    // A budget of 0 makes every candidate byte excess.
    cleanup::OnDemand input{{pinned, pinned_too}, 0, {pinned, free_file, pinned_too}};
    auto over = cleanup::plan(store, live, {}, {}, input, now, 0ms);
    ASSERT_TRUE(over) << over.error().message();
    EXPECT_EQ(ids_of(over->empty), expected);
    EXPECT_EQ(over->excess, size_of(expected));
    // Emptying and dropping are separate lists: no dropped versions were passed in, so `free`
    // stays empty even though the budget is exceeded.
    EXPECT_TRUE(over->free.empty());

    // Exactly at the budget is still within it, so no candidates are given.
    input.budget = size_of(expected);
    auto under = cleanup::plan(store, live, {}, {}, input, now, 0ms);
    ASSERT_TRUE(under);
    EXPECT_TRUE(under->empty.empty());
    EXPECT_EQ(under->excess, 0u);

    // One byte over gives an excess of 1 but still the full candidate set. The plan reports how
    // much must go and what may go, and doesn't pick the objects itself.
    input.budget = size_of(expected) - 1;
    auto just = cleanup::plan(store, live, {}, {}, input, now, 0ms);
    ASSERT_TRUE(just);
    EXPECT_EQ(just->excess, 1u);
    EXPECT_EQ(ids_of(just->empty), expected);
}

// The list keeps the order of first appearance across spaces: a, b, a followed by b gives a, b. A
// repeat within a space and one in another space are both passed over.
TEST_F(CleanupPlan, AllLiveFirstWins) {
    const auto a = blob(noise(2000, 20));
    const auto b = blob(noise(2000, 21));
    std::vector<cleanup::SpaceBlobs> spaces(2);
    spaces[0].current = {a, b, a};
    spaces[1].current = {b};
    const auto live = cleanup::all_live(spaces);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].id, a.id);
    EXPECT_EQ(live[1].id, b.id);
}

TEST_F(CleanupPlan, NamedObjects) {
    const auto big = blob(noise(900'000, 30));
    const auto small = blob(noise(3000, 31));
    // The blob needs an index above its chunks, or the checks below on an unreadable and on a lost
    // root would have nothing beneath the root to lose.
    ASSERT_GT(big.levels, 0u);
    const auto held = objects(big);
    // Repeats are walked once.
    std::vector<BlobRef> refs{big, small, big};
    auto named = cleanup::named_objects(store, refs);
    ASSERT_TRUE(named) << named.error().message();
    for (const auto& id : held) EXPECT_TRUE(named->ids.contains(id));
    EXPECT_TRUE(named->ids.contains(small.id));
    EXPECT_EQ(named->missing, 0u);
    EXPECT_EQ(named->unreadable, 0u);

    // Candidates: what is not named, when old enough.
    const auto stray = blob(noise(5000, 32));
    auto candidates = cleanup::unnamed_objects(store, named->ids, now, 0ms);
    ASSERT_TRUE(candidates);
    EXPECT_EQ(ids_of(*candidates), objects(stray));
    auto young = cleanup::unnamed_objects(store, named->ids, now, 3600s);
    ASSERT_TRUE(young);
    EXPECT_TRUE(young->empty());

    // A wrong key makes the root unreadable; a lost root is missing.
    BlobRef wrong = big;
    std::array<std::uint8_t, 32> other{};
    other.fill(9);
    // The id stays right and the key alone is wrong, so the root is found in the store but can't
    // be opened.
    wrong.key = velkaron_blob::convergent::ChunkKey(std::span<const std::uint8_t, 32>(other));
    auto unreadable = cleanup::named_objects(store, {&wrong, 1});
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->unreadable, 1u);
    // The root counts as named even when it can't be read, so the unnamed pass doesn't take it for
    // a stray object.
    EXPECT_TRUE(unreadable->ids.contains(big.id));
    // Removed last, because the checks above need the root in the store.
    ASSERT_TRUE(store.remove(big.id));
    auto missing = cleanup::named_objects(store, {&big, 1});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->missing, 1u);
    // The one id is that of the lost root. Its chunks are still stored, but without the root
    // nothing leads to them, so callers must look at `missing` and `unreadable` before trusting
    // the set to be complete.
    EXPECT_EQ(missing->ids.size(), 1u);
}

TEST_F(CleanupPlan, Usage) {
    const Bytes shared = noise(400'000, 40);
    const auto current = blob(joined(shared, noise(200'000, 41)));
    const auto old = blob(joined(shared, noise(200'000, 42)));
    const auto elsewhere = blob(noise(200'000, 43));
    std::vector<cleanup::SpaceBlobs> spaces(2);
    spaces[0].space.fill(1);
    spaces[0].current = {current};
    // The history also lists the space's own current blob and one that is current in the other
    // space. Both must add nothing, which leaves `old` less the chunks it shares with `current`.
    spaces[0].history = {{current.id, current}, {old.id, old}, {elsewhere.id, elsewhere}};
    spaces[1].space.fill(2);
    spaces[1].current = {current, elsewhere};
    auto used = cleanup::usage(store, spaces);
    ASSERT_TRUE(used) << used.error().message();
    ASSERT_EQ(used->size(), 2u);
    IdSet live = objects(current);
    for (const auto& id : objects(elsewhere)) live.insert(id);
    // A blob current in two spaces counts in both; an old version another
    // space uses counts in no history.
    EXPECT_EQ((*used)[0].live_bytes, size_of(objects(current)));
    EXPECT_EQ((*used)[0].history_bytes, size_of(minus(objects(old), live)));
    EXPECT_EQ((*used)[1].live_bytes, size_of(live));
    EXPECT_EQ((*used)[1].history_bytes, 0u);
}

}  // namespace cleanup_plan_tests

}  // namespace
