// The append log: parsing and cutting on open, the offsets of appends, and
// what a failed write, a failed cut and a crash at any step leave on disk.

#include "velkarond/store/applog.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

using velkarond::applog::AppendLog;
using velkarond::applog::Loc;
using Bytes = std::vector<std::uint8_t>;

const fs::path kLog = "/data/spaces/ab/entries.log";

Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

AppendLog open_ok(MemFs& ops, const fs::path& path = kLog) {
    auto opened = AppendLog::open(path, ops);
    if (!opened) ADD_FAILURE() << opened.error().message();
    return std::move(opened->log);
}

// One file as found and what opening must make of it. Each offset points at a record's bytes, past
// its 4-byte length, and `end` is both the log's end and the file's size after the cut.
struct OpenCase {
    const char* name;
    std::optional<Bytes> file;  // none: missing
    std::vector<Loc> locs;
    std::uint64_t end;
};

TEST(AppLogOpen, ParsesCompleteRecordsAndCutsTheTornTail) {
    // A record takes 4 bytes of length, low byte first, and then its own bytes, so "ab" ends at 6.
    // A following header that claims 10 bytes with only 3 there is cut back to 6. Three zero bytes
    // are too short for a header, whereas four would be an empty record.
    const std::vector<OpenCase> cases = {
        {"missing", std::nullopt, {}, 0},
        {"empty", Bytes{}, {}, 0},
        {"one byte", Bytes{1}, {}, 0},
        {"two bytes", Bytes{1, 0}, {}, 0},
        {"three bytes", Bytes{0, 0, 0}, {}, 0},
        {"header claims too much", concat(framed({"ab"}), Bytes{10, 0, 0, 0, 'x', 'y', 'z'}),
         {{4, 2}}, 6},
        {"header without bytes", concat(framed({"ab"}), Bytes{1, 0, 0, 0}), {{4, 2}}, 6},
        {"zero-length records", framed({"", "", "q"}), {{4, 0}, {8, 0}, {12, 1}}, 13},
        {"torn header after records", concat(framed({"abc", "d"}), Bytes{9, 9}), {{4, 3}, {11, 1}}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemFs ops;
        // In the missing case not even the folder is made, so opening has to create both folder
        // and file.
        if (c.file) {
            ops.mkdirs(kLog.parent_path());
            ops.put(kLog, *c.file);
        }
        auto opened = AppendLog::open(kLog, ops);
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_EQ(opened->records.size(), c.locs.size());
        for (std::size_t i = 0; i < c.locs.size(); ++i) {
            EXPECT_EQ(opened->records[i].loc, c.locs[i]);
            // The expected bytes come from the case's own input, not from the file that opening
            // may have cut.
            const Bytes& file = *c.file;
            const Bytes expected(file.begin() + static_cast<std::ptrdiff_t>(c.locs[i].offset),
                                 file.begin() + static_cast<std::ptrdiff_t>(c.locs[i].offset + c.locs[i].len));
            EXPECT_EQ(opened->records[i].bytes, expected);
        }
        EXPECT_EQ(opened->log.end(), c.end);
        EXPECT_FALSE(opened->log.broken());
        // The file must exist after every case, the missing one included, where it is empty.
        ASSERT_TRUE(ops.content(kLog));
        EXPECT_EQ(ops.content(kLog)->size(), c.end);
        // What open left is durable: a crash now changes nothing.
        MemFs after = ops.image();
        ASSERT_TRUE(after.content(kLog));
        EXPECT_EQ(after.content(kLog)->size(), c.end);
    }
}

// The whole file's bytes at once: the same records in place, the torn tail
// left out of the bytes too.
TEST(AppLogOpen, WholeGivesTheSameRecordsInTheFileBytes) {
    const std::vector<Bytes> files = {Bytes{}, Bytes{1, 0}, framed({"", "", "q"}),
                                      concat(framed({"abc", "d"}), Bytes{9, 9}),
                                      concat(framed({"ab"}), Bytes{10, 0, 0, 0, 'x'})};
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f);
        // Each way of opening gets a file system of its own, since opening cuts the torn tail and
        // the second would otherwise find the file already cut.
        MemFs by_record, whole_ops;
        for (MemFs* ops : {&by_record, &whole_ops}) {
            ops->mkdirs(kLog.parent_path());
            ops->put(kLog, files[f]);
        }
        auto records = AppendLog::open(kLog, by_record);
        auto whole = AppendLog::open_whole(kLog, whole_ops);
        ASSERT_TRUE(records && whole);
        EXPECT_EQ(whole->content.size(), records->log.end());
        EXPECT_EQ(whole->log.end(), records->log.end());
        ASSERT_EQ(whole->locs.size(), records->records.size());
        for (std::size_t i = 0; i < whole->locs.size(); ++i) {
            EXPECT_EQ(whole->locs[i], records->records[i].loc);
            // The record is looked up by its place in the content held in memory; it is copied
            // only for the comparison.
            const auto in_place = whole->record(whole->locs[i]);
            EXPECT_EQ(Bytes(in_place.begin(), in_place.end()), records->records[i].bytes);
        }
        EXPECT_EQ(whole_ops.content(kLog)->size(), whole->log.end());
    }
}

TEST(AppLogOpen, FailsWithTheFileSystemError) {
    MemFs ops;
    // Only the making of folders fails. The error has to carry that code through and name the path
    // concerned.
    ops.fail = [](MemOp op, const fs::path&) -> std::optional<std::errc> {
        if (op == MemOp::Mkdir) return std::errc::permission_denied;
        return std::nullopt;
    };
    auto opened = AppendLog::open(kLog, ops);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), std::errc::permission_denied);
    EXPECT_NE(opened.error().message().find("/data"), std::string::npos);
}

TEST(AppLogAppend, OffsetsOfOneWriteOfManyRecords) {
    MemFs ops;
    AppendLog log = open_ok(ops);
    ASSERT_TRUE(log.append(bytes("hello")));
    const std::uint64_t e = log.end();
    ASSERT_EQ(e, 9u);
    // The hook never fails anything here; it counts write calls. It is set after "hello" is
    // stored, so only the batch is counted.
    int writes = 0;
    ops.fail = [&](MemOp op, const fs::path&) -> std::optional<std::errc> {
        if (op == MemOp::Write) ++writes;
        return std::nullopt;
    };
    const std::vector<Bytes> records = {bytes("abc"), bytes(""), bytes("seventy")};
    auto locs = log.append_many(records);
    ASSERT_TRUE(locs) << locs.error().message();
    const std::uint64_t a = 3, b = 0, c = 7;
    // With the end at 9, the records lie at 13, 20 and 24, and the new end is 31: three headers of
    // 4 bytes and 10 bytes of content. The empty record still takes its header, which moves the
    // next one on by 4.
    EXPECT_EQ(*locs, (std::vector<Loc>{{e + 4, 3}, {e + 8 + a, 0}, {e + 12 + a + b, 7}}));
    EXPECT_EQ(log.end(), e + 12 + a + b + c);
    EXPECT_EQ(writes, 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto back = log.read((*locs)[i]);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, records[i]);
    }
    EXPECT_EQ(*ops.content(kLog), framed({"hello", "abc", "", "seventy"}));

    // An empty batch succeeds without touching the file.
    writes = 0;
    auto none = log.append_many(std::vector<Bytes>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(writes, 0);
}

TEST(AppLogAppend, ZeroLengthRecordsRoundTrip) {
    MemFs ops;
    {
        AppendLog log = open_ok(ops);
        auto loc = log.append(Bytes{});
        ASSERT_TRUE(loc);
        EXPECT_EQ(*loc, (Loc{4, 0}));
        auto back = log.read(*loc);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->empty());
        ASSERT_TRUE(log.append(Bytes{}));
    }
    // Two empty records are two headers of zeros, 8 bytes in all, and opening must read them as
    // two records and not as padding.
    EXPECT_EQ(*ops.content(kLog), Bytes(8, 0));
    auto again = AppendLog::open(kLog, ops);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->records.size(), 2u);
    // The first log went out of scope above, so the one file still open belongs to `again`; a
    // second would mean that the log leaves its descriptor open.
    EXPECT_EQ(ops.open_files(), 1u);
}

// A write that reaches the file in part and then fails, or a flush after
// the whole record was written.
struct FailedWrite {
    const char* name;
    MemOp op;
    // Counted from 1, and only over calls of `op` on the log file itself once the first record is
    // stored.
    int failing_call;
};

TEST(AppLogAppend, FailedWriteIsCutAwayAndTheNextAppendFollowsTheLastRecord) {
    // In the write case 3 bytes get through and the second call fails, which leaves a torn header.
    // In the flush case all 17 bytes of the record are in the file, yet it must be cut away too,
    // because its append was reported as failed.
    for (const FailedWrite& c : {FailedWrite{"write", MemOp::Write, 2}, FailedWrite{"flush", MemOp::Fsync, 1}}) {
        SCOPED_TRACE(c.name);
        MemFs ops;
        AppendLog log = open_ok(ops);
        ASSERT_TRUE(log.append(bytes("first")));
        // Writes are split into pieces of at most 3 bytes, so that a second write call exists to
        // fail.
        ops.max_write = 3;
        int calls = 0;
        ops.fail = [&](MemOp op, const fs::path& p) -> std::optional<std::errc> {
            // The order of the tests matters: the counter moves only when operation and path both
            // match, so a flush of a folder is not counted.
            if (op == c.op && p == kLog && ++calls == c.failing_call) return std::errc::no_space_on_device;
            return std::nullopt;
        };
        auto failed = log.append(bytes("second record"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), std::errc::no_space_on_device);
        // Back at the end of "first", 4 bytes of length and 5 of content; the next record's bytes
        // therefore start at 13.
        EXPECT_EQ(log.end(), 9u);
        EXPECT_FALSE(log.broken());
        EXPECT_EQ(*ops.content(kLog), framed({"first"}));

        ops.fail = nullptr;
        auto loc = log.append(bytes("third"));
        ASSERT_TRUE(loc);
        EXPECT_EQ(*loc, (Loc{13, 5}));
        EXPECT_EQ(*ops.content(kLog), framed({"first", "third"}));
    }
}

TEST(AppLogAppend, FailedCutBreaksTheLogUntilItIsReopened) {
    MemFs ops;
    AppendLog log = open_ok(ops);
    ASSERT_TRUE(log.append(bytes("first")));
    ops.max_write = 2;
    int writes = 0;
    // The second write fails after 2 bytes have reached the file, and the truncation that should
    // remove them fails as well. Both are needed to break the log: with a working cut it stays
    // usable, as the test above shows.
    ops.fail = [&](MemOp op, const fs::path&) -> std::optional<std::errc> {
        if (op == MemOp::Write && ++writes == 2) return std::errc::io_error;
        if (op == MemOp::Truncate) return std::errc::io_error;
        return std::nullopt;
    };
    ASSERT_FALSE(log.append(bytes("second")));
    EXPECT_TRUE(log.broken());
    // The file system works again from here on, so the refusals below come from the log's own
    // state and not from a new failure.
    ops.fail = nullptr;
    ops.max_write = SIZE_MAX;
    const std::string refusal =
        kLog.string() + " ends in something that is not a record and could not be removed";
    // Two rounds show that a refusal does not clear the broken state, for single records and
    // batches alike.
    for (int i = 0; i < 2; ++i) {
        auto refused = log.append(bytes("later"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), refusal);
        auto many = log.append_many(std::vector<Bytes>{bytes("x")});
        ASSERT_FALSE(many);
        EXPECT_EQ(many.error().message(), refusal);
    }
    EXPECT_EQ(ops.content(kLog)->size(), 11u);  // the torn 2 bytes stay

    // Opening parses the file anew and cuts the 2 stray bytes, from 11 back to 9, which is the way
    // out of the broken state.
    auto reopened = AppendLog::open(kLog, ops);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->records.size(), 1u);
    EXPECT_EQ(reopened->log.end(), 9u);
    ASSERT_TRUE(reopened->log.append(bytes("later")));
    EXPECT_EQ(*ops.content(kLog), framed({"first", "later"}));
}

TEST(AppLogAppend, SomeoneElsesBytesAreCutBeforeTheNextAppend) {
    MemFs ops;
    AppendLog log = open_ok(ops);
    ASSERT_TRUE(log.append(bytes("first")));
    // A second descriptor adds 3 bytes behind the log's back: the file is 12 bytes long while the
    // log still ends at 9. The next append must cut back to 9 first, or "second" would follow
    // bytes that are no record.
    auto fd = ops.open(kLog, O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(ops.write(*fd, Bytes{7, 7, 7}));
    ASSERT_TRUE(ops.close(*fd));
    ASSERT_TRUE(log.append(bytes("second")));
    EXPECT_EQ(*ops.content(kLog), framed({"first", "second"}));
}

TEST(AppLogRead, PastTheEndOfAShortenedFileFails) {
    MemFs ops;
    AppendLog log = open_ok(ops);
    auto loc = log.append(bytes("a longer record"));
    ASSERT_TRUE(loc);
    auto fd = ops.open(kLog, O_WRONLY);
    ASSERT_TRUE(fd);
    // The record lies at 4 to 19, and the file now stops at 10. Its first 6 bytes are still there,
    // but a read must fail rather than return a shortened record.
    ASSERT_TRUE(ops.truncate(*fd, 10));
    ASSERT_TRUE(ops.close(*fd));
    auto read = log.read(*loc);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("unexpected end of file"), std::string::npos);
}

// A crash after any file operation of opening a new log in new folders and
// appending to it: every image reopens, holds every record reported
// written, and no torn record.
TEST(AppLogCrash, EveryImageReopensWithEveryReportedRecord) {
    const std::vector<std::vector<std::string>> batches = {{"one"}, {"two", "three"}, {"", "four"}};
    // The loop has no bound of its own: each round allows one more file operation before the
    // crash, and the first round that finishes without one ends it.
    for (std::uint64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        MemFs ops;
        ops.mkdirs("/data");
        ops.crash_after(n);
        std::vector<std::string> reported;
        if (auto opened = AppendLog::open(kLog, ops)) {
            for (const auto& batch : batches) {
                std::vector<Bytes> records;
                for (const auto& r : batch) records.push_back(bytes(r));
                if (!opened->log.append_many(records)) break;
                // Reached only after the whole batch was reported written, so `reported` holds
                // exactly what a caller may rely on.
                reported.insert(reported.end(), batch.begin(), batch.end());
            }
        }
        const bool finished = !ops.crashed();
        MemFs image = ops.image();
        auto reopened = AppendLog::open(kLog, image);
        ASSERT_TRUE(reopened) << reopened.error().message();
        // More records than reported are allowed, since a crash can come after bytes reached the
        // disk but before the append returned. Such extras must still be the next records in
        // order, which the loop below checks against the full list.
        ASSERT_GE(reopened->records.size(), reported.size());
        std::vector<std::string> all = {"one", "two", "three", "", "four"};
        for (std::size_t i = 0; i < reopened->records.size(); ++i) {
            ASSERT_LT(i, all.size());
            EXPECT_EQ(reopened->records[i].bytes, bytes(all[i]));
        }
        if (finished) {
            // A run without a crash must have reported all five records; otherwise an append that
            // failed for another reason would end the test unnoticed.
            EXPECT_EQ(reported.size(), all.size());
            break;
        }
    }
}

// Runs on the real disk, since the modes are those the system gives the new file and its folder.
// The log is closed before it is opened again, so the record is read back from the file.
TEST(AppLogDisk, NewFilesAreOwnerOnly) {
    TempDir dir;
    const fs::path path = dir / "spaces" / "cd" / "entries.log";
    {
        auto opened = AppendLog::open(path);
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(opened->log.append(bytes("record")));
    }
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
    EXPECT_EQ(mode_of(path.parent_path()) & 0777, 0700u);
    auto again = AppendLog::open(path);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->records.size(), 1u);
    EXPECT_EQ(again->records[0].bytes, bytes("record"));
}

}  // namespace
