/*
 * Lower-cases UTF-8 text one code point at a time: units() splits the text into code points and
 * stray bytes, then lower_case() maps each and appends it. Splitting everything first lets the
 * sigma rule look at both neighbours.
 */
#include "velkarond/mailbox/lower_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <span>
#include <vector>

#include "encoding/codec.hpp"
#include "encoding/text_unicode.hpp"

namespace velkarond::mailbox {

namespace lower_case_text {

// Made on first use and kept for good. It is null if the system lacks this locale; letters without
// a special case then stay as they are.
locale_t utf8_ctype() {
    static const locale_t ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return ctype;
}

// A code point, or a byte that starts no UTF-8 sequence.
struct Unit {
    char32_t c = 0;
    bool stray = false;
};

std::vector<Unit> units(std::string_view text) {
    std::vector<Unit> out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= text.size() && n == 0; ++len)
            if (velkaron_encoding::codec::valid_utf8(std::span(bytes + i, len))) n = len;
        if (n == 0) {
            out.push_back({bytes[i++], true});
            continue;
        }
        // For n = 2 the mask is 0x7f >> 2 = 0x1f: the bytes C3 89 give 3, then (3 << 6) | 9 =
        // 0xC9.
        char32_t c = n == 1 ? bytes[i] : char32_t(bytes[i] & (0x7f >> n));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (bytes[i + k] & 0x3f);
        out.push_back({c, false});
        i += n;
    }
    return out;
}

}  // namespace lower_case_text

std::string lower_case(std::string_view text) {
    using namespace lower_case_text;
    const locale_t ctype = utf8_ctype();
    const std::vector<Unit> all = units(text);
    const auto letter = [&](std::size_t i) {
        return i < all.size() && !all[i].stray && ctype != static_cast<locale_t>(nullptr) &&
               iswalpha_l(static_cast<wint_t>(all[i].c), ctype);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto [c, stray] = all[i];
        if (stray) {
            // Put back as the raw byte; append_utf8 would turn 0xFF into two bytes.
            out += static_cast<char>(c);
        } else if (c == 0x130) {
            // A sigma standing alone has no letter before it and becomes the ordinary small one.
            out += "i\u0307";
        } else if (c == 0x3a3 && i > 0 && letter(i - 1) && !letter(i + 1)) {
            velkaron_encoding::text::append_utf8(out, 0x3c2);
        } else {
            const char32_t lower = ctype != static_cast<locale_t>(nullptr)
                                       ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), ctype))
                                       : c;
            velkaron_encoding::text::append_utf8(out, lower);
        }
    }
    return out;
}

}  // namespace velkarond::mailbox
