// Ignore rules from arbitrary text against arbitrary paths: nothing
// aborts, and on small inputs every line's match agrees with a plain
// recursive matcher over the same tokens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "velkarond/files/mounted/local.hpp"

namespace {

namespace fs_ignore_fuzz {

namespace local = velkarond::fs::local;
using Op = local::Token::Op;

// memo: 0 unknown, 1 no, 2 yes.
bool reference(const std::vector<local::Token>& t, std::u32string_view p, std::size_t ti, std::size_t pi,
               std::vector<std::uint8_t>& memo) {
    // One row per token index and one column per path position, both counting the end: 3 tokens
    // and 5 points need 4 * 6 = 24 cells, and (2, 4) is cell 16. The reference stays valid through
    // the recursion because memo is never resized, and each call moves on to ti + 1, so no cell is
    // asked for while it is still being worked out.
    auto& m = memo[ti * (p.size() + 1) + pi];
    if (m != 0) return m == 2;
    bool ok = false;
    if (ti == t.size()) {
        // The tokens must use up the whole path; a leftover point is a mismatch.
        ok = pi == p.size();
    } else {
        const auto& tok = t[ti];
        const bool has = pi < p.size();
        const char32_t c = has ? p[pi] : 0;
        switch (tok.op) {
            case Op::Literal:
                ok = has && c == tok.c && reference(t, p, ti + 1, pi + 1, memo);
                break;
            case Op::One:
                ok = has && c != U'/' && reference(t, p, ti + 1, pi + 1, memo);
                break;
            case Op::Class: {
                bool in = false;
                // Ranges include both ends. A negated class with no ranges takes any point but a
                // slash.
                for (const auto& [lo, hi] : tok.ranges) in = in || (c >= lo && c <= hi);
                ok = has && c != U'/' && in != tok.negated && reference(t, p, ti + 1, pi + 1, memo);
                break;
            }
            case Op::Star:
                for (std::size_t k = pi; !ok; ++k) {
                    ok = reference(t, p, ti + 1, k, memo);
                    // The stop comes after the try, so the star can end just before a slash: from
                    // 0 in `ab/c` it tries 0, 1 and 2. The end is tested first, as p[k] must not
                    // be read there.
                    if (k == p.size() || p[k] == U'/') break;
                }
                break;
            case Op::All:
                for (std::size_t k = pi; k <= p.size() && !ok; ++k) ok = reference(t, p, ti + 1, k, memo);
                break;
            case Op::Dirs:
                // Continues here or just after any later slash, so only whole directories are
                // skipped: from 0 in `a/b/c` it tries 0, 2 and 4.
                ok = reference(t, p, ti + 1, pi, memo);
                for (std::size_t k = pi + 1; k <= p.size() && !ok; ++k) {
                    if (p[k - 1] == U'/') ok = reference(t, p, ti + 1, k, memo);
                }
                break;
        }
    }
    m = ok ? 2 : 1;
    return ok;
}

std::u32string ascii_points(std::string_view s) {
    std::u32string out;
    for (unsigned char c : s) out.push_back(c < 0x80 ? c : U'\uFFFD');
    return out;
}

}  // namespace fs_ignore_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fs_ignore_fuzz;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto cut = all.find('\0');
    const std::string_view rules = all.substr(0, cut);
    // Without a NUL the whole input is rules and the path text is empty.
    const std::string_view paths = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    const auto m = local::Matcher::compile(rules, "fuzz");
    std::vector<std::string_view> list;
    // The `<=` keeps a last empty piece, so empty text still gives one empty path, and a trailing
    // newline adds one.
    for (std::size_t at = 0; at <= paths.size();) {
        const auto end = std::min(paths.find('\n', at), paths.size());
        list.push_back(paths.substr(at, end - at));
        at = end + 1;
    }
    for (const auto path : list) {
        (void)m.match_with_parents(path, false);
        (void)m.match_with_parents(path, true);
    }
    // Each line's glob against the reference, on ASCII inputs small enough.
    if (rules.size() > 256) return 0;
    for (std::size_t at = 0; at <= rules.size();) {
        const auto end = std::min(rules.find('\n', at), rules.size());
        const auto line = rules.substr(at, end - at);
        at = end + 1;
        auto g = local::compile_line(line);
        if (!g || !*g) continue;
        for (const auto path : list) {
            if (path.size() > 64) continue;
            bool ascii = true;
            for (unsigned char c : path) ascii = ascii && c < 0x80;
            if (!ascii) continue;
            const auto p = ascii_points(path);
            const auto slash = p.rfind(U'/');
            const std::u32string_view last = slash == std::u32string::npos ? std::u32string_view(p)
                                                                          : std::u32string_view(p).substr(slash + 1);
            // A basename glob sees only what follows the last slash, `c` for `a/b/c`. The matcher
            // under test is handed both forms and has to choose the same one.
            const std::u32string_view subject = (*g)->basename ? last : std::u32string_view(p);
            std::vector<std::uint8_t> memo(((*g)->tokens.size() + 1) * (subject.size() + 1), 0);
            if ((*g)->matches(p, last) != reference((*g)->tokens, subject, 0, 0, memo)) std::abort();
        }
    }
    return 0;
}
