// Gitignore lines compiled to tokens and matched by walking the set of live
// token positions once over the path: the time is the path's length times
// the pattern's, whatever the pattern, so an ignore file that another
// device wrote cannot make a match blow up.

#include <algorithm>
#include <array>
#include <utility>

#include "encoding/text_unicode.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::local {

namespace fs_ignore {

// Code points of UTF-8 text; a byte that starts no valid sequence is U+FFFD.
std::u32string points(std::string_view text) {
    // The result has one element per decoded sequence or bad byte, never more than the bytes of
    // the text, so the reserve covers it.
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        std::size_t len = 0;
        char32_t c = 0;
        if (b < 0x80) {
            len = 1;
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            c = b & 0x07;
        }
        // The bounds test comes first and the loop below stops at the first byte that is no
        // continuation byte, so nothing past the end of the text is read.
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                c = (c << 6) | (s[i + k] & 0x3F);
            }
        }
        if (!ok) {
            out.push_back(U'\uFFFD');
            // Only the one bad byte is skipped, so the bytes after it get a fresh try: C3 followed
            // by 'A' gives U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Trailing spaces go unless a backslash quotes them.
std::u32string_view trim_trailing(std::u32string_view line) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == U'\\' && i + 1 < line.size()) {
            ++i;
            keep = i + 1;
        } else if (line[i] != U' ') {
            keep = i + 1;
        }
    }
    return line.substr(0, keep);
}

// One named class. The name is what stands between "[:" and ":]", and the test is a plain function
// pointer, so its lambdas can capture nothing.
struct Posix {
    std::string_view name;
    bool (*test)(char32_t);
};

bool in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The size must equal the number of entries: an entry taken out without lowering it would leave an
// empty name with a null test, which "[[::]]" would then find and call.
constexpr std::array<Posix, 12> POSIX{{
    {"alnum", [](char32_t c) { return in_range(c, 'a', 'z') || in_range(c, 'A', 'Z') || in_range(c, '0', '9'); }},
    {"alpha", [](char32_t c) { return in_range(c, 'a', 'z') || in_range(c, 'A', 'Z'); }},
    {"blank", [](char32_t c) { return c == ' ' || c == '\t'; }},
    {"cntrl", [](char32_t c) { return c < 0x20 || c == 0x7F; }},
    {"digit", [](char32_t c) { return in_range(c, '0', '9'); }},
    {"graph", [](char32_t c) { return in_range(c, 0x21, 0x7E); }},
    {"lower", [](char32_t c) { return in_range(c, 'a', 'z'); }},
    {"print", [](char32_t c) { return in_range(c, 0x20, 0x7E); }},
    {"punct", [](char32_t c) {
         return in_range(c, 0x21, 0x2F) || in_range(c, 0x3A, 0x40) || in_range(c, 0x5B, 0x60) ||
                in_range(c, 0x7B, 0x7E);
     }},
    {"space", [](char32_t c) { return c == ' ' || in_range(c, 0x09, 0x0D); }},
    {"upper", [](char32_t c) { return in_range(c, 'A', 'Z'); }},
    {"xdigit", [](char32_t c) { return in_range(c, '0', '9') || in_range(c, 'a', 'f') || in_range(c, 'A', 'F'); }},
}};

// The ranges of a POSIX class, as ranges over ASCII.
void posix_ranges(const Posix& p, std::vector<std::pair<char32_t, char32_t>>& out) {
    // Only ASCII is tried, so no class takes in a letter beyond it. Neighbours are merged: "alnum"
    // becomes the three ranges 0-9, A-Z and a-z. The merge may also lengthen a range the class
    // already held, as '/' before [:digit:] becomes '/' to '9', which covers the same code points.
    for (char32_t c = 0; c < 0x80; ++c) {
        if (!p.test(c)) continue;
        if (!out.empty() && out.back().second + 1 == c) {
            out.back().second = c;
        } else {
            out.emplace_back(c, c);
        }
    }
}

// The reverse of points for one code point, for class names and error texts. U+00E9 becomes C3 A9:
// 0xE9 >> 6 is 3, and its low six bits are 0x29.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// A class after its '['; `i` ends past the closing ']'.
std::expected<Token, std::string> parse_class(std::u32string_view p, std::size_t& i) {
    Token t;
    t.op = Token::Op::Class;
    if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
        t.negated = true;
        ++i;
    }
    // A ']' in first place, also after '!' or '^', is a member and does not close the class:
    // "[]a]" takes ']' or 'a'. A class that is returned therefore has at least one range.
    bool first = true;
    while (i < p.size()) {
        char32_t c = p[i];
        if (c == U']' && !first) {
            ++i;
            return t;
        }
        first = false;
        // Without a ":]" further on, the '[' is an ordinary member and falls through to the code
        // below.
        if (c == U'[' && i + 1 < p.size() && p[i + 1] == U':') {
            const auto end = p.find(U":]", i + 2);
            if (end != std::u32string_view::npos) {
                std::string name;
                for (char32_t n : p.substr(i + 2, end - i - 2)) name += utf8(n);
                const auto* found = std::ranges::find(POSIX, std::string_view(name), &Posix::name);
                if (found == POSIX.end()) return std::unexpected("unknown character class [:" + name + ":]");
                posix_ranges(*found, t.ranges);
                i = end + 2;
                continue;
            }
        }
        // A quoted character is a member whatever it is, so "\]" does not close the class.
        if (c == U'\\') {
            if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
            c = p[++i];
        }
        ++i;
        char32_t hi = c;
        // A '-' just before the closing ']' is no range: "[a-]" takes 'a' or '-'. The upper end
        // may be quoted as well, hence the second look for a backslash.
        if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
            hi = p[i + 1];
            i += 2;
            if (hi == U'\\') {
                if (i >= p.size()) return std::unexpected(std::string("dangling '\\'"));
                hi = p[i++];
            }
            if (hi < c) return std::unexpected("invalid range; '" + utf8(c) + "' > '" + utf8(hi) + "'");
        }
        t.ranges.emplace_back(c, hi);
    }
    return std::unexpected(std::string("unclosed character class; missing ']'"));
}

// Turns a pattern into tokens, or into the reason it cannot be one. An error gives up the whole
// pattern, so no half-read glob is ever matched.
std::expected<std::vector<Token>, std::string> parse_glob(std::u32string_view p) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < p.size()) {
        const char32_t c = p[i];
        if (c == U'\\') {
            if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
            out.push_back(Token{Token::Op::Literal, p[i + 1], false, {}});
            i += 2;
        } else if (c == U'?') {
            out.push_back(Token{Token::Op::One, 0, false, {}});
            ++i;
        } else if (c == U'[') {
            ++i;
            auto t = parse_class(p, i);
            if (!t) return std::unexpected(t.error());
            out.push_back(std::move(*t));
        } else if (c == U'*') {
            std::size_t run = 0;
            while (i + run < p.size() && p[i + run] == U'*') ++run;
            // Both neighbours are looked at before `i` moves past the run, as the test before it
            // needs the run's start. Two or more stars have their special meaning only as a whole
            // path component: in "a**b" they act as a single star.
            const bool after_slash = i == 0 || p[i - 1] == U'/';
            const bool before_slash = i + run == p.size() || p[i + run] == U'/';
            i += run;
            if (run >= 2 && after_slash && before_slash) {
                if (i == p.size()) {
                    // "**" alone, or "/**" at the end: everything (below).
                    out.push_back(Token{Token::Op::All, 0, false, {}});
                } else {
                    // "**/" at the start or "/**/" inside: any folders, or none.
                    out.push_back(Token{Token::Op::Dirs, 0, false, {}});
                    ++i;
                }
            } else if (out.empty() || out.back().op != Token::Op::Star) {
                out.push_back(Token{Token::Op::Star, 0, false, {}});
            }
        } else {
            out.push_back(Token{Token::Op::Literal, c, false, {}});
            ++i;
        }
    }
    return out;
}

bool class_has(const Token& t, char32_t c) {
    bool in = false;
    for (const auto& [lo, hi] : t.ranges) {
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    }
    return in != t.negated;
}

// The live positions of one match, reused between globs.
struct States {
    // Comparing with the generation spares clearing the arrays for every code point: raising `gen`
    // makes all old marks stale at once.
    std::vector<std::uint32_t> mark;  // generation at which a position is live
    std::vector<std::uint32_t> loop;  // the same for the inside of a Dirs token
    // The live positions, each listed once because `mark` is checked before it is added.
    std::vector<std::uint32_t> list;
    // The Dirs tokens that are in the middle of a folder's name, kept apart from `list` because
    // they take code points that the position itself does not.
    std::vector<std::uint32_t> loops;
    std::uint32_t gen = 0;
};

// Walks one path over one token list. Position i means that the tokens before i have matched what
// was read so far, and position size() means that all have. `now` and `next` must be two different
// objects, since a step reads one while it fills the other.
class Run {
  public:
    Run(const std::vector<Token>& t, States& now, States& next) : t_(t), now_(&now), next_(&next) {
        const std::size_t n = t.size() + 1;
        for (States* s : {now_, next_}) {
            // The arrays only grow. Marks left by an earlier pattern do no harm, as their
            // generations are older than the one begin() sets next; new arrays start again from 0,
            // which begin() raises to 1 before anything is marked.
            if (s->mark.size() < n) {
                s->mark.assign(n, 0);
                s->loop.assign(n, 0);
                s->gen = 0;
            }
        }
    }

    bool matches(std::u32string_view path) {
        begin(*now_);
        add(*now_, 0);
        for (char32_t c : path) {
            // No position is left that could take this code point, so the rest of the path cannot
            // change the answer.
            if (now_->list.empty() && now_->loops.empty()) return false;
            begin(*next_);
            step(c);
            std::swap(now_, next_);
        }
        // The last swap made `now_` the set after the final code point, so the end position counts
        // only when the whole path was used up.
        return now_->mark[t_.size()] == now_->gen;
    }

  private:
    static void begin(States& s) {
        // When the counter wraps to 0, marks from long ago could equal a new generation and look
        // live, so both arrays are cleared and counting restarts at 1.
        if (++s.gen == 0) {
            std::ranges::fill(s.mark, 0);
            std::ranges::fill(s.loop, 0);
            s.gen = 1;
        }
        s.list.clear();
        s.loops.clear();
    }

    // A position and what it reaches without a code point.
    void add(States& s, std::size_t i) {
        const std::size_t n = t_.size();
        for (;;) {
            // Whoever marked the position has also followed what it reaches, so stopping here
            // loses nothing. This is what bounds the work for each code point by the pattern's
            // length.
            if (s.mark[i] == s.gen) return;
            s.mark[i] = s.gen;
            s.list.push_back(static_cast<std::uint32_t>(i));
            if (i == n) return;
            const auto op = t_[i].op;
            if (op == Token::Op::Dirs && s.loop[i] != s.gen) {
                s.loop[i] = s.gen;
                s.loops.push_back(static_cast<std::uint32_t>(i));
            }
            // Star, All and Dirs can each match nothing, so the position after them is live too;
            // the other tokens need a code point first.
            if (op != Token::Op::Star && op != Token::Op::All && op != Token::Op::Dirs) return;
            ++i;
        }
    }

    void step(char32_t c) {
        States& s = *next_;
        for (std::uint32_t i : now_->list) {
            // The pattern was already complete but the path goes on, so this position dies.
            if (i == t_.size()) continue;
            const Token& t = t_[i];
            switch (t.op) {
                case Token::Op::Literal:
                    if (c == t.c) add(s, i + 1);
                    break;
                case Token::Op::One:
                    if (c != U'/') add(s, i + 1);
                    break;
                case Token::Op::Class:
                    if (c != U'/' && class_has(t, c)) add(s, i + 1);
                    break;
                case Token::Op::Star:
                    // The token stays live for more, and add() also makes the position after it
                    // live. A slash ends it, which All below does not mind.
                    if (c != U'/') add(s, i);
                    break;
                case Token::Op::All:
                    add(s, i);
                    break;
                case Token::Op::Dirs:
                    break;
            }
        }
        for (std::uint32_t i : now_->loops) {
            if (s.loop[i] != s.gen) {
                s.loop[i] = s.gen;
                s.loops.push_back(i);
            }
            if (c == U'/') add(s, i + 1);
        }
    }

    const std::vector<Token>& t_;
    States* now_;
    States* next_;
};

struct Scratch {
    States a;
    States b;
};

// One pair per thread, so that matching needs no lock and seldom allocates. The reference is for
// one match at a time on the calling thread.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

bool literal_only(const std::vector<Token>& tokens) {
    return std::ranges::all_of(tokens, [](const Token& t) { return t.op == Token::Op::Literal; });
}

// Compares only the tokens' code points, so it holds only for lists that literal_only accepts.
bool equal_literal(const std::vector<Token>& tokens, std::u32string_view s) {
    if (tokens.size() != s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (tokens[i].c != s[i]) return false;
    }
    return true;
}

}  // namespace fs_ignore

bool Glob::matches(std::u32string_view path, std::u32string_view last) const {
    const std::u32string_view subject = basename ? last : path;
    // Plain names need no walk over positions, and a literal matches exactly one code point, so
    // equal lengths and equal code points are the whole test.
    if (fs_ignore::literal_only(tokens)) return fs_ignore::equal_literal(tokens, subject);
    auto& s = fs_ignore::scratch();
    return fs_ignore::Run(tokens, s.a, s.b).matches(subject);
}

// Three outcomes: an error for a line that cannot be read, no value for one that says nothing
// (blank, a comment, or only '!' or '/'), and otherwise a glob.
std::expected<std::optional<Glob>, std::string> compile_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The test is on the raw line, so "\#x" is no comment and parse_glob reads its '#' as a
    // literal.
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Kept in a variable because `p` only points into it.
    const std::u32string all = fs_ignore::points(line);
    std::u32string_view p = fs_ignore::trim_trailing(all);
    Glob g;
    // The marks are peeled off in this order: "!/build/" becomes negated, then folders only, then
    // tied to the top, with "build" left for the tokens.
    if (!p.empty() && p.front() == U'!') {
        g.negated = true;
        p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == U'/') {
        g.dir_only = true;
        p.remove_suffix(1);
    }
    if (p.empty()) return std::nullopt;
    // The closing slash is gone by now, so "build/" still counts as a bare name and matches the
    // last component at any depth. A slash elsewhere ties the pattern to the whole path, and a
    // leading one serves only that purpose.
    if (p.find(U'/') == std::u32string_view::npos) {
        g.basename = true;
    } else if (p.front() == U'/') {
        p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
    }
    auto tokens = fs_ignore::parse_glob(p);
    if (!tokens) return std::unexpected(tokens.error());
    g.tokens = std::move(*tokens);
    return g;
}

Matcher Matcher::compile(std::string_view text, std::string_view source) {
    // Owns the text that the line views below point into.
    const std::string whole = velkaron_encoding::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    Matcher m;
    std::string_view rest = whole;
    for (;;) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        auto g = compile_line(line);
        if (!g) {
            // A line that cannot be read is logged and left out; the lines around it still count.
            logger("velkarond::fs::local").debug("{} in /{}: {}", IGNORE_FILE, source, g.error());
        } else if (*g) {
            m.globs_.push_back(std::move(**g));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return m;
}

Verdict Matcher::match_points(std::u32string_view path, bool is_dir) const {
    const auto slash = path.rfind(U'/');
    const std::u32string_view last = slash == std::u32string_view::npos ? path : path.substr(slash + 1);
    // Backwards, so the last line that matches decides. With "*.log" and then "!keep.log",
    // "keep.log" gives Keep and "other.log" gives Ignore.
    for (auto g = globs_.rbegin(); g != globs_.rend(); ++g) {
        if (g->dir_only && !is_dir) continue;
        if (g->matches(path, last)) return g->negated ? Verdict::Keep : Verdict::Ignore;
    }
    // Distinct from Keep: no line spoke about this path at all.
    return Verdict::None;
}

// Judges the path alone, without asking whether a folder above it is ignored; match_with_parents
// does that.
Verdict Matcher::match(std::string_view path, bool is_dir) const {
    return match_points(fs_ignore::points(path), is_dir);
}

Verdict Matcher::match_with_parents(std::string_view path, bool is_dir) const {
    if (globs_.empty()) return Verdict::None;
    const std::u32string p = fs_ignore::points(path);
    const std::u32string_view v = p;
    // A folder on the way that is ignored hides what is below it, and
    // nothing below can take that back.
    for (std::size_t at = v.find(U'/'); at != std::u32string_view::npos; at = v.find(U'/', at + 1)) {
        // A leading slash would give an empty folder name.
        if (at == 0) continue;
        // Whatever has something below it is a folder, hence `true`. With "build/" and then
        // "!build/keep.txt", the prefix "build" already answers Ignore for "build/keep.txt". A
        // Keep for a folder settles nothing, and the walk goes on.
        if (match_points(v.substr(0, at), true) == Verdict::Ignore) return Verdict::Ignore;
    }
    return match_points(v, is_dir);
}

// The matcher is const and matching writes only to the calling thread's scratch, so several
// threads may share one.
std::shared_ptr<const Matcher> matcher(std::string_view text, std::string_view source) {
    return std::make_shared<const Matcher>(Matcher::compile(text, source));
}

const Matcher& built_in() {
    // Compiled once, at the first call. None of these patterns has a slash, so each matches a name
    // in any folder, and the two with a '#' near the front start with a dot, which keeps them from
    // being comments.
    static const Matcher rules = Matcher::compile(
        ".~lock.*#\n~$*\n.*.swp\n.*.swo\n.#*\n.goutputstream-*\n.DS_Store\nThumbs.db", "");
    return rules;
}

}  // namespace velkarond::fs::local
