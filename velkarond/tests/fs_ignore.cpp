// Ignore rules: gitignore lines against paths, lines that do not compile,
// and the walk of a tree's ignore files up to the built-in rules.

#include <gtest/gtest.h>

#include "blob/store.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_ignore_test {

namespace local = velkarond::fs::local;
namespace vtree = velkarond::fs::tree;
using local::Verdict;

// The rules are the text of a whole ignore file, lines split by \n. is_dir speaks of the last part
// of the path only; the parts before it are folders in any case.
struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    Verdict expected;
};

TEST(FsIgnoreMatcher, LinesAgainstPaths) {
    const Case cases[] = {
        {"*.log", "a.log", false, Verdict::Ignore},
        {"*.log", "deep/er/a.log", false, Verdict::Ignore},
        {"*.log", "a.logx", false, Verdict::None},
        {"*.log\n!keep.log", "keep.log", false, Verdict::Keep},
        {"!keep.log\n*.log", "keep.log", false, Verdict::Ignore},
        {"# a comment\n\n", "# a comment", false, Verdict::None},
        {"\\#hash", "#hash", false, Verdict::Ignore},
        {"\\!bang", "!bang", false, Verdict::Ignore},
        {"trail   ", "trail", false, Verdict::Ignore},
        {"trail\\ ", "trail ", false, Verdict::Ignore},
        {"trail\\ ", "trail", false, Verdict::None},
        {"crlf\r", "crlf", false, Verdict::Ignore},
        {"build/", "build", true, Verdict::Ignore},
        {"build/", "build", false, Verdict::None},
        {"build/", "build/out.o", false, Verdict::Ignore},
        {"build/", "src/build/x/y.o", false, Verdict::Ignore},
        {"/top", "top", false, Verdict::Ignore},
        {"/top", "sub/top", false, Verdict::None},
        {"doc/*.txt", "doc/a.txt", false, Verdict::Ignore},
        {"doc/*.txt", "doc/x/a.txt", false, Verdict::None},
        {"doc/*.txt", "x/doc/a.txt", false, Verdict::None},
        {"a?c", "abc", false, Verdict::Ignore},
        {"a?c", "a/c", false, Verdict::None},
        {"a?c", "a\xc3\xa9" "c", false, Verdict::Ignore},
        {"[abc].txt", "b.txt", false, Verdict::Ignore},
        {"[!abc].txt", "b.txt", false, Verdict::None},
        {"[^abc].txt", "d.txt", false, Verdict::Ignore},
        {"[a-c]x", "bx", false, Verdict::Ignore},
        {"[]]x", "]x", false, Verdict::Ignore},
        {"[[:digit:]]*", "7up", false, Verdict::Ignore},
        {"[[:digit:]]*", "up", false, Verdict::None},
        {"**/foo", "foo", false, Verdict::Ignore},
        {"**/foo", "a/b/foo", false, Verdict::Ignore},
        {"**/foo/bar", "x/foo/bar", false, Verdict::Ignore},
        {"abc/**", "abc/x/y", false, Verdict::Ignore},
        {"abc/**", "abc", true, Verdict::None},
        {"a/**/b", "a/b", false, Verdict::Ignore},
        {"a/**/b", "a/x/y/b", false, Verdict::Ignore},
        {"a/**/b", "a/xb", false, Verdict::None},
        {"a**b", "axxb", false, Verdict::Ignore},
        {"a**b", "ax/xb", false, Verdict::None},
        {"**", "any/thing", false, Verdict::Ignore},
        {"Case", "case", false, Verdict::None},
        {"{a,b}", "a", false, Verdict::None},
        {"{a,b}", "{a,b}", false, Verdict::Ignore},
        // An ignored folder hides what is below it; nothing below takes that back.
        {"out/\n!out/keep", "out/keep", false, Verdict::Ignore},
    };
    for (const auto& c : cases) {
        const auto m = local::Matcher::compile(c.rules, "");
        // Parents are tried as folders too. That is why "build/" ignores build/out.o, which is no
        // folder itself, but leaves a plain file named build alone.
        EXPECT_EQ(m.match_with_parents(c.path, c.is_dir), c.expected) << c.rules << " | " << c.path;
    }
}

TEST(FsIgnoreMatcher, LinesThatDoNotCompileAreLeftOut) {
    // In turn: a bracket never closed, a backslash with nothing after it, a range that runs
    // backwards, and a character class that does not exist.
    const char* bad[] = {"[abc", "trailing\\", "[z-a]", "[[:nope:]]"};
    for (const char* line : bad) {
        EXPECT_FALSE(local::compile_line(line)) << line;
        const auto m = local::Matcher::compile(line, "photos");
        EXPECT_EQ(m.size(), 0u) << line;
        EXPECT_EQ(m.match_with_parents("abc", false), Verdict::None);
    }
    // The good lines of the text stay.
    const auto m = local::Matcher::compile("[abc\n*.tmp", "");
    // Two lines went in and one is counted: a bad line drops out alone and does not void the rest
    // of the text.
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.match("x.tmp", false), Verdict::Ignore);
}

TEST(FsIgnoreMatcher, BuiltInRules) {
    const auto& b = local::built_in();
    for (const char* ignored : {".~lock.report.odt#", "~$budget.xlsx", ".notes.txt.swp", ".a.swo", ".#draft",
                                ".goutputstream-XYZ", ".DS_Store", "Thumbs.db", "deep/in/.DS_Store"}) {
        EXPECT_EQ(b.match_with_parents(ignored, false), Verdict::Ignore) << ignored;
    }
    // Near misses of the built-in rules: a.swp lacks the leading dot that .notes.txt.swp has, and
    // thumbs.db differs from Thumbs.db only in case.
    for (const char* kept : {"notes.txt", "swp", "DS_Store", "thumbs.db", "a.swp"}) {
        EXPECT_EQ(b.match_with_parents(kept, false), Verdict::None) << kept;
    }
}

// A tree with folders and ignore files of inline content.
class FsIgnoreTree : public ::testing::Test {
  protected:
    // Returns the inode number, which the tests pass on as the parent of deeper folders and of
    // rules.
    std::uint64_t folder(std::uint64_t parent, const std::string& name) {
        const auto ino = tree.alloc(vtree::Kind::dir());
        tree.attach(ino, parent, name);
        return ino;
    }
    // The text is stored inline, so the store can stay empty. The size is set by hand to agree
    // with the content.
    std::uint64_t rules(std::uint64_t parent, const std::string& text) {
        const auto ino = tree.alloc(vtree::Kind::file());
        auto& i = tree.at(ino);
        i.content = vtree::Content::inline_bytes(vtree::Bytes(text.begin(), text.end()));
        i.size = text.size();
        tree.attach(ino, parent, std::string(local::IGNORE_FILE));
        return ino;
    }
    bool ignored(std::uint64_t folder, const std::string& name, bool is_dir = false) {
        return tree.ignored(store, folder, name, is_dir);
    }

    TempDir dir;
    // Declared after dir because its paths come from it: members are built in this order and
    // destroyed in reverse, so the folder outlives the tree.
    vtree::Tree tree{dir.path() / "state", dir.path() / "local"};
    velkaron_blob::store::MemStore store;
};

// The nearest folder's rules are asked first, then those of each folder above, and the built-in
// ones last; the first that has a verdict settles it.
TEST_F(FsIgnoreTree, FolderRulesAndBuiltIns) {
    const auto root = tree.root;
    const auto docs = folder(root, "docs");
    const auto logs = folder(docs, "logs");
    rules(root, "build/\n");
    EXPECT_TRUE(ignored(root, "build", true));
    EXPECT_TRUE(ignored(docs, "build", true));
    EXPECT_FALSE(ignored(root, "build", false));
    const auto build = folder(root, "build");
    // No line names a.o. It is ignored because its folder matches "build/" in the root's rules.
    EXPECT_TRUE(ignored(build, "a.o"));

    rules(docs, "*.log\n");
    rules(logs, "!keep.log\n");
    // The rules in logs say keep before "*.log" in docs is reached. other.log finds no match in
    // logs and falls through to docs, which ignores it.
    EXPECT_FALSE(ignored(logs, "keep.log"));
    EXPECT_TRUE(ignored(logs, "other.log"));
    EXPECT_TRUE(ignored(docs, "top.log"));
    // Rules work downwards only: the "*.log" line in docs says nothing about the folder above it.
    EXPECT_FALSE(ignored(root, "top.log"));

    EXPECT_TRUE(ignored(docs, ".DS_Store"));
    EXPECT_TRUE(ignored(docs, ".draft.swp"));
    const auto mac = folder(root, "mac");
    rules(mac, "!.DS_Store\n");
    // A folder's own line can take back a built-in rule, but just for what it names: .x.swp in the
    // same folder stays ignored.
    EXPECT_FALSE(ignored(mac, ".DS_Store"));
    EXPECT_FALSE(ignored(mac, "x.swp"));
    EXPECT_TRUE(ignored(mac, ".x.swp"));
}

// Covers a folder and a symlink that bear the ignore file's name. The link's target is itself a
// valid rule, "*.log", so x.log would be ignored if the target were read as the text.
TEST_F(FsIgnoreTree, IgnoreFileThatIsNoFileHasNoEffect) {
    const auto root = tree.root;
    const auto a = folder(root, "a");
    folder(a, std::string(local::IGNORE_FILE));
    EXPECT_FALSE(ignored(a, "x.log"));
    const auto b = folder(root, "b");
    const auto link = tree.alloc(vtree::Kind::symlink());
    tree.at(link).target = "*.log";
    tree.attach(link, b, std::string(local::IGNORE_FILE));
    EXPECT_FALSE(ignored(b, "x.log"));
}

// There is no ignore file here and the name matches no built-in rule, so the folder's local flag
// alone gives the answer.
TEST_F(FsIgnoreTree, LocalFolderIgnoresEverythingInIt) {
    const auto kept = folder(tree.root, "kept");
    tree.at(kept).local = true;
    EXPECT_TRUE(ignored(kept, "anything"));
}

TEST_F(FsIgnoreTree, MatcherCacheIsEmptiedPastItsBound) {
    const auto a = folder(tree.root, "a");
    // Runs MATCHER_CACHE + 2 times with a new text each time (x0, x1, ...). If each compiled
    // matcher were kept, the cache would end one above the limit checked below. The verdicts are
    // dropped, as only the filling matters.
    for (std::size_t n = 0; n <= vtree::Tree::MATCHER_CACHE + 1; ++n) {
        const std::map<std::uint64_t, std::string> texts{{a, "x" + std::to_string(n)}};
        tree.ignored_by(vtree::Tree::ignored_in(texts), a, "y", false);
    }
    EXPECT_LE(tree.matchers.size(), vtree::Tree::MATCHER_CACHE + 1);
    // An unchanged text is compiled once.
    const std::map<std::uint64_t, std::string> same{{a, "z"}};
    tree.ignored_by(vtree::Tree::ignored_in(same), a, "y", false);
    // Taken after the first lookup of "z", since that one may add an entry or empty the cache. The
    // second lookup has the same text and must leave the size as it is.
    const auto size = tree.matchers.size();
    tree.ignored_by(vtree::Tree::ignored_in(same), a, "y", false);
    EXPECT_EQ(tree.matchers.size(), size);
}

}  // namespace fs_ignore_test

}  // namespace
