#pragma once
// Requests on the answering side: the request number read from the head and key 0 alone,
// the refusals of a message that is not one, the lookups in the request tables, and the
// version test. The tables are the schema's; every function is told which it searches.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "encoding/value.hpp"
#include "interface/typed/failed.hpp"
#include "interface/typed/fields.hpp"
#include "interface/typed/message.hpp"

namespace velkaron_interface {

using typed::Bytes;
using typed::Failed;
using typed::Request;
using RequestTable = std::span<const Request>;

// The entry of the request in the message, reading only the head, key 0 and its value; the
// full canonical check runs only on the way to a refusal.
std::expected<const Request*, Failed> request_of(RequestTable requests,
                                                 std::span<const std::uint8_t> message);
// Nothing when the message is one canonical record; else status 2 "not one record: ...".
std::expected<void, Failed> checked(std::span<const std::uint8_t> message);

struct DecodedRequest {
    const Request* entry;
    // Key 0 is still in it.
    velkaron_encoding::value::Record record;
};
std::expected<DecodedRequest, Failed> decode_record(RequestTable requests,
                                                    std::span<const std::uint8_t> message);

// The entry with that number, retired or not.
const Request* by_number(RequestTable requests, std::uint64_t number);
// The first entry with that name that is not retired.
const Request* by_name(RequestTable requests, std::string_view name);
// The program's own entry for "--store" or "--clear".
const Request* program(RequestTable entries, std::string_view word);

// An error reply without `at` or `id`.
inline Bytes error_reply(std::uint64_t status, std::string_view text) {
    return typed::error_message(status, text, typed::ErrorMore{});
}
// The watch stream's "changed" message {0: entry's number, 1: seq}.
Bytes event_message(const Request& changed, std::uint64_t seq);

// Whether the version is 0.1.27 or later; a pre-release of 0.1.27 is older.
bool new_enough(std::string_view version);

}  // namespace velkaron_interface
