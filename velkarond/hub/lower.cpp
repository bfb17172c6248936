// Full lower-casing of names without ICU.

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encoding/codec.hpp"
#include "encoding/text.hpp"
#include "encoding/text_unicode.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond {

namespace lower_text {

// The C.UTF-8 character type, which knows the case of every Unicode letter.
locale_t unicode_ctype() {
    static const locale_t ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return ctype;
}

// The code points of the text; a byte that starts no valid UTF-8 sequence
// is kept as its own value above the Unicode range, so that it stays as it
// is and equals only itself.
constexpr char32_t stray = 0x110000;

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
            if (velkaron_encoding::codec::valid_utf8(std::span(bytes + i, len))) {
                n = len;
                break;
            }
        }
        if (n == 0) {
            out.push_back(stray + bytes[i++]);
            continue;
        }
        char32_t c = n == 1 ? bytes[i] : char32_t(bytes[i] & (0x7f >> n));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (bytes[i + k] & 0x3f);
        out.push_back(c);
        i += n;
    }
    return out;
}

}  // namespace lower_text

std::string lower(std::string_view text) {
    using namespace lower_text;
    // Plain ASCII, as most names are, needs no tables.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const locale_t ctype = unicode_ctype();
    const auto letter = [&](char32_t c) {
        return c < stray && ctype != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(c), ctype);
    };
    const std::vector<char32_t> points = code_points(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        char32_t c = points[i];
        if (c >= stray) {
            out += static_cast<char>(c - stray);
            continue;
        }
        if (c == 0x130) {
            out += "i\u0307";
            continue;
        }
        if (c == 0x3a3 && i > 0 && letter(points[i - 1]) && (i + 1 == points.size() || !letter(points[i + 1]))) {
            velkaron_encoding::text::append_utf8(out, 0x3c2);
            continue;
        }
        if (ctype != static_cast<locale_t>(nullptr)) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), ctype));
        velkaron_encoding::text::append_utf8(out, c);
    }
    return out;
}

}  // namespace velkarond
