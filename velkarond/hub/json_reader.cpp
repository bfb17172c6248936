/*
 * Checks and decodes JSON by moving one index, `i_`, over the bytes; a read consumes what it
 * accepts. A refused read puts its reason in `error_` and returns false with the index left where
 * it stopped, so that `fail(error())` reports that place. At the end of the text `peek()` gives a
 * zero byte, which matches no JSON character, so the comparisons here need no end check of their
 * own. `skip_value()` ties the parts together for values nobody wants: it walks them by the full
 * grammar and stores nothing.
 */
#include "velkarond/hub/json_reader.hpp"

#include "velkarond/hub/text.hpp"

namespace velkarond {

namespace json_reader {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace json_reader

bool JsonReader::is_text() const {
    return is_utf8(std::string_view(reinterpret_cast<const char*>(s_.data()), s_.size()));
}

std::unexpected<std::string> JsonReader::fail_at(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    // The second bound is needed because `escape()` can leave the index one past the end when the
    // text stops after a backslash.
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::unexpected(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

// Four digits exactly, of either case: `00e9` gives 0xe9. Digits before a bad one stay consumed,
// so the error points at the bad one.
std::optional<std::uint32_t> JsonReader::hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = json_reader::hex_digit(peek());
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
        ++i_;
    }
    return v;
}

// The escape after a backslash, as one code point.
bool JsonReader::escape(std::uint32_t* cp) {
    const char e = peek();
    ++i_;
    switch (e) {
        case '"': *cp = '"'; return true;
        case '\\': *cp = '\\'; return true;
        case '/': *cp = '/'; return true;
        case 'b': *cp = '\b'; return true;
        case 'f': *cp = '\f'; return true;
        case 'n': *cp = '\n'; return true;
        case 'r': *cp = '\r'; return true;
        case 't': *cp = '\t'; return true;
        case 'u': {
            auto high = hex4();
            if (!high) return refuse("an invalid \\u escape");
            *cp = *high;
            if (*cp >= 0xdc00 && *cp <= 0xdfff) return refuse("a lone low surrogate");
            if (*cp >= 0xd800 && *cp <= 0xdbff) {
                if (peek() != '\\') return refuse("a lone high surrogate");
                ++i_;
                if (peek() != 'u') return refuse("a lone high surrogate");
                ++i_;
                auto low = hex4();
                if (!low || *low < 0xdc00 || *low > 0xdfff) return refuse("a lone high surrogate");
                *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
            }
            return true;
        }
        default:
            return refuse("an invalid escape");
    }
}

bool JsonReader::digits() {
    const std::size_t start = i_;
    while (peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
}

// Checks the form only; no value is computed. A leading zero ends the whole part, so of `01` only
// the `0` is taken and the caller then refuses the `1`.
bool JsonReader::number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
        ++i_;
    } else if (!digits()) {
        return refuse("an invalid number");
    }
    if (peek() == '.') {
        ++i_;
        if (!digits()) return refuse("an invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        if (!digits()) return refuse("an invalid number");
    }
    return true;
}

bool JsonReader::word(std::string_view w) {
    const std::string_view rest(reinterpret_cast<const char*>(s_.data()) + i_, s_.size() - i_);
    if (!rest.starts_with(w)) return refuse("expected a JSON value");
    i_ += w.size();
    return true;
}

// A misspelt `tru` falls through to the last line, whose message replaces the one from `word()`.
bool JsonReader::boolean(bool* out) {
    if (peek() == 't' && word("true")) {
        *out = true;
        return true;
    }
    if (peek() == 'f' && word("false")) {
        *out = false;
        return true;
    }
    return refuse("expected `true` or `false`");
}

bool JsonReader::skip_value(int depth) {
    // Bounds the recursion, and so the stack: the outermost value has depth 0, so 128 nested lists
    // pass and a 129th is refused.
    if (depth >= max_depth) return refuse("values nest too deep");
    skip_ws();
    if (at_end()) return refuse("the text ends where a value should be");
    const char c = peek();
    if (c == '"') return string<Wiped>(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    if (c != '[' && c != '{') return refuse("expected a JSON value");
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    ++i_;
    skip_ws();
    // The empty case is settled before the loop, so that inside it a comma must be followed by
    // another element: `[1,]` is refused.
    if (peek() == close) {
        ++i_;
        return true;
    }
    while (true) {
        skip_ws();
        if (object) {
            if (peek() != '"') return refuse("expected a field name in double quotes");
            if (!string<Wiped>(nullptr)) return false;
            skip_ws();
            if (peek() != ':') return refuse("expected `:`");
            ++i_;
        }
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (peek() == ',') {
            ++i_;
            continue;
        }
        if (peek() == close) {
            ++i_;
            return true;
        }
        if (at_end()) return refuse("the text ends inside a value");
        return refuse(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
}

}  // namespace velkarond
