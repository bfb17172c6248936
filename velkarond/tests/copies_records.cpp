// Copy checks, the pure parts: the random source, the pool's draw, the
// judge's sentences, the verdicts, copies.json and the tracker's log lines.

#include <gtest/gtest.h>

#include <algorithm>

#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "encoding/text.hpp"
#include "velkarond/copies/records.hpp"
#include "velkarond/copies/sampling.hpp"
#include "velkarond/copies/tracker.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/tests/copies_log.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace copies_records {

using namespace velkarond::copies;
using velkaron_blob::store::MemStore;
using Bytes = std::vector<std::uint8_t>;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the times given to the holders below.
constexpr std::uint64_t DAY = 86'400'000;

Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

BlobRef ref_of(std::uint8_t b, std::uint64_t size, std::uint64_t levels = 0) {
    BlobRef r;
    r.id = key_of(b);
    r.size = size;
    r.levels = levels;
    return r;
}

TEST(CopiesRng, IsSplitMix64) {
    Rng rng{0};
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ULL);
    Rng u{0};
    // uniform() takes one next() and keeps its upper 53 bits, as many as a double holds exactly.
    // The largest result is therefore 1 - 2^-53, never 1.0; the first draw of seed 0 is about
    // 0.883.
    EXPECT_DOUBLE_EQ(u.uniform(), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) * 0x1.0p-53);
    EXPECT_LT(u.uniform(), 1.0);
}

TEST(CopiesPool, EmptyPoolSamplesNothingAndEmptyAskPasses) {
    Pool pool;
    MemStore store;
    Rng rng{1};
    pool.select(0, 0);
    EXPECT_TRUE(pool.sample(4, rng, store).empty());
    // The state is still the seed, so sampling an empty pool takes no number from the source.
    EXPECT_EQ(rng.state, 1u);
    EXPECT_EQ(judge({}, {}, false), Outcome::passed());
}

TEST(CopiesPool, RefsOnceBornTimesKeptAndEligibilityByAge) {
    Pool pool;
    // Stands in for the lookup of when a blob came to be. set_refs asks it about ids it does not
    // know yet; an id it already holds keeps the time it has.
    const auto born_at = [](const ObjectId& id) -> std::optional<std::uint64_t> {
        if (id == key_of(1)) return 100;
        if (id == key_of(2)) return 5'000;  // after now: capped
        return std::nullopt;                // no birth time: born now
    };
    // With now at 1,000 the ids are born at 100, 1,000 (5,000 capped) and 1,000 (no time given).
    // The second ref to id 1, of size 99, is dropped.
    pool.set_refs({ref_of(1, 10), ref_of(2, 10), ref_of(1, 99), ref_of(3, 10)}, 1'000, born_at);
    ASSERT_EQ(pool.refs().size(), 3u);
    EXPECT_EQ(pool.refs()[0].size, 10u);  // the first of two equal ids stays
    EXPECT_EQ(pool.born_of(key_of(1)), 100u);
    EXPECT_EQ(pool.born_of(key_of(2)), 1'000u);
    EXPECT_EQ(pool.born_of(key_of(3)), 1'000u);
    // A blob is eligible once now minus its birth reaches the minimum age. At 1,000 the ages are
    // 900, 0 and 0, so one passes 500; at 1,500 they are 1,400, 500 and 500, so all three do. An
    // age equal to the minimum is enough.
    pool.select(1'000, 500);
    EXPECT_EQ(pool.eligible(), 1u);
    pool.select(1'500, 500);
    EXPECT_EQ(pool.eligible(), 3u);
    // Known ids keep their time; ids no longer referred to are forgotten.
    pool.set_refs({ref_of(3, 10), ref_of(4, 10)}, 9'000, born_at);
    EXPECT_EQ(pool.born_of(key_of(3)), 1'000u);
    EXPECT_EQ(pool.born_of(key_of(4)), 9'000u);
    // Id 1 was not in the second list, so its birth time went with it. Were it referred to again,
    // it would be looked up afresh.
    EXPECT_FALSE(pool.born_of(key_of(1)));
}

TEST(CopiesPool, WeightsFollowSizeInWholeSixtyFourKiB) {
    // Two blobs: one of 65,535 bytes (weight 1), one of 65,536 (weight 2).
    // With levels 0 each draw asks for the blob's own id.
    Pool pool;
    pool.set_refs({ref_of(1, 65'535), ref_of(2, 65'536)}, 0, [](const ObjectId&) { return std::uint64_t{0}; });
    // Minimum age 0 at time 0 makes both blobs eligible at once, which leaves size as the one
    // thing that tells them apart in the draw.
    pool.select(0, 0);
    MemStore store;
    std::map<ObjectId, int> seen;
    Rng rng{42};
    for (int i = 0; i < 3000; ++i) {
        auto drawn = pool.sample(1, rng, store);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_TRUE(drawn[0].eligible);
        ++seen[drawn[0].id];
    }
    // The weight is size / 65,536 rounded down, plus 1, so the larger blob should get 2 of every 3
    // draws. The standard deviation over 3,000 draws is about 0.009, well inside the 0.05 allowed,
    // and the fixed seed makes each run the same.
    EXPECT_NEAR(seen[key_of(2)] / 3000.0, 2.0 / 3.0, 0.05);
    EXPECT_EQ(pool.sample(0, rng, store).size(), 0u);
}

TEST(CopiesPool, StepsDownAStoredTreeAndMergesFlags) {
    MemStore store;
    const Bytes epoch(32, 9);
    auto secret = velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(std::span<const std::uint8_t, 32>(epoch.data(), 32));
    // A few chunks under one index node.
    velkaron_blob::writer::BlobWriter writer(store, std::move(secret));
    Bytes data(3 * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    ASSERT_TRUE(writer.write_all(data));
    auto written = std::move(writer).finish();
    ASSERT_TRUE(written);
    // Points into `written`, which has to outlive the uses below.
    const BlobRef* blob = &written->blob;
    // Without an index level there would be nothing to step down to, and each draw would end at
    // the root.
    ASSERT_GE(blob->levels, 1u);
    Pool pool;
    pool.set_refs({*blob}, 10, [](const ObjectId&) { return std::uint64_t{0}; });
    pool.select(10, 0);
    Rng rng{7};
    std::size_t root_asked = 0, draws = 0;
    for (int i = 0; i < 400; ++i) {
        for (const auto& a : pool.sample(1, rng, store)) {
            ++draws;
            if (a.id == blob->id) ++root_asked;
            EXPECT_TRUE(a.eligible);
        }
    }
    ASSERT_EQ(draws, 400u);
    // A draw may stop at the root or go on to an object below it. Both have to happen: a check
    // that never asked for the root, or for nothing else, would miss losses in the other part.
    EXPECT_GT(root_asked, 0u);
    EXPECT_LT(root_asked, 400u);
    // A root the store lacks is asked for by its own id.
    MemStore empty;
    for (const auto& a : pool.sample(4, rng, empty)) EXPECT_EQ(a.id, blob->id);
    // Four draws fall on the same root id and are merged into one piece, so a sample can be
    // smaller than the number of draws asked for.
    EXPECT_EQ(pool.sample(4, rng, empty).size(), 1u);
}

// Builds the asked side of a check. Piece b is 8 bytes of value b under the id of those bytes, and
// the flag says whether it is old enough that its absence counts. good(), damaged() and missing()
// make the answers for the same ids.
std::vector<Asked> asked(std::initializer_list<std::pair<std::uint8_t, bool>> pieces) {
    std::vector<Asked> out;
    for (const auto& [b, eligible] : pieces) {
        Bytes bytes(8, b);
        out.push_back({eligible, velkaron_blob::object_id(bytes)});
    }
    return out;
}

BlobItem good(std::uint8_t b) {
    Bytes bytes(8, b);
    return {velkaron_blob::object_id(bytes), bytes};
}
// The id of piece b with the bytes of piece b + 1: the content does not hash to its id, which is
// how judge() can tell damage.
BlobItem damaged(std::uint8_t b) { return {good(b).id, Bytes(8, static_cast<std::uint8_t>(b + 1))}; }
// The id is answered but without bytes. The cases below also leave an item out altogether, and
// judge() counts both as absent.
BlobItem missing(std::uint8_t b) { return {good(b).id, std::nullopt}; }

TEST(CopiesJudge, SentenceTable) {
    struct Case {
        const char* name;
        std::vector<Asked> asked;
        std::vector<BlobItem> items;
        // Picks the wording: a check of this device's own store speaks of pieces "checked", one of
        // another device of pieces "asked for".
        bool own;
        Outcome want;
    };
    // Damage fails a check whatever the age of the piece: in the second case piece 3 is not
    // eligible, yet it makes 2 damaged of 4. Absence fails it when the piece is eligible, here
    // piece 1. If nothing failed, one good eligible piece is enough to pass; with none, absent new
    // pieces give "copying".
    const std::vector<Case> cases{
        {"all good", asked({{1, true}, {2, true}}), {good(1), good(2)}, false, Outcome::passed()},
        {"lacking one, damaged two of four", asked({{1, true}, {2, true}, {3, false}, {4, true}}),
         {missing(1), damaged(2), damaged(3), good(4)}, false,
         Outcome::failed("did not have 1 of the 4 pieces of your files asked for, and sent 2 of the 4 pieces damaged")},
        {"own: lacking and damaged", asked({{1, true}, {2, true}, {3, true}}), {damaged(1), good(2)}, true,
         Outcome::failed("missing 1 of the 3 pieces of your files checked, and 1 of the 3 pieces checked are damaged")},
        {"only new files absent", asked({{1, false}, {2, false}}), {}, false,
         Outcome::copying("does not have 2 of the 2 pieces asked for yet, of new files")},
        {"own: only new files absent", asked({{1, false}}), {missing(1)}, true,
         Outcome::copying("1 of the 1 pieces checked are of new files not here yet")},
        {"one eligible present, the others new", asked({{1, true}, {2, false}, {3, false}}), {good(1)}, false,
         Outcome::passed()},
        {"new absent, present piece not eligible", asked({{1, false}, {2, false}}), {good(1)}, false,
         Outcome::copying("does not have 1 of the 2 pieces asked for yet, of new files")},
        {"right bytes under another id count as lacking", asked({{1, true}}), {BlobItem{key_of(9), Bytes(8, 1)}},
         false, Outcome::failed("did not have 1 of the 1 pieces of your files asked for")},
        {"own: damaged only", asked({{1, true}}), {damaged(1)}, true,
         Outcome::failed("1 of the 1 pieces checked are damaged")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge(c.asked, c.items, c.own), c.want);
    }
    EXPECT_EQ(Outcome::failed("a \"b\"").debug(), "Failed(\"a \\\"b\\\"\")");
    EXPECT_EQ(Outcome::passed().debug(), "Passed");
}

TEST(CopiesRules, TestVariables) {
    using velkarond::Env;
    EXPECT_EQ(Rules::from_env(Env::with({})), Rules{});
    const auto interval = [](std::string v) {
        // Goes through the same reader as the daemon's rules. A leading plus is taken, while zero,
        // a negative number, a unit suffix and an empty value fall back to the default of 600,000
        // ms, ten minutes.
        return Rules::from_env(Env::with({{"VELKARON_TEST_CHECK_INTERVAL_MS", v}})).interval_ms;
    };
    EXPECT_EQ(interval("+2000"), 2000u);
    EXPECT_EQ(interval("0"), 600'000u);
    EXPECT_EQ(interval("-5"), 600'000u);
    EXPECT_EQ(interval("5s"), 600'000u);
    EXPECT_EQ(interval(""), 600'000u);
    EXPECT_EQ(Rules::from_env(Env::with({{"VELKARON_TEST_CHECK_MIN_AGE_MS", "1000"}})).min_age_ms, 1000u);
}

// Replays checks on a fresh holder in the order given. The order matters, since the verdict
// depends on what came before: a failure after a pass is "missing", the same failure with no pass
// before it is "copying".
Holder after(std::initializer_list<std::pair<std::uint64_t, Outcome>> checks) {
    Holder h;
    for (const auto& [at, outcome] : checks) h.checked(at, outcome);
    return h;
}

TEST(CopiesVerdict, Table) {
    const Rules rules;
    const std::uint64_t t = 10 * DAY;
    struct Case {
        const char* name;
        Holder holder;
        std::uint64_t now;
        std::string state;
        std::optional<std::string> reason;
    };
    // A pass holds for 7 days. Within them a single miss changes nothing, but at t + 8 days the
    // same miss gives "unconfirmed", and with no miss the old pass is "stale". A "copying" answer
    // does not undo an earlier pass. The reason for misses quotes the latest one: x, x, y shows
    // "(y)".
    const std::vector<Case> cases{
        {"passed", after({{t, Outcome::passed()}}), t + 1, "passed", std::nullopt},
        {"stale 7 days and 1 ms after", after({{t, Outcome::passed()}}), t + 7 * DAY + 1, "stale",
         "not checked recently"},
        {"passed, then one miss", after({{t, Outcome::passed()}, {t + 1, Outcome::unanswered("timed out")}}), t + 2,
         "passed", std::nullopt},
        {"an old pass, then one miss", after({{t, Outcome::passed()}, {t + 1, Outcome::unanswered("timed out")}}),
         t + 8 * DAY, "unconfirmed", "did not answer its last check (timed out)"},
        {"three misses, never passed",
         after({{t, Outcome::unanswered("x")}, {t + 1, Outcome::unanswered("x")}, {t + 2, Outcome::unanswered("y")}}),
         t + 3, "unconfirmed", "did not answer its last 3 checks (y)"},
        {"failure after a pass", after({{t, Outcome::passed()}, {t + 1, Outcome::failed("lost it")}}), t + 2,
         "missing", "lost it"},
        {"failure before any pass", after({{t, Outcome::failed("lost it")}}), t + 1, "copying", "lost it"},
        {"copying after a pass", after({{t, Outcome::passed()}, {t + 1, Outcome::copying("new")}}), t + 2, "passed",
         std::nullopt},
        {"answered, never passed nor failed", after({{t, Outcome::copying("new")}}), t + 1, "copying",
         "does not have the newest of your files yet"},
        {"never answered", Holder{}, t, "unchecked", "not checked yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = c.holder.verdict(rules, c.now);
        EXPECT_EQ(v.state(), c.state);
        EXPECT_EQ(v.reason(), c.reason);
    }
    Holder many;
    // The count stops at 255, where a byte would have wrapped round to 44 after 300 misses. An
    // empty reason is shown as "no answer".
    for (int i = 0; i < 300; ++i) many.checked(t, Outcome::unanswered(""));
    EXPECT_EQ(many.missed, 255);
    EXPECT_EQ(many.verdict(rules, t).text, "did not answer its last 255 checks (no answer)");
}

TEST(CopiesVerdict, OwnDeviceIgnoresMissesAndAge) {
    const std::uint64_t t = DAY;
    // The same empty holder reads as "unchecked" in verdict(). For the own device no check yet is
    // no cause for doubt, and a failure is what changes the state.
    EXPECT_EQ(Holder{}.own_verdict().state(), "passed");
    EXPECT_EQ(after({{t, Outcome::passed()}, {t + 1, Outcome::unanswered("x")}}).own_verdict().state(), "passed");
    const auto failed = after({{t, Outcome::passed()}, {t + 1, Outcome::failed("gone")}}).own_verdict();
    EXPECT_EQ(failed.state(), "missing");
    EXPECT_EQ(failed.reason(), "gone");
    EXPECT_EQ(after({{t, Outcome::failed("gone")}}).own_verdict().state(), "copying");
    EXPECT_EQ(after({{t, Outcome::failed("gone")}, {t + 1, Outcome::passed()}}).own_verdict().state(), "passed");
    // A holder never checked is due at time 0, that is at once. Otherwise the interval times the
    // factor is added to the last check: 1000 * 1.2 gives t + 1200. A negative factor counts as 0,
    // so the next check never falls before the last.
    EXPECT_EQ(Holder{}.next_check(1000, 1.0), 0u);
    EXPECT_EQ(after({{t, Outcome::passed()}}).next_check(1000, 1.2), t + 1200);
    EXPECT_EQ(after({{t, Outcome::passed()}}).next_check(1000, -1.0), t);
}

// 64 hex digits are 32 bytes, here each 0xaa, so this text names the same device as key_of(0xaa).
const std::string KEY64 = std::string(64, 'a');

TEST(CopiesFile, Readers) {
    const auto holders = [](const std::string& body) { return "{\"holders\": {" + body + "}}"; };
    // A 63-digit key and a key that is not hex are dropped; a member without
    // "silent" reads as silent empty.
    auto read = read_records(holders("\"" + std::string(63, 'a') + "\": {}, \"" + std::string(64, 'z') +
                                     "\": {}, \"" + KEY64 + "\": {\"missed\": 2, \"last_pass\": 5, \"extra\": 1}"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    const Holder& h = read->begin()->second;
    EXPECT_EQ(read->begin()->first, key_of(0xaa));
    EXPECT_EQ(h.missed, 2);
    EXPECT_EQ(h.last_pass, 5u);
    EXPECT_FALSE(h.silent);
    EXPECT_FALSE(h.unanswered);
    // A member given twice, in a record or among the holders, makes the file unreadable.
    EXPECT_FALSE(read_records(holders("\"" + KEY64 + "\": {\"missed\": 1, \"missed\": 2}")));
    EXPECT_FALSE(read_records(holders("\"" + KEY64 + "\": {}, \"" + KEY64 + "\": {}")));
    // One device in two cases: the first wins.
    auto cased = read_records(holders("\"" + std::string(64, 'A') + "\": {\"missed\": 1}, \"" + KEY64 +
                                      "\": {\"missed\": 2}"));
    // The two spellings are different member names, so the rule against a repeated member does not
    // apply, yet both decode to the same 32 bytes.
    ASSERT_TRUE(cased);
    ASSERT_EQ(cased->size(), 1u);
    EXPECT_EQ(cased->begin()->second.missed, 1);
    // Wrong types and forms.
    EXPECT_FALSE(read_records(holders("\"" + KEY64 + "\": {\"missed\": 256}")));
    // Times are unsigned. One value out of range, like the 256 above for a count that ends at 255,
    // rejects the whole file and not just its record.
    EXPECT_FALSE(read_records(holders("\"" + KEY64 + "\": {\"last_check\": -1}")));
    EXPECT_FALSE(read_records("{\"holders\": []}"));
    EXPECT_FALSE(read_records("not json"));
}

TEST(CopiesFile, WrittenFormRoundTrips) {
    Records records;
    // The higher key goes in first, so the order checked below comes from sorting by key and not
    // from insertion.
    records[key_of(0xab)] = after({{7, Outcome::failed("gone")}});
    records[key_of(0x01)] = Holder{};
    const auto text = write_records(records);
    EXPECT_EQ(text.substr(0, 16), "{\n  \"holders\": {");
    const auto low = text.find(velkaron_encoding::text::hex(key_of(0x01)));
    const auto high = text.find(velkaron_encoding::text::hex(key_of(0xab)));
    ASSERT_NE(low, std::string::npos);
    EXPECT_LT(low, high);
    // An unset field is written as null and not left out, and the round trip at the end shows that
    // the reader takes null back as unset.
    EXPECT_NE(text.find("\"silent\": null"), std::string::npos);
    EXPECT_NE(text.find("\"fail_reason\": \"gone\""), std::string::npos);
    EXPECT_EQ(read_records(text), records);
}


TEST(CopiesTracker, LogsChangesOnceAndSavesWhenDirty) {
    TempDir dir;
    CopiesLog logged;
    // `held` owns the tracker and has to stay alive for as long as the reference below is used.
    const auto held = Tracker::load(dir / "copies.json", Rules{});
    auto& tracker = *held;
    const Key32 laptop = key_of(0x11);
    View view;
    view.names[laptop] = "laptop";
    tracker.set_view(view);
    // Nothing has been recorded yet, so save() has nothing to write and makes no file. Setting the
    // view does not count as a change.
    tracker.save();
    EXPECT_FALSE(fs::exists(dir / "copies.json"));
    tracker.begin(laptop);
    EXPECT_TRUE(tracker.running(laptop));
    const std::uint64_t t = velkarond::core::now_ms();
    // Finishing without an outcome ends the running check but leaves no record, so the device is
    // neither passed nor missed.
    tracker.finish(laptop, t, std::nullopt);
    EXPECT_FALSE(tracker.running(laptop));
    EXPECT_FALSE(tracker.record(laptop));
    tracker.finish(laptop, t, Outcome::passed());
    tracker.finish(laptop, t + 1, Outcome::passed());
    // Lines follow changes of standing, not checks: the second pass adds none. Nor does the second
    // failure below, though its reason differs, and the pass after it brings the total to two.
    EXPECT_EQ(logged.count("laptop counts as a copy of your files"), 1u);
    tracker.finish(laptop, t + 2, Outcome::failed("did not have 1 of the 4 pieces of your files asked for"));
    tracker.finish(laptop, t + 3, Outcome::failed("again"));
    EXPECT_EQ(logged.count("not counting laptop as a copy of your files: did not have 1 of the 4 pieces"), 1u);
    EXPECT_EQ(logged.count("not counting"), 1u);
    tracker.finish(laptop, t + 4, Outcome::passed());
    EXPECT_EQ(logged.count("counts as a copy"), 2u);
    tracker.save();
    auto again = Tracker::load(dir / "copies.json", Rules{});
    EXPECT_EQ(again->record(laptop), tracker.record(laptop));
    // A broken file starts an empty tracker.
    write_file(dir / "copies.json", "{\"holders\": {\"" + KEY64 + "\": {}, \"" + KEY64 + "\": {}}}");
    // The file did name this device, but twice, and a file that cannot be read gives no records at
    // all, not the first of the two.
    EXPECT_FALSE(Tracker::load(dir / "copies.json", Rules{})->record(key_of(0xaa)));
}

}  // namespace copies_records
}  // namespace
