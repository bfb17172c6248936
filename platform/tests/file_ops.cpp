#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace fo = velkaron_platform::file_ops;

class FileOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velkaron-file-ops-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    fo::FileOps& ops = fo::system_ops();
    fs::path dir;
};

TEST_F(FileOpsTest, CreateExclusiveRefusesAnyTakenName) {
    write(dir / "taken", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"taken", "dangling"}) {
        auto fd = ops.create_exclusive(dir / name, 0600);
        ASSERT_FALSE(fd) << name;
        EXPECT_EQ(fd.error(), std::errc::file_exists) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    auto fd = ops.create_exclusive(dir / "new", 0600);
    ASSERT_TRUE(fd);
    fo::Fd file(ops, *fd);
    const std::string text = "hello";
    auto n = ops.write(file.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    ASSERT_TRUE(ops.fsync(file.get()));
    ASSERT_TRUE(file.close());
    auto back = fo::read_file(ops, dir / "new");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "hello");
    EXPECT_EQ(fo::read_file(ops, dir / "absent").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileOpsTest, ListReportsEntriesWithTheirOwnMetadata) {
    fs::create_directory(dir / "sub");
    write(dir / "file", "12345");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    auto entries = ops.list(dir);
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "file");
    EXPECT_EQ((*entries)[0].metadata.type, fo::FileType::Regular);
    EXPECT_EQ((*entries)[0].metadata.size, 5u);
    EXPECT_EQ((*entries)[1].metadata.type, fo::FileType::Symlink);
    EXPECT_EQ((*entries)[2].metadata.type, fo::FileType::Directory);
    EXPECT_EQ(ops.stat(dir / "link", true)->type, fo::FileType::Directory);
    EXPECT_EQ(ops.stat(dir / "link", false)->type, fo::FileType::Symlink);
}

TEST_F(FileOpsTest, DirectoriesAreMadeAndRemovedWithoutFollowingLinks) {
    const fs::path deep = dir / "a" / "b" / "c";
    ASSERT_TRUE(fo::create_directories(ops, deep));
    ASSERT_TRUE(fo::create_directories(ops, deep));
    EXPECT_TRUE(fs::is_directory(deep));
    write(dir / "a" / "file", "x");
    EXPECT_FALSE(fo::create_directories(ops, dir / "a" / "file"));
    // A link inside the removed tree is removed, not what it names.
    fs::create_directory(dir / "kept");
    write(dir / "kept" / "precious", "y");
    fs::create_directory_symlink(dir / "kept", deep / "link");
    ASSERT_TRUE(fo::remove_all(ops, dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "kept" / "precious"));
    EXPECT_TRUE(fo::remove_all(ops, dir / "a"));
    EXPECT_TRUE(fo::flush_directory(ops, dir));
}

TEST_F(FileOpsTest, TouchSetsTheModifiedTimeAndLeavesTheAccessTime) {
    write(dir / "f", "x");
    const struct timespec old[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), old, 0), 0);
    ASSERT_TRUE(ops.touch(dir / "f"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_GT(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(ops.touch(dir / "absent").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileOpsTest, LinkAndRenameReportTakenNames) {
    write(dir / "a", "1");
    write(dir / "b", "2");
    EXPECT_EQ(ops.link(dir / "a", dir / "b").error(), std::errc::file_exists);
    ASSERT_TRUE(ops.link(dir / "a", dir / "c"));
    ASSERT_TRUE(ops.rename(dir / "c", dir / "b"));
    auto b = fo::read_file(ops, dir / "b");
    EXPECT_EQ(std::string(b->begin(), b->end()), "1");
    ASSERT_TRUE(ops.unlink(dir / "b"));
    EXPECT_EQ(ops.unlink(dir / "b").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileOpsTest, WholeFileSystemFlushesAreTheSystemsOnly) {
    write(dir / "a", "1");
    auto fd = ops.open(dir / "a", O_WRONLY);
    ASSERT_TRUE(fd);
    fo::Fd file(ops, *fd);
    EXPECT_TRUE(ops.start_writeback(file.get()));
    EXPECT_TRUE(ops.flush_file_system(dir));
    EXPECT_EQ(ops.flush_file_system(dir / "absent").error(), std::errc::no_such_file_or_directory);
    // A seam built on the plain calls flushes path by path.
    fo::FileOps plain;
    EXPECT_EQ(plain.flush_file_system(dir).error(), std::errc::function_not_supported);
    EXPECT_TRUE(plain.start_writeback(file.get()));
}

}  // namespace
