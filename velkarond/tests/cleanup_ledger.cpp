// The clean-up ledger: how long an old version is kept, how a pass updates
// it, old-versions.json read back and written, the schedule, the status
// record and the writers' naming lock.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "encoding/text.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace cleanup_ledger_tests {

namespace cleanup = velkarond::cleanup;
using cleanup::Id32;
using cleanup::Keep;
using cleanup::Ledger;
using namespace std::chrono_literals;

// An id of 32 equal bytes: ids sort by `n`, and their hex form is the same two digits repeated.
Id32 id(std::uint8_t n) {
    Id32 out{};
    out.fill(n);
    return out;
}

// A day in milliseconds, 24 * 60 * 60 * 1000, the unit of the ledger's times.
constexpr std::uint64_t DAY = 86'400'000;

TEST(CleanupLedger, Kept) {
    Ledger ledger;
    const std::uint64_t t = 1'000'000'000'000;
    ledger.since[id(1)] = t;
    struct Case {
        const char* what;
        Id32 root;
        std::uint64_t now;
        Keep keep;
        bool kept;
    };
    // A version is kept while the time since its entry is below the retention. For 30 days that is
    // 2,592,000,000 ms: one less is kept, exactly that many is not, and with 0 days no time at all
    // is enough. A clock set back gives `now` before `since`, where a plain unsigned difference
    // would wrap to a huge age. In the last row the days times `DAY` no longer fit 64 bits, and
    // the version still has to count as kept.
    const Case cases[] = {
        {"forever", id(1), t + 1000 * DAY, Keep::forever(), true},
        {"not in since", id(2), t + 1000 * DAY, Keep::days(0), true},
        {"0 days", id(1), t, Keep::days(0), false},
        {"30 days, one ms before", id(1), t + 30 * DAY - 1, Keep::days(30), true},
        {"30 days, at the end", id(1), t + 30 * DAY, Keep::days(30), false},
        {"clock before since", id(1), t - 5, Keep::days(1), true},
        {"days past the 64-bit product", id(1), ~std::uint64_t{0}, Keep::days(~std::uint64_t{0}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ledger.kept(c.root, c.now, c.keep), c.kept) << c.what;
}

TEST(CleanupLedger, Update) {
    Ledger ledger;
    // The first set holds the live versions, the second all that are still named. Those named but
    // not live get the time given, so id(1) has no entry. The result tells whether anything
    // changed.
    EXPECT_TRUE(ledger.update({id(1)}, {id(1), id(2), id(3)}, 100));
    EXPECT_EQ(ledger.since, (std::map<Id32, std::uint64_t>{{id(2), 100}, {id(3), 100}}));
    // Nothing new: no change, and the first time stays.
    EXPECT_FALSE(ledger.update({id(1)}, {id(1), id(2), id(3)}, 200));
    EXPECT_EQ(ledger.since.at(id(2)), 100u);
    ledger.freed = {id(2), id(3)};
    // id(2) restored (live again), id(3) no longer named.
    EXPECT_TRUE(ledger.update({id(1), id(2)}, {id(1), id(2)}, 300));
    EXPECT_TRUE(ledger.since.empty());
    EXPECT_TRUE(ledger.freed.empty());
}

TEST(CleanupLedger, FileForm) {
    Ledger ledger;
    // Entered out of order on purpose: the text has to come out sorted by id, so that equal
    // ledgers give equal files.
    ledger.since[id(0xbb)] = 7;
    ledger.since[id(0x0a)] = 9;
    ledger.freed = {id(0xcc), id(0x01)};
    const std::string hex_a = velkaron_encoding::text::hex(id(0x0a));
    const std::string hex_b = velkaron_encoding::text::hex(id(0xbb));
    const std::string hex_1 = velkaron_encoding::text::hex(id(0x01));
    const std::string hex_c = velkaron_encoding::text::hex(id(0xcc));
    EXPECT_EQ(ledger.text(), "{\"since\":{\"" + hex_a + "\":9,\"" + hex_b + "\":7},\"freed\":[\"" + hex_1 + "\",\"" +
                                 hex_c + "\"]}");
    EXPECT_EQ(Ledger::read(ledger.text()), ledger);
    EXPECT_EQ(Ledger::read("{\"since\":{},\"freed\":[]}"), Ledger{});

    // A key of 63 digits is left out; the rest stays.
    const auto short_key = hex_a.substr(1);
    // A malformed id costs only its own entry, in `since` as in `freed`.
    const auto read = Ledger::read("{\"since\":{\"" + short_key + "\":1,\"" + hex_b + "\":2},\"freed\":[\"zz\"]}");
    EXPECT_EQ(read.since, (std::map<Id32, std::uint64_t>{{id(0xbb), 2}}));
    EXPECT_TRUE(read.freed.empty());

    // A wrong shape or type gives up the whole ledger instead. In the row with the key `x` it is
    // the negative time that does this, as a bad key alone would just be skipped.
    for (const char* broken : {"", "not json", "[]", "{\"since\":[],\"freed\":[]}", "{\"since\":{}}",
                               "{\"since\":{\"x\":-1},\"freed\":[]}", "{\"since\":{},\"freed\":[1]}"}) {
        EXPECT_EQ(Ledger::read(broken), Ledger{}) << broken;
    }
}

TEST(CleanupLedger, LoadAndSave) {
    TempDir dir;
    const auto path = dir.path() / "old-versions.json";
    {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before it is loaded.
        std::ofstream(path) << "{broken";
    }
    // The empty environment keeps variables set on the machine from changing the defaults checked
    // here. A file that can't be read as a ledger does not make the load fail.
    auto cleaner = cleanup::Cleaner::load(path, velkarond::Env::with({}));
    EXPECT_EQ(cleaner->ledger, Ledger{});
    EXPECT_EQ(cleaner->min_age, 3600s);
    EXPECT_FALSE(cleaner->seen());
    // The next save replaces it.
    cleaner->ledger.since[id(3)] = 5;
    cleaner->ledger.save(path);
    EXPECT_EQ(cleanup::Cleaner::load(path, velkarond::Env::with({}))->ledger, cleaner->ledger);

    EXPECT_EQ(cleanup::Cleaner::load(path, velkarond::Env::with({{"VELKARON_TEST_FREE_MIN_AGE_MS", "+250"}}))->min_age,
              250ms);
    // A value that is not a number falls back to the hour; it must not become zero, which would
    // take away the protection of new objects.
    EXPECT_EQ(cleanup::Cleaner::load(path, velkarond::Env::with({{"VELKARON_TEST_FREE_MIN_AGE_MS", "soon"}}))->min_age,
              3600s);
    EXPECT_EQ(cleanup::Cleaner::load(dir.path() / "absent.json", velkarond::Env::with({}))->ledger, Ledger{});
}

TEST(CleanupLedger, Schedule) {
    const auto plain = cleanup::schedule(velkarond::Env::with({}));
    EXPECT_EQ(plain.interval, 3600s);
    EXPECT_EQ(plain.first, 60s);
    // A short interval brings the first pass forward too, to 10 s in place of 60 s.
    const auto tested = cleanup::schedule(velkarond::Env::with({{"VELKARON_TEST_FREE_INTERVAL_MS", "10000"}}));
    EXPECT_EQ(tested.interval, 10s);
    EXPECT_EQ(tested.first, 10s);
}

TEST(CleanupLedger, Shown) {
    // An unreadable setting is shown as the default of 30 days, and without a cleaner the figures
    // are absent, not zero.
    auto none = cleanup::shown("not a retention", nullptr);
    EXPECT_EQ(none.keep, "30 days");
    EXPECT_FALSE(none.at || none.bytes || none.only_here || none.unchecked);

    cleanup::Cleaner cleaner;
    // Five different values, so that two fields swapped on the way to the status record would
    // show.
    cleaner.last = cleanup::Figures{5, 6, 7, 8, true};
    auto some = cleanup::shown(" FOREVER ", &cleaner);
    EXPECT_EQ(some.keep, "forever");
    EXPECT_EQ(some.at, 5u);
    EXPECT_EQ(some.bytes, 6u);
    ASSERT_TRUE(some.only_here);
    EXPECT_EQ(some.only_here->files, 7u);
    EXPECT_EQ(some.only_here->bytes, 8u);
    EXPECT_EQ(some.unchecked, true);
    EXPECT_EQ(cleanup::shown("1", &cleaner).keep, "1 day");
}

// A pass waits for a writer's hold, which may end on another thread.
TEST(CleanupLedger, NamingLock) {
    cleanup::NamingLock lock;
    // Held through a pointer so that another thread can end it by destroying it.
    auto held = std::make_unique<cleanup::Naming>(lock);
    // A second writer does not wait behind the first.
    cleanup::Naming nested(lock);
    std::atomic<bool> passed{false};
    std::thread pass([&] {
        std::lock_guard g(lock);
        passed = true;
    });
    // One of the two holds ends here, the other on a second thread, which a std::shared_mutex
    // would not allow for its shared lock. The pass gets the lock only when both are gone; were
    // one lost count of, the join below would never return.
    nested.release();
    std::thread other([&] { held.reset(); });
    other.join();
    pass.join();
    EXPECT_TRUE(passed);
    // Moved holds release once.
    cleanup::Naming a(lock);
    cleanup::Naming b(std::move(a));
    EXPECT_FALSE(a.holds());
    b.release();
    // Gets the lock only if the move left a single hold and its release ended it. `a` and `b` are
    // destroyed later with nothing left to release.
    std::lock_guard g(lock);
}

}  // namespace cleanup_ledger_tests

}  // namespace
