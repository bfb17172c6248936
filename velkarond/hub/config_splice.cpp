// Rewriting the `daemon` item of a settings text while every other byte
// stays. The text has been read by the TOML parser already; this only finds
// where statements begin and end:
//   - a piece of `daemon` is a root key/value whose key starts with `daemon`
//     (`daemon.name = ..`, `daemon = {..}`), or a section whose header's key
//     starts with `daemon` (`[daemon]`, `[daemon.keep_old_spaces]`,
//     `[[daemon]]`), from its header line to the end of its last key/value
//     line (comments and blank lines after that belong to what follows);
//   - the new table goes where the first section piece stood; when `daemon`
//     had root keys it goes after the last root key/value instead, since a
//     header there would capture the root keys that follow; with no piece at
//     all it is appended.
// The caller checks that the result parses to the same other items.

#include <optional>
#include <utility>
#include <vector>

#include "velkarond/hub/config_toml.hpp"

namespace velkarond::config::detail {

namespace {

struct Lexer {
    std::string_view s;
    std::size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    char peek(std::size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
    bool starts(std::string_view t) const { return i <= s.size() && s.substr(i).starts_with(t); }
    void skip_blanks() {
        while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    // Up to the line break, which is left.
    void skip_comment() {
        while (!at_end() && s[i] != '\n') ++i;
    }
    bool newline() {
        if (peek() == '\n') {
            i += 1;
            return true;
        }
        if (peek() == '\r' && peek(1) == '\n') {
            i += 2;
            return true;
        }
        return false;
    }
    // Blanks, a comment, then the line break or the end of the text.
    bool line_end() {
        skip_blanks();
        if (peek() == '#') skip_comment();
        return at_end() || newline();
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool append_utf8(std::string& out, std::uint32_t cp) {
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return true;
}

// One key part, decoded: bare, "basic" (with escapes) or 'literal'.
std::optional<std::string> key_part(Lexer& x) {
    std::string out;
    if (x.peek() == '"') {
        ++x.i;
        while (true) {
            if (x.at_end() || x.peek() == '\n') return std::nullopt;
            const char c = x.s[x.i];
            if (c == '"') {
                ++x.i;
                return out;
            }
            if (c != '\\') {
                out += c;
                ++x.i;
                continue;
            }
            const char e = x.peek(1);
            x.i += 2;
            switch (e) {
                case 'b': out += '\b'; break;
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'f': out += '\f'; break;
                case 'r': out += '\r'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'u':
                case 'U': {
                    const int n = e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    for (int k = 0; k < n; ++k) {
                        const int d = hex_digit(x.peek());
                        if (d < 0) return std::nullopt;
                        cp = cp << 4 | static_cast<std::uint32_t>(d);
                        ++x.i;
                    }
                    if (!append_utf8(out, cp)) return std::nullopt;
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
    }
    if (x.peek() == '\'') {
        ++x.i;
        while (true) {
            if (x.at_end() || x.peek() == '\n') return std::nullopt;
            if (x.s[x.i] == '\'') {
                ++x.i;
                return out;
            }
            out += x.s[x.i++];
        }
    }
    while (!x.at_end()) {
        const char c = x.s[x.i];
        const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!bare) break;
        out += c;
        ++x.i;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A whole dotted key; gives its first part.
std::optional<std::string> dotted_key(Lexer& x) {
    x.skip_blanks();
    auto first = key_part(x);
    if (!first) return std::nullopt;
    while (true) {
        x.skip_blanks();
        if (x.peek() != '.') return first;
        ++x.i;
        x.skip_blanks();
        if (!key_part(x)) return std::nullopt;
    }
}

// A string on one line, from its opening quote.
bool skip_line_string(Lexer& x, char quote, bool escapes) {
    ++x.i;
    while (true) {
        if (x.at_end() || x.peek() == '\n') return false;
        const char c = x.s[x.i];
        if (escapes && c == '\\') {
            x.i += 2;
        } else if (c == quote) {
            ++x.i;
            return true;
        } else {
            ++x.i;
        }
    }
}

// A multi-line string, from its three opening quotes. Up to two quotes
// right before the closing three belong to the string.
bool skip_long_string(Lexer& x, char quote, bool escapes) {
    x.i += 3;
    while (true) {
        if (x.at_end()) return false;
        const char c = x.s[x.i];
        if (escapes && c == '\\') {
            x.i += 2;
        } else if (c == quote && x.peek(1) == quote && x.peek(2) == quote) {
            std::size_t run = 3;
            while (run < 5 && x.peek(run) == quote) ++run;
            x.i += run;
            return true;
        } else {
            ++x.i;
        }
    }
}

// A value and the rest of its line, its line break included; arrays and
// inline tables may span lines.
bool skip_value(Lexer& x) {
    int depth = 0;
    while (!x.at_end()) {
        const char c = x.s[x.i];
        bool ok = true;
        if (c == '"' || c == '\'') {
            const std::string_view three = c == '"' ? "\"\"\"" : "'''";
            ok = x.starts(three) ? skip_long_string(x, c, c == '"')
                                 : skip_line_string(x, c, c == '"');
        } else if (c == '[' || c == '{') {
            ++depth;
            ++x.i;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return false;
            --depth;
            ++x.i;
        } else if (c == '#') {
            x.skip_comment();
        } else if (x.newline()) {
            if (depth == 0) return true;
        } else {
            ++x.i;
        }
        if (!ok) return false;
    }
    return depth == 0;
}

struct Scan {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [begin, end), in order
    bool root_piece = false;
    std::size_t root_end = 0;  // after the last root key/value
};

std::optional<Scan> scan(std::string_view text) {
    Scan out;
    Lexer x{text};
    if (x.starts("\xEF\xBB\xBF")) x.i = 3;
    std::size_t line_start = x.i;
    bool in_root = true;
    bool section_ours = false;
    std::size_t section_begin = 0;
    std::size_t section_end = 0;
    const auto close_section = [&] {
        if (!in_root && section_ours) out.pieces.emplace_back(section_begin, section_end);
    };

    while (true) {
        x.skip_blanks();
        if (x.at_end()) break;
        if (x.newline()) {
            line_start = x.i;
            continue;
        }
        if (x.peek() == '#') {
            x.skip_comment();
            continue;
        }
        const std::size_t begin = line_start;
        if (x.peek() == '[') {
            close_section();
            const bool array = x.peek(1) == '[';
            x.i += array ? 2 : 1;
            auto first = dotted_key(x);
            if (!first) return std::nullopt;
            x.skip_blanks();
            if (array ? !x.starts("]]") : x.peek() != ']') return std::nullopt;
            x.i += array ? 2 : 1;
            if (!x.line_end()) return std::nullopt;
            in_root = false;
            section_ours = *first == "daemon";
            section_begin = begin;
            section_end = x.i;
        } else {
            auto first = dotted_key(x);
            if (!first) return std::nullopt;
            x.skip_blanks();
            if (x.peek() != '=') return std::nullopt;
            ++x.i;
            if (!skip_value(x)) return std::nullopt;
            if (in_root) {
                out.root_end = x.i;
                if (*first == "daemon") {
                    out.pieces.emplace_back(begin, x.i);
                    out.root_piece = true;
                }
            } else {
                section_end = x.i;
            }
        }
        line_start = x.i;
    }
    close_section();
    return out;
}

// Whether the last line of `text` (ended by a line break) is blank, or
// there is nothing but a byte-order mark.
bool ends_blank(std::string_view text) {
    if (text.empty() || text == "\xEF\xBB\xBF") return true;
    if (!text.ends_with('\n')) return false;
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text.empty() || text.ends_with('\n') || text == "\xEF\xBB\xBF";
}

}  // namespace

std::expected<std::string, std::string> splice_daemon(std::string_view text, std::string_view block,
                                                      std::string_view newline) {
    const auto found = scan(text);
    if (!found) return std::unexpected("its statements could not be told apart");
    std::size_t at = text.size();
    bool fresh = true;
    if (found->root_piece) {
        at = found->root_end;
    } else if (!found->pieces.empty()) {
        at = found->pieces.front().first;
        fresh = false;
    }

    std::string out;
    out.reserve(text.size() + block.size() + 4);
    std::size_t after_block = std::string::npos;
    const auto emit = [&] {
        if (fresh && !(out.empty() || out == "\xEF\xBB\xBF")) {
            if (!out.ends_with('\n')) out += newline;
            if (!ends_blank(out)) out += newline;
        }
        out += block;
        after_block = out.size();
    };
    std::size_t pos = 0;
    for (const auto& [begin, end] : found->pieces) {
        if (after_block == std::string::npos && at >= pos && at <= begin) {
            out += text.substr(pos, at - pos);
            emit();
            out += text.substr(at, begin - at);
        } else {
            out += text.substr(pos, begin - pos);
        }
        pos = end;
    }
    if (after_block == std::string::npos) {
        if (at < pos) return std::unexpected("the new table has no place");
        out += text.substr(pos, at - pos);
        emit();
        out += text.substr(at);
    } else {
        out += text.substr(pos);
    }
    // A new table stands apart from a line that follows it.
    if (fresh && after_block < out.size() && out[after_block] != '\n' && out[after_block] != '\r') {
        out.insert(after_block, newline);
    }
    return out;
}

}  // namespace velkarond::config::detail
