#pragma once
// A small reader of one JSON object for files that hold secrets: strings
// are decoded straight into the caller's buffer (a `Wiped` for a secret),
// so no copy of them is left behind in memory that is not wiped. Errors
// name what is wrong with its line and column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "encoding/text_unicode.hpp"
#include "velkarond/hub/wiped.hpp"

namespace velkarond {

class JsonReader {
  public:
    // Ignored values nest at most this deep.
    static constexpr int max_depth = 128;

    explicit JsonReader(std::span<const std::uint8_t> text) : s_(text) {}

    // The whole text: UTF-8, one object with white space around it and
    // nothing after it. `field(name, name_at)` reads each field's value
    // through this reader (or skips it) and gives an error from `fail`.
    template <class Field>
    std::expected<void, std::string> object(Field field) {
        if (!is_text()) return std::unexpected("the text is not UTF-8");
        skip_ws();
        if (at_end()) return fail("the text ends before the object");
        if (peek() != '{') return fail("expected `{`");
        ++i_;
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
                if (auto read = field(std::string_view(name), name_at); !read) return read;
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
        return {};
    }

    // One list: `item()` reads each element through this reader.
    template <class Item>
    std::expected<void, std::string> list(Item item) {
        if (peek() != '[') return fail("expected a list");
        ++i_;
        skip_ws();
        if (peek() == ']') {
            ++i_;
            return {};
        }
        while (true) {
            skip_ws();
            if (auto read = item(); !read) return read;
            skip_ws();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                return {};
            }
            if (at_end()) return fail("the text ends inside a value");
            return fail("expected `,` or `]`");
        }
    }

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : static_cast<char>(s_[i_]); }
    // Bytes left from here on: room enough for any string decoded here.
    std::size_t left() const { return s_.size() - i_; }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }

    std::unexpected<std::string> fail(const std::string& what) const { return fail_at(i_, what); }
    std::unexpected<std::string> fail_at(std::size_t at, const std::string& what) const;
    // What the last refused read found wrong.
    const std::string& error() const { return error_; }

    // A JSON string from its opening quote; decoded into `out` when given.
    // A decoded string is never longer than its escaped form, so a Wiped
    // with `left()` as its room always suffices.
    template <class Out>
    bool string(Out* out);
    // `true` or `false`.
    bool boolean(bool* out);
    // `null`, consumed when it is there.
    bool null() {
        if (peek() != 'n') return false;
        return word("null");
    }
    // Any JSON value, read and dropped.
    bool skip_value(int depth = 0);

  private:
    bool is_text() const;
    bool refuse(std::string what) {
        error_ = std::move(what);
        return false;
    }
    std::optional<std::uint32_t> hex4();
    template <class Out>
    static void put(Out* out, std::uint32_t byte) {
        out->push_back(static_cast<typename Out::value_type>(byte));
    }
    bool escape(std::uint32_t* cp);
    bool digits();
    bool number();
    bool word(std::string_view w);

    std::span<const std::uint8_t> s_;
    std::size_t i_ = 0;
    std::string error_;
};

template <class Out>
bool JsonReader::string(Out* out) {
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
        std::uint32_t cp = 0;
        if (!escape(&cp)) return false;
        if (out) velkaron_encoding::text::append_utf8(*out, cp);
    }
}

}  // namespace velkarond
