/*
 * Finds the table entry a message asks for, words the refusal when there is none, and tests client
 * versions against a minimum. request_of reads only the front of the message while decode_record
 * decodes all of it; both finish in entry_for, so an unknown or retired number is refused in the
 * same words. An entry from request_of therefore does not show that the rest of the message is
 * canonical, and whoever reads the arguments must still establish that.
 */
#include "interface/request.hpp"

#include <charconv>

#include "encoding/codec.hpp"

namespace velkaron_interface {

namespace codec = velkaron_encoding::codec;
using velkaron_encoding::value::Record;

namespace {

Failed refused(std::uint64_t status, std::string text) {
    return Failed{status, std::move(text), {}, {}};
}

// Bad bytes anywhere in the message take precedence: the text about key 0 is given only when the
// whole message is one canonical record.
std::unexpected<Failed> not_number(std::span<const std::uint8_t> message) {
    if (auto c = checked(message); !c) return std::unexpected(std::move(c.error()));
    return std::unexpected(refused(typed::STATUS_MALFORMED, "key 0 should be the request's number"));
}

// Rules 3 to 5, shared by the streaming and the decoded forms.
std::expected<const Request*, Failed> entry_for(RequestTable requests, std::uint64_t number,
                                                std::span<const std::uint8_t> message,
                                                bool check) {
    const Request* entry = by_number(requests, number);
    if (!entry || entry->retired) {
        // request_of passes `check` as true because it has seen only the front of the message:
        // without the check, an unknown number before a broken tail would be refused as unknown
        // and not as malformed. decode_record passes false, having decoded everything already.
        if (check) {
            if (auto c = checked(message); !c) return std::unexpected(std::move(c.error()));
        }
        // A retired entry stays in the table so that its number can be refused by name.
        if (!entry)
            return std::unexpected(refused(typed::STATUS_UNKNOWN,
                                           "this service has no request " + std::to_string(number)));
        return std::unexpected(refused(typed::STATUS_UNKNOWN,
                                       "this service no longer answers request " +
                                           std::to_string(number) + ", " +
                                           std::string(entry->name)));
    }
    return entry;
}

// Only seq at key 1 is declared; the number in key 0 comes from the entry given to stream_message.
#define VELKARON_DETAIL_SEQ(F) F(1, seq, uint, required)
VELKARON_RECORD(Changed, VELKARON_DETAIL_SEQ)

}  // namespace

std::expected<void, Failed> checked(std::span<const std::uint8_t> message) {
    if (auto c = codec::check_record(message); !c)
        return std::unexpected(
            refused(typed::STATUS_MALFORMED, "not one record: " + c.error().message()));
    return {};
}

std::expected<const Request*, Failed> request_of(RequestTable requests,
                                                 std::span<const std::uint8_t> message) {
    codec::Cursor c(message);
    auto head = c.head();
    if (!head)
        return std::unexpected(
            refused(typed::STATUS_MALFORMED, "not one record: " + head.error().message()));
    // An argument larger than the bytes left cannot be met, so 5 with 3 bytes remaining is refused
    // at once, while 3 with 3 remaining goes on. The error is built by hand, at the offset of the
    // head, to get the decoder's own wording.
    if (head->type == codec::TYPE_RECORD && head->arg > c.remaining())
        return std::unexpected(refused(
            typed::STATUS_MALFORMED,
            "not one record: " +
                velkaron_encoding::error::DecodeError(
                    velkaron_encoding::error::DecodeError::LengthExceedsInput{head->offset})
                    .message()));
    if (head->type != codec::TYPE_RECORD || head->arg == 0) return not_number(message);
    auto key = c.varint();
    // Key 0 has to come first; a record that begins with another key is treated as having no
    // request number.
    if (!key || *key != 0) return not_number(message);
    auto value = c.head();
    if (!value || value->type != codec::TYPE_UINT) return not_number(message);
    // For an unsigned integer the head's argument is the value itself, so nothing more has to be
    // read.
    return entry_for(requests, value->arg, message, true);
}

std::expected<DecodedRequest, Failed> decode_record(RequestTable requests,
                                                    std::span<const std::uint8_t> message) {
    auto record = Record::decode(message);
    if (!record)
        return std::unexpected(
            refused(typed::STATUS_MALFORMED, "not one record: " + record.error().message()));
    const auto* k = record->get(0);
    const auto* i = k ? k->as_int() : nullptr;
    // `i` is null both when key 0 is absent and when it is not an integer. A negative number has
    // to be refused before the cast to unsigned.
    if (!i || i->is_negative())
        return std::unexpected(refused(typed::STATUS_MALFORMED, "key 0 should be the request's number"));
    auto entry = entry_for(requests, static_cast<std::uint64_t>(i->get()), message, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return DecodedRequest{*entry, std::move(*record)};
}

// The result points into the caller's table and lives no longer than it; iterating by reference is
// what makes that pointer valid. Null means no such number, and callers must test `retired`
// themselves.
const Request* by_number(RequestTable requests, std::uint64_t number) {
    for (const Request& r : requests)
        if (r.number == number) return &r;
    return nullptr;
}

const Request* by_name(RequestTable requests, std::string_view name) {
    for (const Request& r : requests)
        if (!r.retired && r.name == name) return &r;
    return nullptr;
}

// The word is tested first so that no other name in the table can be found this way. Unlike
// by_name, this does not skip retired entries.
const Request* program(RequestTable entries, std::string_view word) {
    if (word != "--store" && word != "--clear") return nullptr;
    for (const Request& r : entries)
        if (r.name == word) return &r;
    return nullptr;
}

Bytes event_message(const Request& changed, std::uint64_t seq) {
    return typed::stream_message(changed, Changed{seq});
}

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// One numeric piece of a version: digits, no leading zero, within 64 bits.
std::optional<std::uint64_t> piece(std::string_view s) {
    // "0" passes and "01" does not. Testing for digits first also turns away empty text.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number past 64 bits, such as 18446744073709551616, sets `ec` and gives none instead of a
    // wrapped value.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Checks the dot-separated parts after the dash: "rc.1" passes, while "rc..1", "rc." and empty
// text fail on an empty part.
bool pre_release_ok(std::string_view s) {
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

bool new_enough(std::string_view version) {
    // A '+' anywhere makes the answer false, even in "0.1.28+x".
    if (version.find('+') != std::string_view::npos) return false;
    // The first dash ends the numeric core; later dashes belong to the pre-release.
    const auto dash = version.find('-');
    const bool pre = dash != std::string_view::npos;
    if (pre && !pre_release_ok(version.substr(dash + 1))) return false;
    std::string_view core = version.substr(0, dash);
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return false;
        auto p = piece(core.substr(0, dot));
        if (!p) return false;
        parts[i] = *p;
        if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
    }
    const std::uint64_t want[3] = {0, 1, 27};
    for (int i = 0; i < 3; ++i) {
        // The first differing piece decides, compared as numbers: 0.1.100 is newer than 0.1.27,
        // and 0.2.0 is settled at its 2. A pre-release does not matter here, so "0.1.28-rc" is new
        // enough.
        if (parts[i] != want[i]) return parts[i] > want[i];
    }
    // All three pieces are equal, so "0.1.27" passes and "0.1.27-rc.1" does not.
    return !pre;
}

}  // namespace velkaron_interface
