#pragma once
// The four message forms on the control pipe, each one canonical record: a request
// {0: number, arguments from 1}, a success reply {0: 0, fields from 2}, an error reply
// {0: status, 1: text, 2: at, 3: id} and a stream message {0: kind, fields from 1}. Writers
// turn a typed record into each form; readers walk them back into typed records.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "encoding/value.hpp"
#include "interface/typed/failed.hpp"
#include "interface/typed/record.hpp"

namespace velkaron_interface::typed {

// A control message is at most this long once encoded.
inline constexpr std::uint64_t MESSAGE_LIMIT = 262'144;

#define VELKARON_DETAIL_ERROR_MORE(F)                              \
    F(2, at, uint, optional) \
    F(3, id, bytes, optional)
// The extra fields of an error reply.
VELKARON_RECORD(ErrorMore, VELKARON_DETAIL_ERROR_MORE)

// Writers. Replies and stream messages leave out a field that cannot be encoded and log the
// first problem; a request with such an argument is not built.
Bytes reply_body(std::string_view request_name, BodyRef reply);
inline Bytes reply_message(std::string_view request_name, BodyRef reply) {
    return reply_body(request_name, reply);
}
std::expected<Bytes, Unencodable> request_message(const Request& entry, BodyRef args);
Bytes error_message(std::uint64_t status, std::string_view text, BodyRef extra);
Bytes too_large_message(std::string_view text, std::uint64_t position,
                        std::optional<std::span<const std::uint8_t>> id);
Bytes stream_message(const Request& entry, BodyRef message);

// Readers over an open walk.
// Key 0 of a stream message.
std::expected<std::uint64_t, Refusal> kind_of(Walk& w);
// Key 0 of a reply.
std::expected<std::uint64_t, Refusal> status_of(Walk& w);
// The text and extra fields of an error reply with this status.
std::expected<Failed, Refusal> refusal(Walk& w, std::uint64_t status);
// True when the reply succeeded and its fields are next; false with the refusal placed.
std::expected<bool, std::string> reply_done(Walk& w, std::span<const std::uint8_t> message,
                                            Failed& place);

// A request's arguments, with paths under its name, then nothing after the record; a
// refusal is settled and has status 2.
std::expected<void, Failed> args_into(Walk& w, std::span<const std::uint8_t> message,
                                      std::string_view name, FieldTable rows,
                                      std::span<const std::uint16_t> order, Slot* slots);
// The same for the fields of a reply or a stream message; the refusal is settled text.
std::expected<void, std::string> fields_into(Walk& w, std::span<const std::uint8_t> message,
                                             std::string_view name, FieldTable rows,
                                             std::span<const std::uint16_t> order, Slot* slots);

// A request's arguments read over a walk of their own.
template <TypedRecord A>
std::expected<A, Failed> read_args(const Request& entry, std::span<const std::uint8_t> message) {
    Cursor c(message);
    Walk w = Walk::open(c);
    A args{};
    auto slots = args.slots();
    if (auto r = args_into(w, message, entry.name, A::FIELDS, A::ORDER, slots.data()); !r)
        return std::unexpected(std::move(r.error()));
    return args;
}

using ReplyError = std::variant<Failed, Unreadable>;

// A reply of the request named: its record, the refusal it carries, or why it is unreadable.
template <TypedRecord R>
std::expected<R, ReplyError> read_reply_into(std::string_view request_name,
                                             std::span<const std::uint8_t> message) {
    Cursor c(message);
    Walk w = Walk::open(c);
    Failed failed;
    auto done = reply_done(w, message, failed);
    if (!done) return std::unexpected(Unreadable{std::move(done.error())});
    if (!*done) return std::unexpected(std::move(failed));
    R reply{};
    auto slots = reply.slots();
    if (auto r = fields_into(w, message, request_name, R::FIELDS, R::ORDER, slots.data()); !r)
        return std::unexpected(Unreadable{std::move(r.error())});
    return reply;
}

// The fields of a stream message whose kind was read with kind_of, paths under the entry's
// name, then the walk closed.
template <TypedRecord R>
std::expected<R, std::string> read_stream_fields(Walk& w, const Request& entry,
                                                 std::span<const std::uint8_t> message) {
    R out{};
    auto slots = out.slots();
    if (auto r = fields_into(w, message, entry.name, R::FIELDS, R::ORDER, slots.data()); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

// Decoded forms.
struct StreamRecord {
    std::uint64_t kind;
    velkaron_encoding::value::Record record;
};
std::expected<StreamRecord, std::string> stream_record(std::span<const std::uint8_t> message);
// The reply record without keys 0 and 1, or its refusal, or why it is unreadable.
std::expected<velkaron_encoding::value::Record, ReplyError> reply_record(
    std::span<const std::uint8_t> message);

}  // namespace velkaron_interface::typed
