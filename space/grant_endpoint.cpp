// Endpoint records: parsing from text, the host text, the port, the socket address, and the
// text form.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "encoding/codec.hpp"
#include "space/grant.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::grant {

using value_read::uint_of;
using velkaron_encoding::value::Value;

namespace {

// Shown by to_string in place of the whole "host:port" text when either part cannot be read.
constexpr std::string_view UNUSABLE = "(an address this version cannot use)";

// A NUL would end the text early for the system's parser.
bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

std::optional<std::array<std::uint8_t, 4>> ipv4_of(const std::string& text) {
    std::array<std::uint8_t, 4> out{};
    if (has_nul(text)) return std::nullopt;
    if (inet_pton(AF_INET, text.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_of(const std::string& text) {
    std::array<std::uint8_t, 16> out{};
    if (has_nul(text)) return std::nullopt;
    if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

// Reads four bytes without checking the length, so the caller must pass at least four: host()
// tests for size 4 first, and ipv6_text passes the last four of its sixteen.
std::string ipv4_text(std::span<const std::uint8_t> a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// Decimal digits after at most one '+', at most 65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n is at most 65535 before the next multiplication and a
        // long run of digits cannot wrap the 32-bit sum: "65536" fails at its last digit, while
        // "00080" gives 80.
        if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    if (mapped) return "::ffff:" + ipv4_text(std::span(a).subspan(12));
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    // The first longest run of at least two zero groups.
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < 8; ++i) {
        // best stays 8 when no run was found, an index this loop does not reach, so no "::" is
        // written.
        if (i == best) {
            out += "::";
            // Leaves i on the last group of the run, and the loop's ++i steps past it. For a run
            // at groups 2 and 3, i goes from 2 to 3 and then on to 4.
            i += best_len - 1;
            continue;
        }
        // The "::" already separates its neighbours, so a colon is added only after a group.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

// Takes the record as it is, with no check. The readers below test the form and the fields on each
// call and return nullopt for what they cannot use.
Endpoint Endpoint::from_record(Record record) {
    return Endpoint(std::move(record));
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:443" splits into "[::1]" and "443".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (text.starts_with('[')) host.remove_prefix(1);
    if (colon > 0 && text[colon - 1] == ']' && !host.empty()) host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    const auto port = port_of(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const std::string host_text(host);
    Value host_value;
    if (auto v4 = ipv4_of(host_text))
        host_value = Value(*v4);
    else if (auto v6 = ipv6_of(host_text))
        host_value = Value(*v6);
    else if (velkaron_encoding::codec::valid_utf8(
                 {reinterpret_cast<const std::uint8_t*>(host_text.data()), host_text.size()}))
        host_value = Value(std::string_view(host_text));
    else
        return std::nullopt;  // a record holds text only as UTF-8
    return Endpoint(
        Record().with(1, std::uint64_t{2}).with(2, std::move(host_value)).with(3, std::uint64_t{*port}));
}

bool Endpoint::known_form() const {
    // An empty optional equals neither number, so a record whose form cannot be read counts as
    // unknown.
    const auto form = uint_of(record_.get(1));
    return form == 1u || form == 2u;
}

std::optional<std::string> Endpoint::host() const {
    if (!known_form()) return std::nullopt;
    const Value* host = record_.get(2);
    if (!host) return std::nullopt;
    if (const std::string* text = host->as_text()) return *text;
    const auto* bytes = host->as_bytes();
    if (!bytes) return std::nullopt;
    if (bytes->size() == 4) return ipv4_text(*bytes);
    if (bytes->size() == 16) {
        std::array<std::uint8_t, 16> a;
        std::ranges::copy(*bytes, a.begin());
        return ipv6_text(a);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> Endpoint::port() const {
    if (!known_form()) return std::nullopt;
    const auto port = uint_of(record_.get(3));
    // The range is tested before the narrowing cast, which would turn 65536 into port 0.
    if (!port || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

bool Endpoint::usable() const {
    return host().has_value() && port().has_value();
}

// Parses the text from host() again, so an address stored as text works like one stored as bytes.
// A host name gives nullopt, as no lookup is made here.
std::optional<SocketAddress> Endpoint::socket_addr() const {
    const auto text = host();
    const auto p = port();
    if (!text || !p) return std::nullopt;
    if (auto v4 = ipv4_of(*text)) return SocketAddress{*v4, *p};
    if (auto v6 = ipv6_of(*text)) return SocketAddress{*v6, *p};
    return std::nullopt;
}

std::string Endpoint::to_string() const {
    const auto text = host();
    const auto p = port();
    if (!text || !p) return std::string(UNUSABLE);
    // Brackets keep the host's own colons apart from the port's, in the form parse() reads back.
    if (text->find(':') != std::string::npos) return "[" + *text + "]:" + std::to_string(*p);
    return *text + ":" + std::to_string(*p);
}

}  // namespace velkaron_space::grant
