#include "velkarond/hub/key_file.hpp"

#include <optional>

#include "encoding/text_unicode.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::keys {

namespace {

// Ignored values nest at most this deep.
constexpr int max_depth = 128;

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> text) : s_(text) {}

    std::expected<KeyFile, std::string> file() {
        if (!is_utf8(std::string_view(reinterpret_cast<const char*>(s_.data()), s_.size()))) {
            return std::unexpected("the text is not UTF-8");
        }
        skip_ws();
        if (at_end()) return fail("the text ends before the object");
        if (peek() != '{') return fail("expected `{`");
        ++i_;
        std::optional<Wiped> signing;
        std::optional<Wiped> link;
        skip_ws();
        if (peek() == '}') {
            ++i_;
        } else {
            while (true) {
                skip_ws();
                if (at_end()) return fail("the text ends inside the object");
                if (peek() != '"') return fail("expected a field name in double quotes");
                const std::size_t name_at = i_;
                std::string name;  // names are no secret
                if (!string(&name)) return fail(error_);
                skip_ws();
                if (peek() != ':') return fail("expected `:`");
                ++i_;
                skip_ws();
                const std::string_view field = name;
                if (field == "signing" || field == "link") {
                    std::optional<Wiped>& slot = field == "signing" ? signing : link;
                    if (slot) return fail_at(name_at, "the field `" + std::string(field) + "` is given twice");
                    if (peek() != '"') {
                        if (at_end()) return fail("the text ends inside the object");
                        return fail("the field `" + std::string(field) + "` must be a string");
                    }
                    Wiped value(s_.size() - i_);
                    if (!string(&value)) return fail(error_);
                    slot = std::move(value);
                } else if (!skip_value(0)) {
                    return fail(error_);
                }
                skip_ws();
                if (at_end()) return fail("the text ends inside the object");
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() == '}') {
                    ++i_;
                    break;
                }
                return fail("expected `,` or `}`");
            }
        }
        skip_ws();
        if (!at_end()) return fail("unexpected characters after the object");
        if (!signing) return std::unexpected("the field `signing` is missing");
        if (!link) return std::unexpected("the field `link` is missing");
        return KeyFile{std::move(*signing), std::move(*link)};
    }

  private:
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : static_cast<char>(s_[i_]); }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }

    std::unexpected<std::string> fail(const std::string& what) const { return fail_at(i_, what); }
    std::unexpected<std::string> fail_at(std::size_t at, const std::string& what) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::unexpected(what + " at line " + std::to_string(line) + " column " +
                               std::to_string(column));
    }
    bool refuse(std::string what) {
        error_ = std::move(what);
        return false;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    std::optional<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex(peek());
            if (d < 0) return std::nullopt;
            v = v << 4 | static_cast<std::uint32_t>(d);
            ++i_;
        }
        return v;
    }
    template <class Out>
    static void put(Out* out, std::uint32_t byte) {
        out->push_back(static_cast<typename Out::value_type>(byte));
    }
    // A JSON string from its opening quote; decoded into `out` when given.
    // A decoded string is never longer than its escaped form, so a Wiped
    // with the rest of the text as its room always suffices.
    template <class Out>
    bool string(Out* out) {
        ++i_;
        while (true) {
            if (at_end()) return refuse("the text ends inside a string");
            const auto c = static_cast<std::uint8_t>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return refuse("a control character inside a string");
            if (c != '\\') {
                if (out) put(out, c);
                ++i_;
                continue;
            }
            ++i_;
            const char e = peek();
            ++i_;
            std::uint32_t cp = 0;
            switch (e) {
                case '"': cp = '"'; break;
                case '\\': cp = '\\'; break;
                case '/': cp = '/'; break;
                case 'b': cp = '\b'; break;
                case 'f': cp = '\f'; break;
                case 'n': cp = '\n'; break;
                case 'r': cp = '\r'; break;
                case 't': cp = '\t'; break;
                case 'u': {
                    auto high = hex4();
                    if (!high) return refuse("an invalid \\u escape");
                    cp = *high;
                    if (cp >= 0xdc00 && cp <= 0xdfff) return refuse("a lone low surrogate");
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        if (peek() != '\\') return refuse("a lone high surrogate");
                        ++i_;
                        if (peek() != 'u') return refuse("a lone high surrogate");
                        ++i_;
                        auto low = hex4();
                        if (!low || *low < 0xdc00 || *low > 0xdfff) return refuse("a lone high surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
                    }
                    break;
                }
                default:
                    return refuse("an invalid escape");
            }
            if (out) velkaron_encoding::text::append_utf8(*out, cp);
        }
    }

    bool digits() {
        const std::size_t start = i_;
        while (peek() >= '0' && peek() <= '9') ++i_;
        return i_ > start;
    }
    bool number() {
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
    bool word(std::string_view w) {
        const std::string_view rest(reinterpret_cast<const char*>(s_.data()) + i_, s_.size() - i_);
        if (!rest.starts_with(w)) return refuse("expected a JSON value");
        i_ += w.size();
        return true;
    }

    // Any JSON value, read and dropped.
    bool skip_value(int depth) {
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

    std::span<const std::uint8_t> s_;
    std::size_t i_ = 0;
    std::string error_;
};

void put_hex(std::span<std::uint8_t> out, std::size_t& at, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out[at++] = static_cast<std::uint8_t>(digits[b >> 4]);
        out[at++] = static_cast<std::uint8_t>(digits[b & 15]);
    }
}

void put_text(std::span<std::uint8_t> out, std::size_t& at, std::string_view text) {
    for (const char c : text) out[at++] = static_cast<std::uint8_t>(c);
}

}  // namespace

std::expected<KeyFile, std::string> parse_key_file(std::span<const std::uint8_t> text) {
    return Reader(text).file();
}

velkaron_crypto::secret::Secret<key_file_size> key_file_text(std::span<const std::uint8_t, 32> seed,
                                                             std::span<const std::uint8_t, 96> link) {
    velkaron_crypto::secret::Secret<key_file_size> out;
    std::size_t at = 0;
    put_text(out.bytes(), at, "{\"signing\":\"");
    put_hex(out.bytes(), at, seed);
    put_text(out.bytes(), at, "\",\"link\":\"");
    put_hex(out.bytes(), at, link);
    put_text(out.bytes(), at, "\"}");
    return out;
}

std::expected<Wiped, std::string> decode_hex(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::unexpected("an odd number of hex digits");
    Wiped out(digits.size() / 2);
    const auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < digits.size(); k += 2) {
        const int high = value(digits[k]);
        const int low = value(digits[k + 1]);
        if (high < 0 || low < 0) {
            return std::unexpected("a character that is not a hex digit at position " +
                                   std::to_string(high < 0 ? k : k + 1));
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace velkarond::keys
