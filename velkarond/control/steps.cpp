/*
 * Shapes failures and replies just before they are sent. capitalized may rewrite a failure's text,
 * failed encodes a failure as an error reply, and checked replaces a reply that is too long. The
 * upper-casing rests on upper_first, which decodes one code point and then tries plain ASCII, a
 * short table of letters that expand, and the C library's UTF-8 tables, in that order. Text it
 * cannot decode or has no reason to change is left as it was.
 */
#include "velkarond/control/steps.hpp"

#include <cwctype>
#include <locale.h>

#include "encoding/text_unicode.hpp"
#include "interface/request.hpp"
#include "interface/typed/message.hpp"

namespace velkarond::control {

namespace {

// True selects the requests whose failures capitalized may change. "recover" is listed by itself
// because the prefix "recover-" does not cover it.
bool shown_as_is(std::string_view name) {
    return name == "accept" || name == "recover" || name.starts_with("guardians") ||
           name.starts_with("guarding") || name.starts_with("recover-");
}

// One code point from valid UTF-8; its length in bytes, 0 when malformed.
std::size_t decode(std::string_view s, char32_t& out) {
    // Reads the first byte unchecked, so the text must not be empty; upper_first sees to that.
    const auto b = static_cast<unsigned char>(s[0]);
    // The leading bits give the length. For the bytes C3 A9, C3 >> 5 is 6, so n is 2; the first
    // byte gives 3, and (3 << 6) | 0x29 is 0xE9, the letter é.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > s.size()) return 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        const auto x = static_cast<unsigned char>(s[i]);
        // Each following byte must have the top bits 10, or the sequence is refused.
        if ((x >> 6) != 2) return 0;
        c = (c << 6) | (x & 0x3f);
    }
    out = c;
    return n;
}

// Lower-case letters whose upper-case form is more than one character.
std::u32string_view special_upper(char32_t c) {
    switch (c) {
        case U'\u00df': return U"SS";
        case U'\u0149': return U"\u02bcN";
        case U'\ufb00': return U"FF";
        case U'\ufb01': return U"FI";
        case U'\ufb02': return U"FL";
        case U'\ufb03': return U"FFI";
        case U'\ufb04': return U"FFL";
        case U'\ufb05':
        case U'\ufb06': return U"ST";
        default: return {};
    }
}

// The character tables of the process's own locale may be plain ASCII; the
// UTF-8 ones are asked for by name, once.
locale_t utf8() {
    // A function's static is initialised once even with several threads calling. The locale is
    // kept for the life of the process; if it cannot be made, the null value is kept and
    // upper_first leaves non-ASCII letters alone.
    static const locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
}

}  // namespace

std::optional<std::string> upper_first(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char32_t c = 0;
    const std::size_t n = decode(text, c);
    if (n == 0) return std::nullopt;
    std::string out;
    // The new first character can be longer than the old one: U+0149 takes two bytes, its
    // upper-case form three.
    out.reserve(text.size() + 2);
    if (c < 0x80) {
        if (c < U'a' || c > U'z') return std::nullopt;
        out += static_cast<char>(c - U'a' + U'A');
    } else if (auto special = special_upper(c); !special.empty()) {
        for (char32_t u : special) velkaron_encoding::text::append_utf8(out, u);
    } else {
        const locale_t l = utf8();
        const auto w = static_cast<wint_t>(c);
        if (l == static_cast<locale_t>(0) || !::iswlower_l(w, l)) return std::nullopt;
        const wint_t u = ::towupper_l(w, l);
        // Some lower-case letters have no single upper-case counterpart and come back unchanged.
        if (u == w) return std::nullopt;
        velkaron_encoding::text::append_utf8(out, static_cast<char32_t>(u));
    }
    out.append(text.substr(n));
    return out;
}

Failure capitalized(std::string_view request, Failure failure) {
    // The result is rebuilt from text alone as a plain failure. A NeedsWords or NeedsFor failure
    // would lose its kind here, and failed would then send the wrong status.
    if (!shown_as_is(request) || failure.kind != Failure::Kind::Plain) return failure;
    auto upper = upper_first(failure.full());
    if (!upper) return failure;
    return Failure(std::move(*upper));
}

Bytes failed(const Failure& failure) {
    using namespace velkaron_interface::typed;
    const std::uint64_t status = failure.kind == Failure::Kind::NeedsWords ? STATUS_NEEDS_WORDS
                                 : failure.kind == Failure::Kind::NeedsFor ? STATUS_NEEDS_FOR
                                                                           : STATUS_FAILED;
    return velkaron_interface::error_reply(status, failure.full());
}

Bytes checked(const velkaron_interface::typed::Request& entry, Bytes reply) {
    using velkaron_interface::typed::MESSAGE_LIMIT;
    // The limit itself is allowed: 262,144 bytes pass, while 262,145 are dropped for a short error
    // that names the request and the size.
    if (reply.size() <= MESSAGE_LIMIT) return reply;
    std::string text = "the answer to ";
    text += entry.name;
    text += " would be " + std::to_string(reply.size()) + " bytes, and a message is at most " +
            std::to_string(MESSAGE_LIMIT);
    return velkaron_interface::error_reply(velkaron_interface::typed::STATUS_TOO_LARGE, text);
}

}  // namespace velkarond::control
