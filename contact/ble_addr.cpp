/*
 * Derives the 8-byte carrier tag and converts device addresses between text and six bytes. Bytes
 * keep their written order, so the leftmost pair is bytes_[0] in parse and to_string alike. What
 * parse accepts comes back from to_string in one fixed form: "+a:1:2:3:4:5" becomes
 * "0A:01:02:03:04:05".
 */
#include "contact/ble_addr.hpp"

#include "crypto/derive.hpp"
#include "crypto/random.hpp"

namespace velkaron_contact::ble {

const std::array<std::uint8_t, 8>& carrier_name() {
    // Hashed on the first call only; later calls return a reference to the same array.
    static const std::array<std::uint8_t, 8> tag = [] {
        constexpr std::string_view name = "velkaron draft carrier: ble 1";
        const auto digest = velkaron_crypto::derive::hash(
            {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        std::array<std::uint8_t, 8> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
        return out;
    }();
    return tag;
}

namespace {

std::optional<std::uint8_t> parse_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + d;
        // Tested after every digit, so value never exceeds 255 * 16 + 15 = 4095 and a long run of
        // digits cannot overflow: "0FF" gives 255, "100" gives none.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<BleAddr> BleAddr::parse(std::string_view text, std::uint8_t type) {
    std::array<std::uint8_t, 6> bytes{};
    std::size_t count = 0;
    for (;;) {
        const auto colon = text.find(':');
        const auto part = text.substr(0, colon);
        // Must come before the store below, or a seventh part would be written past the array.
        if (count == bytes.size()) return std::nullopt;
        const auto v = parse_part(part);
        if (!v) return std::nullopt;
        bytes[count++] = *v;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (count != bytes.size()) return std::nullopt;
    return BleAddr(type, bytes);
}

BleAddr BleAddr::random() {
    auto bytes = velkaron_crypto::random::random_bytes<6>();
    // Only the first byte changes, 0x05 to 0xC5 for example, which leaves 46 random bits.
    bytes[0] |= 0xC0;
    return BleAddr(random_type, bytes);
}

std::string BleAddr::to_string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(17);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 15]);
    }
    return out;
}

}  // namespace velkaron_contact::ble
