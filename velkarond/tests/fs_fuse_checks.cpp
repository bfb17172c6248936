// The FUSE callbacks' checks of what the kernel hands them: names, and the
// folders a mount may take.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "velkarond/files/mounted/fuse.hpp"

namespace {

namespace fs_fuse_checks_test {

namespace fuse = velkarond::fs::fuse;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Each row pairs a name with the errno value the check returns, 0 meaning accepted. Rows with two
// faults pin which one is reported: 300 letters and a slash make 301 bytes, yet the answer is
// EINVAL, so the slash outranks the length.
TEST(FuseNames, EveryNameTheViewCannotHoldIsRefused) {
    const struct {
        const char* what;
        // A std::string, since the rows with a NUL carry it inside the name: the s suffix keeps
        // all three bytes of "a\0b", where a plain literal would end at the NUL.
        std::string name;
        int answer;
    } cases[] = {
        {"a plain name", "notes.txt", 0},
        {"a name with spaces and accents", "Résumé final (2).pdf", 0},
        {"a dot file", ".velkaronignore", 0},
        {"three dots", "...", 0},
        {"255 bytes", std::string(255, 'a'), 0},
        {"a letter cut off at the end", std::string(254, 'a') + "\xc3", EILSEQ},
        {"128 two-byte letters, 256 bytes", [] { std::string s; for (int k = 0; k < 128; ++k) s += "\xc3\xa9"; return s; }(), ENAMETOOLONG},
        {"empty", "", EINVAL},
        {"the folder itself", ".", EINVAL},
        {"the folder above", "..", EINVAL},
        {"a slash inside", "a/b", EINVAL},
        {"a slash alone", "/", EINVAL},
        {"a climb out", "../etc", EINVAL},
        {"a NUL inside", "a\0b"s, EINVAL},
        {"a NUL alone", "\0"s, EINVAL},
        {"256 bytes", std::string(256, 'a'), ENAMETOOLONG},
        {"a long name with a slash", std::string(300, 'a') + "/", EINVAL},
        {"bytes that are not UTF-8", "caf\xe9", EILSEQ},
        {"an overlong encoding of a slash", "a\xc0\xaf", EILSEQ},
    };
    for (const auto& c : cases) EXPECT_EQ(fuse::check_name(c.name), c.answer) << c.what;
}

class FuseFolders : public ::testing::Test {
  protected:
    // The process id and test name keep tests running side by side out of each other's folder.
    // Removing it first clears what an interrupted run with the same id left.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("fuse-folders-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(FuseFolders, AFileOrAPathUnderOneIsRefusedAndNothingIsMade) {
    std::ofstream(dir / "file") << "kept";
    fs::create_directories(dir / "full");
    std::ofstream(dir / "full" / "mine.txt") << "mine";

    EXPECT_TRUE(fuse::check_folder(dir / "full")) << "a folder that holds files";
    EXPECT_TRUE(fuse::check_folder(dir / "new" / "deeper")) << "a folder to make";
    // Has to come before prepare_folder below, which does make this folder.
    EXPECT_FALSE(fs::exists(dir / "new")) << "checking makes nothing";

    auto file = fuse::check_folder(dir / "file");
    ASSERT_FALSE(file);
    // The whole message is compared, so a change of its wording has to be made here too.
    EXPECT_EQ(file.error().message(),
              "cannot mount at " + (dir / "file").string() + ": that is a file, not a folder. Nothing was changed.");
    // The path does not exist, but its parent is a file, so no folder could be made there;
    // checking and preparing both refuse it.
    EXPECT_FALSE(fuse::check_folder(dir / "file" / "below"));
    EXPECT_FALSE(fuse::prepare_folder(dir / "file" / "below"));

    ASSERT_TRUE(fuse::prepare_folder(dir / "new" / "deeper"));
    EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));
    ASSERT_TRUE(fuse::prepare_folder(dir / "full"));
    std::string mine;
    // Reads a single word, which is enough because the content has no spaces.
    std::ifstream(dir / "full" / "mine.txt") >> mine;
    EXPECT_EQ(mine, "mine") << "the folder's own files are left alone";
}

// An ordinary folder with no mount on it counts as success, not as an error.
TEST_F(FuseFolders, AFolderNothingIsMountedAtHasNothingStale) {
    EXPECT_TRUE(fuse::clear_stale(dir));
}

}  // namespace fs_fuse_checks_test

}  // namespace
