// Clearing local data on a real scratch directory: what goes, in which
// order, what stays, links removed without following them, and a held lock.

#include <gtest/gtest.h>

#include <filesystem>

#include "velkarond/files/clear.hpp"
#include "velkarond/hub/lock.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace clear_data_tests {

namespace clear = velkarond::clear;
namespace fs = std::filesystem;

// Clearing a folder that isn't there succeeds and must not create it, not even to hold the lock
// file. An empty folder is kept and ends up empty again, so no lock file stays behind either.
TEST(ClearData, AbsentAndEmpty) {
    TempDir dir;
    const auto absent = velkarond::paths::Paths::inside(dir.path() / "data");
    EXPECT_TRUE(clear::clear(absent, false));
    EXPECT_FALSE(fs::exists(dir.path() / "data"));

    fs::create_directories(dir.path() / "data");
    EXPECT_TRUE(clear::clear(absent, false));
    EXPECT_TRUE(fs::is_directory(dir.path() / "data"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "data"));
}

TEST(ClearData, KnownGoUnknownAndLocalStay) {
    TempDir dir;
    TempDir elsewhere;
    const auto paths = velkarond::paths::Paths::inside(dir.path());
    const auto& d = paths.data_dir;
    // The names up to `mailbox/x` are ones that clearing knows. The two `local` folders go when
    // the flag is true, and `notes.txt` and `keep/me` stand for things it doesn't know and must
    // leave.
    for (const char* f : {"format", "format.tmp", "link.json", "link.tmp", "old-versions.json", "control.sock",
                          "device.key", "device.tmp", "identity.log", "spaces/a/entries.log", "blobs/objects/ab/cd",
                          "mailbox/x", "local/mine.txt", "local-shared/theirs.txt", "notes.txt", "keep/me"}) {
        write_file(d / f, "x");
    }
    write_file(elsewhere.path() / "inside/kept.txt", "kept");
    // `staging` is a known name, here a link to a folder outside the data folder. Following it
    // while deleting would destroy files that don't belong to the data folder.
    fs::create_directory_symlink(elsewhere.path() / "inside", d / "staging");
    ASSERT_EQ(clear::count(d / "staging").files, 1u);

    ASSERT_TRUE(clear::clear(paths, false));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(d)) left.push_back(fs::relative(e.path(), d).string());
    // Directory iteration has no set order, so the paths are sorted before they are compared.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"keep", "keep/me", "local", "local-shared", "local-shared/theirs.txt",
                                              "local/mine.txt", "notes.txt"}));
    // The link went, not what it pointed at.
    EXPECT_TRUE(fs::exists(elsewhere.path() / "inside/kept.txt"));

    // The second run starts from a folder already cleared, so it also shows that missing known
    // names are no error.
    ASSERT_TRUE(clear::clear(paths, true));
    EXPECT_FALSE(fs::exists(d / "local"));
    EXPECT_FALSE(fs::exists(d / "local-shared"));
    EXPECT_TRUE(fs::exists(d / "notes.txt"));
}

// An absent path counts as removed. A link, whether given directly or met inside a tree, is
// deleted itself while its target stays.
TEST(ClearData, Remove) {
    TempDir dir;
    EXPECT_TRUE(clear::remove(dir.path() / "absent"));
    write_file(dir.path() / "tree/a/b", "x");
    write_file(dir.path() / "target", "t");
    fs::create_symlink(dir.path() / "target", dir.path() / "tree/link");
    fs::create_symlink(dir.path() / "target", dir.path() / "file-link");
    EXPECT_TRUE(clear::remove(dir.path() / "tree"));
    EXPECT_TRUE(clear::remove(dir.path() / "file-link"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    // `is_symlink` looks at the link itself. `exists` would follow it, and would also say false
    // for a link left dangling.
    EXPECT_FALSE(fs::is_symlink(dir.path() / "file-link"));
    EXPECT_TRUE(fs::exists(dir.path() / "target"));
}

// Another holder of the lock: busy, and nothing removed.
TEST(ClearData, HeldLock) {
    TempDir dir;
    const auto paths = velkarond::paths::Paths::inside(dir.path());
    write_file(paths.data_dir / "format", "1\n");
    // The holder lives until the end of the test, so the lock is still taken when `clear` asks for
    // it, even though both are in one process.
    auto held = velkarond::lock::take(paths);
    ASSERT_TRUE(held);
    auto cleared = clear::clear(paths, false);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().code(), std::errc::device_or_resource_busy);
    EXPECT_EQ(cleared.error().message(), clear::service_running);
    EXPECT_TRUE(fs::exists(paths.data_dir / "format"));
    // The refused call must leave the lock file alone too, as it belongs to the holder.
    EXPECT_TRUE(fs::exists(paths.data_dir / "lock"));
}

}  // namespace clear_data_tests

}  // namespace
