#pragma once
// Ignore rules in gitignore syntax, matched in time linear in pattern and
// path (a set of states walked once over the path, never a backtracking
// search), since ignore files come from other devices; and the helpers of
// the mounted view's local folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blob/store.hpp"
#include "velkarond/files/mounted/tree.hpp"

namespace velkarond::fs::local {

using tree::Bytes;

enum class Verdict : std::uint8_t { None, Ignore, Keep };

// One compiled glob: code points and wildcards.
struct Token {
    enum class Op : std::uint8_t {
        Literal,  // `c`
        One,      // ?: one code point but '/'
        Class,    // [...]: one code point but '/' in (or, negated, out of) the ranges
        Star,     // *: any run without '/'
        Dirs,     // **/ and /**/: nothing, or any run ending in '/'
        All,      // /** at the end: any run
    };
    Op op = Op::Literal;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Glob {
    std::vector<Token> tokens;
    bool negated = false;
    bool dir_only = false;
    // No '/' but a trailing one: matched against the last component only.
    bool basename = false;

    bool matches(std::u32string_view path, std::u32string_view last) const;
};

// One gitignore line: none for a blank line or a comment, else the glob or
// why it does not compile.
std::expected<std::optional<Glob>, std::string> compile_line(std::string_view line);

class Matcher {
  public:
    Matcher() = default;
    // Never fails: a line that does not compile is left out and logged at
    // debug level with the source (a folder's tree path).
    static Matcher compile(std::string_view text, std::string_view source);

    // The last matching line's verdict for the path alone.
    Verdict match(std::string_view path, bool is_dir) const;
    // With the path's parent folders, the gitignore way: a folder that is
    // ignored ignores everything below it.
    Verdict match_with_parents(std::string_view path, bool is_dir) const;
    std::size_t size() const { return globs_.size(); }

  private:
    Verdict match_points(std::u32string_view path, bool is_dir) const;

    std::vector<Glob> globs_;
};

inline constexpr std::string_view IGNORE_FILE = ".velkaronignore";
inline constexpr std::size_t SMALL_LIMIT = 1024 * 1024;

std::shared_ptr<const Matcher> matcher(std::string_view text, std::string_view source);
// The eight built-in patterns, compiled once.
const Matcher& built_in();
// At most the first 1 MiB of a file inode's content.
Bytes read_small(velkaron_blob::store::ObjectStore& store, const tree::Inode& inode);
// A folder's key under the local root: its node id in hex, or "new-" and
// its inode number.
std::string key(const tree::Inode& inode);
tree::SystemTime mtime_of(const std::filesystem::directory_entry& entry);

}  // namespace velkarond::fs::local
