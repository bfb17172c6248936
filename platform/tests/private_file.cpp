/*
 * Checks that a private file is replaced as a whole: new content goes to a sibling temporary name
 * and reaches the target by rename, so a write that fails before the rename leaves the old
 * content. Each test works in its own fresh folder under /tmp, held in the fixture and removed
 * afterwards. Most tests call the write on the real system; one passes in its own file operations
 * to make a folder's flush fail. The last runs a writer in a child process and kills it.
 */
#include "platform/private_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

namespace {

using namespace velkaron_platform;
namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velkaron-private-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file that cannot be opened reads as an empty string.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The span borrows the string's bytes. A temporary, as in bytes("first"), lives until the end
    // of the full expression, which covers the write call but not a span kept in a variable.
    static std::span<const std::uint8_t> bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path dir;
};

TEST_F(PrivateFile, TemporaryNameReplacesTheExtension) {
    struct Case {
        const char* target;
        const char* tmp;
    };
    // Only the last extension goes, so a.b.json gives a.b.tmp, and a name without one gains .tmp.
    // Targets differing only in extension, such as link.json and link.toml, share one temporary
    // name.
    for (const Case c :
         {Case{"/d/config.toml", "/d/config.tmp"}, Case{"/d/device.key", "/d/device.tmp"},
          Case{"/d/lock", "/d/lock.tmp"}, Case{"/d/link.json", "/d/link.tmp"},
          Case{"/d/link.toml", "/d/link.tmp"}, Case{"/d/a.b.json", "/d/a.b.tmp"}}) {
        EXPECT_EQ(private_file::temporary_path(c.target), fs::path(c.tmp)) << c.target;
    }
}

TEST_F(PrivateFile, WritesOwnerOnlyAndReplaces) {
    const fs::path target = dir / "config.toml";
    ASSERT_TRUE(private_file::write(target, bytes("first")));
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));

    // A temporary file left behind with wide permissions does not widen the
    // new file.
    { std::ofstream(dir / "config.tmp") << "stale leftover that is longer"; }
    ::chmod((dir / "config.tmp").c_str(), 0666);
    // The leftover is longer than "second", so any of its bytes that survived would show at the
    // end.
    ASSERT_TRUE(private_file::write(target, bytes("second")));
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(mode_of(target), 0600u);

    ASSERT_TRUE(private_file::write(target, bytes("")));
    EXPECT_EQ(read(target), "");
}

TEST_F(PrivateFile, FailureLeavesOldContent) {
    const fs::path target = dir / "device.key";
    ASSERT_TRUE(private_file::write(target, bytes("old")));

    fs::create_directory(dir / "device.tmp");  // the temporary cannot be made
    auto r = private_file::write(target, bytes("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_EQ(read(target), "old");
    // Frees the temporary name for the link made below.
    fs::remove(dir / "device.tmp");

    // A link planted at the temporary name is not followed.
    const fs::path victim = dir / "victim";
    { std::ofstream(victim) << "keep me"; }
    fs::create_symlink(victim, dir / "device.tmp");
    EXPECT_FALSE(private_file::write(target, bytes("new")));
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_EQ(read(target), "old");

    // The target's folder must already exist; the write does not create it.
    EXPECT_FALSE(private_file::write(dir / "missing" / "x.json", bytes("x")));
}

// The system's calls, but a flush of a folder fails with `error`.
class FolderFlushFails : public file_ops::FileOps {
  public:
    explicit FolderFlushFails(std::errc error) : error_(error) {}
    file_ops::Result<int> open(const file_ops::Path& path, int flags) override {
        auto fd = file_ops::FileOps::open(path, flags);
        // Remembers folder descriptors, since fsync gets only a number and could not tell a folder
        // from a file.
        if (fd && (flags & O_DIRECTORY) != 0) {
            std::lock_guard lock(mutex_);
            folders_.insert(*fd);
        }
        return fd;
    }
    file_ops::Result<void> fsync(int fd) override {
        {
            std::lock_guard lock(mutex_);
            if (folders_.contains(fd)) {
                ++failed;
                return std::unexpected(std::make_error_code(error_));
            }
        }
        return file_ops::FileOps::fsync(fd);
    }
    file_ops::Result<void> close(int fd) override {
        {
            std::lock_guard lock(mutex_);
            // Forgotten before the real close: once closed, the number may be handed to another
            // open, and erasing it later could drop that new folder.
            folders_.erase(fd);
        }
        return file_ops::FileOps::close(fd);
    }
    int failed = 0;

  private:
    std::errc error_;
    std::mutex mutex_;
    std::set<int> folders_;
};

// After the rename only the folder's flush makes the new name outlast a
// power loss: a write whose folder cannot be flushed is not reported done.
TEST_F(PrivateFile, AFolderThatCannotBeFlushedFailsTheWrite) {
    const fs::path target = dir / "peers.json";
    ASSERT_TRUE(private_file::write(target, bytes("old")));
    for (const std::errc error : {std::errc::io_error, std::errc::no_space_on_device}) {
        FolderFlushFails ops(error);
        auto r = private_file::write(ops, target, bytes("new"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
        // Exactly one failure: the folder's flush is not retried.
        EXPECT_EQ(ops.failed, 1);
        // The rename happened: readers see the new content.
        EXPECT_EQ(read(target), "new");
        // Puts "old" back through the real calls, so that "new" in the next round comes from that
        // round's rename.
        ASSERT_TRUE(private_file::write(target, bytes("old")));
    }
}

// A writer killed at any moment leaves the old or the new file, never a mix;
// a reader meanwhile always sees one whole version.
TEST_F(PrivateFile, NeverTorn) {
    const fs::path target = dir / "state.json";
    // Both letter and length differ, so a mix or a cut shows: 100,000 b's equal neither version.
    const std::string a(100'000, 'a');
    const std::string b(150'000, 'b');
    ASSERT_TRUE(private_file::write(target, bytes(a)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0;; ++i) {
            // Starts with b, as the file already holds a. _exit keeps the child from running the
            // test program's exit handlers.
            if (!private_file::write(target, bytes(i % 2 ? a : b))) ::_exit(2);
        }
    }
    int reads = 0;
    for (; reads < 300; ++reads) {
        const std::string now = read(target);
        ASSERT_TRUE(now == a || now == b) << "torn read of " << now.size() << " bytes";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read after waitpid has reaped the child, so no writer is left to change the file.
    const std::string last = read(target);
    EXPECT_TRUE(last == a || last == b);
}

}  // namespace
