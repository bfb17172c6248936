/*
 * Builds and reads control messages around key 0, which holds a request number, a status or a
 * stream kind. Writers measure a body first, because the field count goes into the head before any
 * field is written. When measuring finds a bad field, a request is refused, while a reply or
 * stream message goes out without it. Some readers advance an open Walk, where key 0 has to be
 * taken before the fields; others decode the whole message into a Record and take the fields out
 * of it.
 */
#include "interface/typed/message.hpp"

#include "interface/typed/take.hpp"

namespace velkaron_interface::typed {

namespace codec = velkaron_encoding::codec;
using velkaron_encoding::value::Record;

namespace {

// Writes {0: key0, fields of the body} leaving out the fields given, reserved once.
Bytes framed(std::uint64_t key0, BodyRef body, std::span<const std::uint64_t> left_out,
             const Measure& m) {
    Bytes out;
    // The clamp to UINT_TOP is the same here as in the write of key 0 below, so the space reserved
    // fits the number really written.
    out.reserve(m.size + 4 + varint_size(std::min(key0, UINT_TOP) << 3));
    // One more than the body's count, for key 0 itself. It goes first, so the body's own fields
    // must be numbered above 0.
    write_head(m.count + 1, codec::TYPE_RECORD, out);
    out.push_back(0);
    write_head(std::min(key0, UINT_TOP), codec::TYPE_UINT, out);
    write(body, left_out, out);
    return out;
}

// The writer of replies and stream messages: a field that cannot be encoded is left out and
// the first problem, by field name, is logged once.
Bytes sent_anyway(std::uint64_t key0, BodyRef body, std::string_view name, bool reply) {
    Measure m = measure(body);
    if (m.valid) return framed(key0, body, {}, m);
    const auto problems = invalid(body, At::named(name));
    std::vector<std::uint64_t> left_out;
    left_out.reserve(problems.size());
    for (const auto& p : problems) left_out.push_back(p.number);
    if (!problems.empty()) {
        if (reply)
            mistake("reply to " + std::string(name) + ": " + problems.front().text);
        else
            mistake(problems.front().text + "; left out");
    }
    // Measured again without the dropped fields, since the first count would announce fields that
    // are never written. With three fields and one left out, the head says 3: key 0 and the two
    // that remain.
    m = measure(body, left_out);
    return framed(key0, body, left_out, m);
}

// The text at key 1 has a one-row table of its own because the rows of ErrorMore start at 2. Both
// readers of error replies take it through this row before they turn to the extra fields.
#define VELKARON_DETAIL_WHY(F) F(1, why, text, required)
VELKARON_TABLE(Why, VELKARON_DETAIL_WHY)

}  // namespace

Bytes reply_body(std::string_view request_name, BodyRef reply) {
    return sent_anyway(STATUS_OK, reply, request_name, true);
}

Bytes stream_message(const Request& entry, BodyRef message) {
    return sent_anyway(entry.number, message, entry.name, false);
}

std::expected<Bytes, Unencodable> request_message(const Request& entry, BodyRef args) {
    const Measure m = measure(args);
    // The measure only tells that some argument is bad. Finding which one takes a second pass,
    // paid for only on this path, and the first problem found becomes the error text.
    if (!m.valid) {
        const auto problems = invalid(args, At::named(entry.name));
        if (!problems.empty()) return std::unexpected(Unencodable{problems.front().text});
    }
    return framed(entry.number, args, {}, m);
}

Bytes error_message(std::uint64_t status, std::string_view text, BodyRef extra) {
    const Measure m = measure(extra);
    Bytes out;
    out.reserve(m.size + text.size() + 24);
    // Two more than the extra fields, for the status and the text, which take keys 0 and 1;
    // `extra` must therefore number its fields from 2. A too-large refusal with a position but no
    // id has a head of 3.
    write_head(m.count + 2, codec::TYPE_RECORD, out);
    out.push_back(0);
    write_head(std::min(status, UINT_TOP), codec::TYPE_UINT, out);
    out.push_back(1);
    write_head(text.size(), codec::TYPE_TEXT, out);
    out.insert(out.end(), text.begin(), text.end());
    write(extra, {}, out);
    return out;
}

Bytes too_large_message(std::string_view text, std::uint64_t position,
                        std::optional<std::span<const std::uint8_t>> id) {
    ErrorMore more;
    more.at = position;
    if (id) more.id.emplace(id->begin(), id->end());
    return error_message(STATUS_TOO_LARGE, text, more);
}

namespace {

// The unsigned value at key 0, or `otherwise` as the refusal.
std::expected<std::uint64_t, Refusal> key0(Walk& w, std::string_view otherwise) {
    // A failure of the walk itself is passed on unchanged. A missing key 0 or one of another type
    // gives the caller's sentence instead, and a head that cannot be read counts as malformed.
    auto found = w.to(0);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Refusal::text(std::string(otherwise)));
    auto h = w.cursor().head();
    if (!h) return malformed();
    if (h->type != codec::TYPE_UINT) return std::unexpected(Refusal::text(std::string(otherwise)));
    return h->arg;
}

}  // namespace

std::expected<std::uint64_t, Refusal> kind_of(Walk& w) {
    return key0(w, "key 0 of a stream's message says what it is");
}

std::expected<std::uint64_t, Refusal> status_of(Walk& w) {
    return key0(w, "a reply's key 0 is its status");
}

// Expects key 0 to have been taken already, as status_of does, and goes on in key order: the text
// at 1, then `at` and `id`. The status is passed in because the walk has moved beyond it.
std::expected<Failed, Refusal> refusal(Walk& w, std::uint64_t status) {
    const At error = At::named("error");
    auto why = read_field(w, Why::FIELDS[0], error);
    if (!why) return std::unexpected(std::move(why.error()));
    ErrorMore more;
    auto slots = more.slots();
    if (auto r = read_slots(w, error, ErrorMore::FIELDS, ErrorMore::ORDER, slots.data()); !r)
        return std::unexpected(std::move(r.error()));
    return Failed{status, std::move(*why), more.at, std::move(more.id)};
}

std::expected<bool, std::string> reply_done(Walk& w, std::span<const std::uint8_t> message,
                                            Failed& place) {
    auto status = status_of(w);
    if (!status) return std::unexpected(settled(message, status.error()));
    // On success the walk stays open and the caller still has to read the fields and end it. A
    // refusal is read to its end here, and `place` is assigned only once the walk has closed
    // without error.
    if (*status == STATUS_OK) return true;
    auto failed = refusal(w, *status);
    if (!failed) return std::unexpected(settled(message, failed.error()));
    if (auto c = w.close(message); !c) return std::unexpected(std::move(c.error()));
    place = std::move(*failed);
    return false;
}

std::expected<void, Failed> args_into(Walk& w, std::span<const std::uint8_t> message,
                                      std::string_view name, FieldTable rows,
                                      std::span<const std::uint16_t> order, Slot* slots) {
    auto r = read_slots(w, At::named(name), rows, order, slots);
    // The end is checked only after the fields were read without error, so the first problem met
    // is the one reported.
    if (r) r = w.end();
    if (!r) return std::unexpected(Failed{STATUS_MALFORMED, settled(message, r.error()), {}, {}});
    return {};
}

std::expected<void, std::string> fields_into(Walk& w, std::span<const std::uint8_t> message,
                                             std::string_view name, FieldTable rows,
                                             std::span<const std::uint16_t> order, Slot* slots) {
    auto r = read_slots(w, At::named(name), rows, order, slots);
    if (r) r = w.end();
    if (!r) return std::unexpected(settled(message, r.error()));
    return {};
}

std::expected<StreamRecord, std::string> stream_record(std::span<const std::uint8_t> message) {
    auto record = Record::decode(message);
    if (!record) return std::unexpected("not one record: " + record.error().message());
    const auto* k = record->get(0);
    const auto* i = k ? k->as_int() : nullptr;
    // Negative numbers are turned away before the cast below, which would make -1 into the largest
    // 64-bit kind.
    if (!i || i->is_negative()) return std::unexpected("key 0 of a stream's message says what it is");
    return StreamRecord{static_cast<std::uint64_t>(i->get()), std::move(*record)};
}

std::expected<Record, ReplyError> reply_record(std::span<const std::uint8_t> message) {
    auto record = Record::decode(message);
    if (!record) return std::unexpected(Unreadable{"not one record: " + record.error().message()});
    // Removed rather than looked up, so that the record handed back holds the reply's fields
    // without the status.
    auto status = record->remove(0);
    const auto* i = status ? status->as_int() : nullptr;
    if (!i || i->is_negative()) return std::unexpected(Unreadable{"a reply's key 0 is its status"});
    const auto s = static_cast<std::uint64_t>(i->get());
    if (s == STATUS_OK) {
        // Key 1 is the text of an error reply; on success it is dropped whatever it holds, and its
        // absence is no error.
        record->remove(1);
        return std::move(*record);
    }
    const At error = At::named("error");
    auto why = take_field<std::string>(*record, Why::FIELDS[0], error);
    if (!why) return std::unexpected(Unreadable{std::move(why.error())});
    auto more = take_fields<ErrorMore>(*record, error);
    if (!more) return std::unexpected(Unreadable{std::move(more.error())});
    return std::unexpected(Failed{s, std::move(*why), more->at, std::move(more->id)});
}

}  // namespace velkaron_interface::typed
