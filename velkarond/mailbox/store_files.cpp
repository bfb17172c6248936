// The two file forms of a store: state.json and the envelope files.

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "velkarond/mailbox/store.hpp"

namespace velkarond::mailbox {

namespace store_files {

using nlohmann::json;

// Each item goes through the JSON library for quoting and escaping; the set's order makes the
// output the same for equal sets.
void quoted_list(std::string& out, const std::set<std::string>& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += json(item).dump();
    }
    out += ']';
}

// One item that is not a string refuses the whole list; repeated strings merge into one.
std::optional<std::set<std::string>> strings(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::set<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        out.insert(item.get<std::string>());
    }
    return out;
}

// Accepts whole numbers from 0 to the 64-bit maximum. Negative numbers and anything parsed as
// floating point, such as 1.0 or a value too large for 64 bits, give none.
std::optional<std::uint64_t> number(const json& value) {
    if (!value.is_number_unsigned()) {
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

}  // namespace store_files

std::string token_hex(const Token& token) { return velkaron_encoding::text::hex(token); }

// Written by hand because the library's default object sorts its keys, which would put acked
// before at. An empty state gives
// {"active":[],"revoked":[],"last":0,"day":0,"deposits":{},"fetchers":{}}.
std::string to_json(const Saved& saved) {
    using store_files::json;
    std::string out = "{\"active\":";
    store_files::quoted_list(out, saved.active);
    out += ",\"revoked\":";
    store_files::quoted_list(out, saved.revoked);
    out += ",\"last\":" + std::to_string(saved.last);
    out += ",\"day\":" + std::to_string(saved.day);
    out += ",\"deposits\":{";
    bool first = true;
    for (const auto& [token, count] : saved.deposits) {
        if (!first) out += ',';
        first = false;
        out += json(token).dump() + ":" + std::to_string(count);
    }
    out += "},\"fetchers\":{";
    first = true;
    for (const auto& [device, fetcher] : saved.fetchers) {
        if (!first) out += ',';
        first = false;
        out += json(device).dump() + ":{\"at\":" + std::to_string(fetcher.at) +
               ",\"acked\":" + std::to_string(fetcher.acked) + "}";
    }
    out += "}}";
    return out;
}

std::optional<Saved> saved_from_json(std::string_view text) {
    using store_files::json;
    // With exceptions turned off, bad text comes back as a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // Must come before the lookups below: operator[] on a const object has undefined behaviour for
    // an absent key. Members with other names are ignored.
    for (const char* key : {"active", "revoked", "last", "day", "deposits", "fetchers"})
        if (!doc.contains(key)) return std::nullopt;
    Saved saved;
    auto active = store_files::strings(doc["active"]);
    auto revoked = store_files::strings(doc["revoked"]);
    auto last = store_files::number(doc["last"]);
    auto day = store_files::number(doc["day"]);
    if (!active || !revoked || !last || !day) return std::nullopt;
    saved.active = std::move(*active);
    saved.revoked = std::move(*revoked);
    saved.last = *last;
    saved.day = *day;
    const auto& deposits = doc["deposits"];
    if (!deposits.is_object()) return std::nullopt;
    for (const auto& [token, count] : deposits.items()) {
        auto n = store_files::number(count);
        // A count above 4,294,967,295 refuses the state, since the cast below would silently cut
        // it down.
        if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        saved.deposits[token] = static_cast<std::uint32_t>(*n);
    }
    const auto& fetchers = doc["fetchers"];
    if (!fetchers.is_object()) return std::nullopt;
    for (const auto& [device, entry] : fetchers.items()) {
        if (!entry.is_object() || !entry.contains("at") || !entry.contains("acked")) return std::nullopt;
        auto at = store_files::number(entry["at"]);
        auto acked = store_files::number(entry["acked"]);
        if (!at || !acked) return std::nullopt;
        saved.fetchers[device] = Fetcher{*at, *acked};
    }
    return saved;
}

// The header is 16 bytes of token and 8 of time, 24 in all. held_from_file reads the same layout,
// so the two must change together.
std::vector<std::uint8_t> envelope_file(const Token& token, std::uint64_t at, std::span<const std::uint8_t> envelope) {
    std::vector<std::uint8_t> out;
    out.reserve(24 + envelope.size());
    out.insert(out.end(), token.begin(), token.end());
    // Shifting fixes the byte order whatever the machine's own: 258 is written as 2, 1 and six
    // zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(at >> (8 * i)));
    out.insert(out.end(), envelope.begin(), envelope.end());
    return out;
}

std::optional<Held> held_from_file(std::uint64_t seq, std::span<const std::uint8_t> bytes) {
    // Exactly 24 bytes pass and give an empty envelope.
    if (bytes.size() < 24) return std::nullopt;
    Held held;
    held.seq = seq;
    std::copy(bytes.begin(), bytes.begin() + 16, held.token.begin());
    // Each byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
    for (int i = 0; i < 8; ++i) held.at |= std::uint64_t{bytes[16 + i]} << (8 * i);
    held.envelope.assign(bytes.begin() + 24, bytes.end());
    return held;
}

// This is how load tells envelopes from other files: "12" and "+12" both give 12, while
// "state.json", "" and "+" give none.
std::optional<std::uint64_t> sequence_name(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // Digits alone can still overflow: 18446744073709551616, one past the 64-bit maximum, is
    // refused here.
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

}  // namespace velkarond::mailbox
