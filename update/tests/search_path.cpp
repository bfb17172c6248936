/*
 * Checks two lookups over PATH: whether a folder is listed, and whether a program's file is found
 * in a listed folder. Each test sets PATH through a ScopedEnv before asking.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/ctx.hpp"
#include "update/tests/scratch.hpp"

namespace {

using namespace velkaron_update::system;
using velkaron_update::testing::ScopedEnv;
using velkaron_update::testing::ScratchDir;
using velkaron_update::testing::write_file;
namespace fs = std::filesystem;

TEST(UpdateSearchPath, DirOnPathComparesComponents) {
    struct Case {
        const char* path;
        const char* dir;
        bool found;
    };
    // Doubled slashes, "." and a trailing slash make no difference, but whole components must
    // match: /a/bc is not /a/b.
    const Case cases[] = {
        {"/usr/bin:/a/b/", "/a/b", true},
        {"/usr/bin:/a/b", "/a/b/", true},
        {"/a//b", "/a/b", true},
        {"/a/./b", "/a/b", true},
        {"/a/b/c", "/a/b", false},
        {"/a/bc", "/a/b", false},
        {"a/b", "/a/b", false},
        {"", "/a/b", false},
    };
    for (const Case& c : cases) {
        ScopedEnv env{{"PATH", c.path}};
        EXPECT_EQ(dir_on_path(c.dir), c.found) << c.path << " " << c.dir;
    }
    ScopedEnv unset{{"PATH", std::nullopt}};
    EXPECT_FALSE(dir_on_path("/a/b"));
}

TEST(UpdateSearchPath, OnPathWantsARegularFile) {
    ScratchDir dir;
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two" / "velkaron-tool");
    write_file(dir / "one" / "fusermount-test", "");
    // The folder "two" comes first, so finding the file means searching past the first entry.
    const std::string path = (dir / "two").string() + ":" + (dir / "one").string();
    ScopedEnv env{{"PATH", path}};
    // write_file sets no execute permission, so being a regular file is enough.
    EXPECT_TRUE(on_path("fusermount-test"));
    EXPECT_FALSE(on_path("velkaron-tool")) << "a folder named like the program";
    EXPECT_FALSE(on_path("missing"));
    // Nested inside env: destruction runs in reverse, so PATH returns to the scratch value and
    // then to the original.
    ScopedEnv unset{{"PATH", std::nullopt}};
    EXPECT_FALSE(on_path("fusermount-test"));
}

}  // namespace
