#include "update/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "update/tests/scratch.hpp"

namespace {

using namespace velkaron_update::fsutil;
using velkaron_update::testing::read_file;
using velkaron_update::testing::ScratchDir;
using velkaron_update::testing::write_file;
namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

class UpdateFsutil : public ::testing::Test {
  protected:
    ScratchDir dir;
};

TEST_F(UpdateFsutil, TemporaryNamesLieBesideTheTargetAndDiffer) {
    const fs::path a = temp_path("/x/config.toml");
    const fs::path b = temp_path("/x/config.toml");
    EXPECT_EQ(a.parent_path(), fs::path("/x"));
    const std::string prefix = ".config.toml.tmp-" + std::to_string(::getpid()) + "-";
    const std::string name = a.filename();
    ASSERT_TRUE(name.starts_with(prefix)) << a;
    const std::string counter = name.substr(prefix.size());
    EXPECT_FALSE(counter.empty());
    EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(temp_path("/x/a\xff").filename().string().starts_with(".a\xEF\xBF\xBD.tmp-"))
        << "a file name that is not UTF-8 is shown as text";
    // A target with no file name still gets a name of its own folder.
    EXPECT_TRUE(temp_path("/x/..").filename().string().starts_with("..tmp-"));
}

TEST_F(UpdateFsutil, WriteAtomicCases) {
    const mode_t old_mask = ::umask(077);
    struct Case {
        const char* what;
        std::string before;  // empty: no target
        std::string content;
        mode_t mode;
    };
    const Case cases[] = {
        {"new file", "", "hello", 0600},
        {"zero bytes give an empty target", "", "", 0600},
        {"the mode lands as given, whatever the mask", "", "[unit]", 0644},
        {"replaces the old content", "old old old", "new", 0640},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        const fs::path target = scratch / "file";
        if (!c.before.empty()) write_file(target, c.before);
        ASSERT_TRUE(write_atomic(target, bytes(c.content), c.mode)) << c.what;
        EXPECT_EQ(read_file(target), c.content) << c.what;
        EXPECT_EQ(stat_of(target).st_mode & 0777, c.mode) << c.what;
        EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"file"}) << c.what;
    }
    ::umask(old_mask);
}

TEST_F(UpdateFsutil, WriteAtomicIntoAMissingFolderCreatesNothing) {
    const fs::path target = dir / "missing" / "config.toml";
    const auto r = write_atomic(target, bytes("x"), 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(UpdateFsutil, PersistOntoAFolderLeavesNoTemporaryAndTheFolderUnchanged) {
    const fs::path target = dir / "target";
    fs::create_directory(target);
    write_file(target / "inside", "kept");
    auto temp = TempFile::new_for(target);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->file().write_all(bytes("new")));
    EXPECT_FALSE(std::move(*temp).persist(target));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
    EXPECT_EQ(names_in(target), std::set<std::string>{"inside"});
    EXPECT_EQ(read_file(target / "inside"), "kept");
}

TEST_F(UpdateFsutil, ADroppedTempFileRemovesItsFile) {
    for (const bool finished : {false, true}) {
        fs::path path;
        {
            auto temp = TempFile::new_for(dir / "target");
            ASSERT_TRUE(temp);
            path = temp->path();
            EXPECT_EQ(path.parent_path(), dir.path());
            EXPECT_EQ(stat_of(path).st_mode & 0777, 0600u);
            ASSERT_TRUE(temp->file().write_all(bytes("partial")));
            if (finished) {
                ASSERT_TRUE(temp->finish());
                EXPECT_TRUE(temp->finish()) << "a second finish does nothing";
            }
            EXPECT_TRUE(fs::exists(path));
        }
        EXPECT_FALSE(fs::exists(path)) << finished;
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

TEST_F(UpdateFsutil, PersistPlacesTheFileAndForgetsItsPath) {
    const fs::path target = dir / "target";
    auto temp = TempFile::new_for(target);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->file().write_all(bytes("content")));
    ASSERT_TRUE(std::move(*temp).persist(target));
    EXPECT_TRUE(temp->path().empty());
    EXPECT_EQ(read_file(target), "content");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST_F(UpdateFsutil, FileAfterFinishIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto temp = TempFile::new_for(dir / "target");
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->finish());
    EXPECT_DEATH(temp->file(), "temp file already closed");
}

TEST_F(UpdateFsutil, CloneOnOneFileSystemIsALink) {
    const fs::path source = dir / "source", target = dir / "target";
    write_file(source, "program");
    write_file(target, "old");
    ASSERT_TRUE(clone_atomic(source, target));
    EXPECT_EQ(stat_of(source).st_ino, stat_of(target).st_ino);
    EXPECT_EQ(read_file(target), "program");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"source", "target"}));
}

TEST_F(UpdateFsutil, CloneAcrossFileSystemsCopiesAndStillRenames) {
    char tmpl[] = "/dev/shm/velkaron-update-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    const fs::path other(tmpl);
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{other};
    if (stat_of(other).st_dev == stat_of(dir.path()).st_dev)
        GTEST_SKIP() << "/dev/shm shares the scratch folder's file system";

    const fs::path source = other / "velkaron", target = dir / "velkaron";
    const std::string program(300000, 'p');
    write_file(source, program);
    ::chmod(source.c_str(), 0755);
    write_file(target, "old");
    const ino_t old_inode = stat_of(target).st_ino;
    ASSERT_TRUE(clone_atomic(source, target));
    EXPECT_EQ(read_file(target), program);
    EXPECT_EQ(stat_of(target).st_mode & 0777, 0755u) << "the copy keeps the permission bits";
    EXPECT_NE(stat_of(target).st_ino, old_inode) << "the target was replaced, not written into";
    EXPECT_EQ(read_file(source), program);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"velkaron"});
}

TEST_F(UpdateFsutil, CloneOfAMissingSourceLeavesTheTarget) {
    const fs::path target = dir / "target";
    write_file(target, "old");
    EXPECT_FALSE(clone_atomic(dir / "missing", target));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST_F(UpdateFsutil, SwapInKeepsThePreviousOnlyWhenThereWasATarget) {
    const fs::path target = dir / "velkaron", previous = dir / "velkaron.previous";
    for (const bool had_target : {false, true}) {
        fs::remove(target);
        fs::remove(previous);
        if (had_target) write_file(target, "v1");
        auto temp = TempFile::new_for(target);
        ASSERT_TRUE(temp);
        ASSERT_TRUE(temp->file().write_all(bytes("v2")));
        ASSERT_TRUE(swap_in(std::move(*temp), target, previous));
        EXPECT_EQ(read_file(target), "v2");
        EXPECT_EQ(fs::exists(previous), had_target);
        if (had_target) {
            EXPECT_EQ(read_file(previous), "v1");
        }
        EXPECT_EQ(names_in(dir.path()).size(), had_target ? 2u : 1u);
    }
}

TEST_F(UpdateFsutil, SwapInThatCannotKeepThePreviousChangesNothing) {
    const fs::path target = dir / "velkaron", previous = dir / "no-such-folder" / "previous";
    write_file(target, "v1");
    auto temp = TempFile::new_for(target);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->file().write_all(bytes("v2")));
    EXPECT_FALSE(swap_in(std::move(*temp), target, previous));
    EXPECT_EQ(read_file(target), "v1");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"velkaron"});
}

TEST_F(UpdateFsutil, RollBackTwiceGivesTheSameBytes) {
    const fs::path target = dir / "velkaron", previous = dir / "velkaron.previous";
    write_file(previous, "v1");
    write_file(target, "v2 broken");
    ASSERT_TRUE(roll_back(target, previous));
    EXPECT_EQ(read_file(target), "v1");
    ASSERT_TRUE(roll_back(target, previous));
    EXPECT_EQ(read_file(target), "v1");
    EXPECT_EQ(read_file(previous), "v1");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"velkaron", "velkaron.previous"}));
}

}  // namespace
