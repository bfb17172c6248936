#include "update/build_info.hpp"

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "encoding/unhex.hpp"

namespace velkaron_update::build_info {

std::string_view version() { return values::version; }
std::string_view commit() { return values::commit; }
std::string_view date() { return values::date; }
std::string_view target() { return values::target; }
std::string_view stable_source() { return values::stable_source; }

std::optional<Key> release_key() {
    // The configure step lets through nothing but 64 digits or none.
    Key key{};
    if (!velkaron_encoding::text::unhex(values::release_key_hex, key)) return std::nullopt;
    return key;
}

bool is_dev_version(std::string_view version) {
    const auto dash = version.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view pre = version.substr(dash + 1);
    return pre == "dev" || pre.starts_with("dev.");
}

bool is_dev_build() { return is_dev_version(version()); }

std::string key_fingerprint(std::span<const std::uint8_t, 32> key) {
    const auto digest = velkaron_crypto::derive::hash(key);
    const std::string digits = velkaron_encoding::text::hex(std::span(digest).first(16));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 4) {
        if (i > 0) out += ' ';
        out += digits.substr(i, 4);
    }
    return out;
}

std::string report() {
    const auto key = release_key();
    std::string out = "velkaron " + std::string(version()) + "\n";
    out += "commit:      " + std::string(commit()) + "\n";
    out += "built:       " + std::string(date()) + "\n";
    out += "target:      " + std::string(target()) + "\n";
    out += "release key: " + (key ? key_fingerprint(*key) : std::string("none (this build cannot verify updates)")) + "\n";
    return out;
}

}  // namespace velkaron_update::build_info
