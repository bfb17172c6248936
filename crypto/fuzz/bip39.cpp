// Recovery phrase parsing on arbitrary text: no crash, and every phrase that
// parses names entropy whose own words parse back to it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/bip39.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "recovery phrase disagreement: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bip39 = velkaron_crypto::bip39;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)bip39::word_index(text);
    if (auto word = bip39::complete_word(text)) {
        require(bip39::word_index(*word).has_value(), "completion is not a listed word");
    }

    auto phrase = bip39::RecoveryPhrase::parse(text);
    if (!phrase) return 0;
    auto words = phrase->to_words();
    auto back = bip39::RecoveryPhrase::parse(words.view());
    require(back.has_value(), "own words of a parsed phrase do not parse");
    require(*back == *phrase, "own words give other entropy");
    return 0;
}
