// The crash-state harness itself: what a power cut may leave of the known
// ways to save a file, and the failures it injects.

#include "platform/tests/crash/crash_states.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace fo = velkaron_platform::file_ops;
namespace crash = velkaron_platform::crash;
using crash::Call;

// A temporary folder of its own for each run, removed with all it holds when it goes out of scope.
struct Folder {
    Folder() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/velkaron-crash-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text_of(const std::optional<crash::Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

// Makes one open, one write and, if asked, one fsync, in that order. The fault numbers in the
// tests below count on this. The first failure ends it and is returned.
fo::Result<void> write_file(fo::FileOps& ops, const fs::path& path, std::string_view text, bool flush) {
    auto fd = ops.open_create(path, O_WRONLY | O_TRUNC, 0600);
    if (!fd) return std::unexpected(fd.error());
    fo::Fd file(ops, *fd);
    const auto bytes = bytes_of(text);
    auto n = ops.write(file.get(), bytes);
    if (!n) return std::unexpected(n.error());
    if (flush) {
        if (auto synced = ops.fsync(file.get()); !synced) return synced;
    }
    return file.close();
}

// "a" saved with "old", then replaced through a temp file with "new".
void replace(fo::FileOps& ops, const fs::path& dir, bool flush_temp) {
    ASSERT_TRUE(write_file(ops, dir / "a", "old", true));
    ASSERT_TRUE(fo::flush_directory(ops, dir));
    ASSERT_TRUE(write_file(ops, dir / "a.tmp", "new", flush_temp));
    ASSERT_TRUE(ops.rename(dir / "a.tmp", dir / "a"));
    ASSERT_TRUE(fo::flush_directory(ops, dir));
}

// Runs the same replace with and without the flush of the temp file. With it, a cut shows the old
// or the new text; without it, the rename can be on the disk while the bytes are not.
TEST(CrashStates, AReplaceIsWholeOnlyWhenTheTempFileIsFlushedBeforeItsRename) {
    for (const bool flush_temp : {true, false}) {
        SCOPED_TRACE(flush_temp ? "flushed" : "not flushed");
        Folder dir;
        crash::RecordingOps ops(dir.path);
        replace(ops, dir.path, flush_temp);
        // From the cut after the first save's folder flush on.
        const auto events = ops.events();
        // Index of the first event on a folder, which is the flush after "old" was saved. Cuts up
        // to that point may still lack "a" altogether, so the loop skips them.
        const auto saved = std::ranges::find_if(events, [](const auto& e) { return e.directory; }) - events.begin();
        std::set<std::string> seen;
        bool whole_end = false;
        for (const crash::CrashState& state : ops.crash_states()) {
            if (state.at <= static_cast<std::size_t>(saved)) continue;
            seen.insert(text_of(state.file("a")));
            // Looks for at least one state in which the replace is complete and the temp name is
            // gone.
            whole_end |= text_of(state.file("a")) == "new" && !state.exists("a.tmp");
        }
        if (flush_temp) {
            EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
        } else {
            // The name reached the disk before the bytes it names.
            EXPECT_TRUE(seen.contains("")) << "no empty file among the states";
        }
        EXPECT_TRUE(whole_end);
    }
}

// Nothing here is flushed, so names and bytes may reach the disk independently of each other. Two
// names for one file, in different folders, show that each folder's names are kept or lost on
// their own.
TEST(CrashStates, UnsyncedBytesAndNamesComeInEachCombination) {
    Folder dir;
    crash::RecordingOps ops(dir.path);
    ASSERT_TRUE(fo::create_directories(ops, dir.path / "d"));
    // Long enough that a write cut at its half, 500 bytes, differs from both the empty and the
    // full file.
    const std::string big(1000, 'x');
    ASSERT_TRUE(write_file(ops, dir.path / "d" / "f", big, false));
    ASSERT_TRUE(ops.link(dir.path / "d" / "f", dir.path / "g"));
    const auto states = ops.crash_states();
    // States alike are given once, under any of their labels: found by what
    // they hold.
    const auto find = [&](const std::function<bool(const crash::CrashState&)>& fits) {
        auto it = std::ranges::find_if(states, fits);
        return it == states.end() ? nullptr : &*it;
    };
    EXPECT_TRUE(find([](const auto& s) { return s.entries.empty(); })) << "what was synced: nothing";
    EXPECT_TRUE(find([](const auto& s) { return text_of(s.file("d/f")) == ""; })) << "names without bytes";
    EXPECT_TRUE(find([&](const auto& s) { return text_of(s.file("d/f")) == big.substr(0, 500); })) << "torn";
    // The top folder's names alone: d's own names never reached the disk.
    EXPECT_TRUE(find([&](const auto& s) { return s.exists("d") && !s.exists("d/f") && text_of(s.file("g")) == big; }));
    // Needs both names and all the bytes, so that the hard link can be checked on a real disk
    // below.
    const crash::CrashState* all = find([&](const auto& s) { return text_of(s.file("g")) == big && s.exists("d/f"); });
    ASSERT_TRUE(all);
    // Materialised with the hard link kept.
    Folder into;
    ASSERT_TRUE(crash::materialise(*all, into.path));
    EXPECT_TRUE(fs::equivalent(into.path / "d" / "f", into.path / "g"));
    EXPECT_EQ(fs::file_size(into.path / "g"), big.size());
    // Deterministic: a second look gives the same states.
    const auto again = ops.crash_states();
    ASSERT_EQ(again.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(again[i].describe(), states[i].describe());
}

// As on Linux: a failed fsync drops what it covered, and the next answers
// success without it.
TEST(CrashStates, AFailedFsyncLosesItsBytesForGood) {
    Folder dir;
    crash::RecordingOps ops(dir.path);
    ASSERT_TRUE(write_file(ops, dir.path / "a", "old", true));
    ASSERT_TRUE(fo::flush_directory(ops, dir.path));
    // The first fsync is the file's, the second the folder's, so the third falls on the second
    // save of "a".
    ops.fail(crash::Fault{Call::Fsync, 3, EIO});
    auto failed = write_file(ops, dir.path / "a", "new", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().value(), EIO);
    // Opened without O_TRUNC and not written to, so the fsync that follows has nothing new to
    // cover and its success brings nothing back.
    auto fd = ops.open(dir.path / "a", O_WRONLY);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(ops.fsync(*fd));
    ASSERT_TRUE(ops.close(*fd));
    const auto events = ops.events();
    // The injected fsync is the one failed event. States with a later cut show what is left once
    // it has answered.
    const auto lost = std::ranges::find_if(events, [](const auto& e) { return !e.ok; }) - events.begin();
    std::set<std::string> after;
    for (const auto& s : ops.crash_states()) {
        if (s.at > static_cast<std::size_t>(lost)) after.insert(text_of(s.file("a")));
    }
    // The truncate and the write went with the failed fsync.
    EXPECT_EQ(after, (std::set<std::string>{"old"}));
}

// Runs a scenario once to count its calls, then once more for each fault, in a fresh folder. The
// scenario stops at its first error, so each run shows the effect of a single failure.
TEST(CrashStates, EveryFaultPointFailsItsCallAndNothingElse) {
    Folder first;
    crash::RecordingOps counted(first.path);
    const auto scenario = [](fo::FileOps& ops, const fs::path& dir) {
        fo::Result<void> r = write_file(ops, dir / "a", "1", true);
        if (r) r = write_file(ops, dir / "b", "2", true);
        if (r) r = ops.rename(dir / "b", dir / "c");
        return r;
    };
    ASSERT_TRUE(scenario(counted, first.path));
    EXPECT_EQ(counted.calls(Call::Write), 2u);
    EXPECT_EQ(counted.calls(Call::Fsync), 2u);
    const auto faults = crash::every_fault(counted, {Call::Open, Call::Write, Call::Fsync, Call::Rename});
    // Two opens, two writes, two fsyncs and one rename make 7 points, and three default errors
    // make 21 faults.
    EXPECT_EQ(faults.size(), (2u + 2u + 2u + 1u) * 3u);
    for (const crash::Fault& fault : faults) {
        SCOPED_TRACE(fault.describe());
        Folder dir;
        crash::RecordingOps ops(dir.path);
        ops.fail(fault);
        auto r = scenario(ops, dir.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value(), fault.error);
        // The failed call is the last of its kind: had the scenario gone on, or the fault hit
        // another call, the count would differ from nth.
        EXPECT_EQ(ops.calls(fault.call), fault.nth);
        // The open before it had already made the file, so a failed write leaves it there with no
        // bytes: "a" for the first write, "b" for the second.
        if (fault.call == Call::Write) EXPECT_EQ(fs::file_size(dir.path / (fault.nth == 1 ? "a" : "b")), 0u);
        if (fault.call == Call::Rename) EXPECT_TRUE(fs::exists(dir.path / "b"));
    }
    // A rule fails every call it picks.
    Folder ruled;
    crash::RecordingOps ops(ruled.path);
    ops.fail_when([](Call call, const fs::path& path) -> std::optional<int> {
        // The rule sees paths relative to the root. It picks the open of "b", so the save of "a"
        // before it goes through.
        if (call == Call::Open && path.filename() == "b") return ENOSPC;
        return std::nullopt;
    });
    auto r = scenario(ops, ruled.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), ENOSPC);
    EXPECT_TRUE(fs::exists(ruled.path / "a"));
}

}  // namespace
