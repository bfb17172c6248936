/*
 * Converts sync messages to and from canonical records, and splits long id and object lists into
 * messages. Message::decode turns bytes into a record, and from_record picks the body by op,
 * passing turns and answers to readers that check how their fields go together. Going out, encode
 * calls to_record, which writes the body the variant holds. Readers and writer must change
 * together, since an accepted message has to encode to one that reads back equal.
 */
#include "sync/message.hpp"

#include <algorithm>

#include "encoding/codec.hpp"

namespace velkaron_sync::message {

using velkaron_encoding::error::SchemaError;
using velkaron_encoding::value::Value;

namespace {

constexpr std::string_view WRONG_TYPE = "a field of the wrong type";

std::unexpected<error::SyncError> bad(std::string_view text) {
    return error::malformed(text);
}

// An exchange field that must be an unsigned integer when present.
error::Result<std::optional<std::uint64_t>> opt_number(const Record& r, std::uint64_t field) {
    // The outer result fails when the field has the wrong type; the inner optional is empty when
    // the field is absent. Callers test both before using the number.
    auto v = r.opt_uint(field);
    if (!v) return bad(WRONG_TYPE);
    return *v;
}

// A mark: absent, or the unsigned integer 1.
error::Result<bool> mark(const Record& r, std::uint64_t field) {
    auto v = opt_number(r, field);
    if (!v) return std::unexpected(v.error());
    if (!*v) return false;
    // Zero is refused, not read as false: to_record leaves the field out for false, so each
    // meaning keeps one form.
    if (**v != 1) return bad("a mark that is not true");
    return true;
}

// Copies the whole span into a 32-byte id, so callers must check the length first; a longer span
// would write past the end.
Id to_id(std::span<const std::uint8_t> b) {
    Id id;
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

// Ops 2 and 4: a list of 32-byte ids in any order.
error::Result<std::vector<Id>> read_ids(const Record& r) {
    auto list = r.list(2);
    if (!list) return std::unexpected(error::SyncError(list.error()));
    std::vector<Id> out;
    out.reserve(list->size());
    for (const Value& v : *list) {
        const auto* b = v.as_bytes();
        if (!b || b->size() != 32) return std::unexpected(error::SyncError(SchemaError::invalid("ids must be 32 bytes")));
        out.push_back(to_id(*b));
    }
    return out;
}

error::Result<Turn> read_turn(const Record& r, std::uint64_t count) {
    Turn t;
    t.count = count;
    const bool has_symbols = r.contains(4);
    const bool has_ids = r.contains(5);
    if (has_symbols && has_ids) return bad("both symbols and ids");
    if (has_symbols) {
        auto bytes = r.bytes(4);
        if (!bytes) return bad(WRONG_TYPE);
        if (bytes->empty()) return bad("no symbols");
        auto n = riblt::count_packed(*bytes);
        if (!n) return std::unexpected(n.error());
        auto first = opt_number(r, 3);
        if (!first) return std::unexpected(first.error());
        if (!*first) return bad("symbols with no first index");
        t.symbols = PackedSymbols{**first, Bytes(bytes->begin(), bytes->end()), *n};
    } else if (has_ids) {
        if (r.contains(3)) return bad("a first index with no symbols");
        // An empty list is accepted here, unlike in an answer: to_record writes field 5 whenever
        // symbols are absent, so a turn without ids must read back.
        auto ids = read_ascending(r, 5);
        if (!ids) return std::unexpected(ids.error());
        t.ids = std::move(*ids);
    } else {
        return bad("neither symbols nor ids");
    }
    if (r.contains(7)) {
        auto index = opt_number(r, 7);
        if (!index) return std::unexpected(index.error());
        auto of = opt_number(r, 8);
        if (!of) return std::unexpected(of.error());
        // With of = 4 the index may be 0 to 3, and 4 is refused. The limit of 256 also means the
        // casts to 32 bits below lose nothing.
        if (!*of || **of < 1 || **of > 256 || **index >= **of) return bad("a stripe out of range");
        auto at_most = opt_number(r, 9);
        if (!at_most) return std::unexpected(at_most.error());
        if (*at_most && **at_most == 0) return bad("push at most nothing");
        t.stripe = Stripe{static_cast<std::uint32_t>(**index), static_cast<std::uint32_t>(**of),
                          *at_most};
    } else if (r.contains(8)) {
        // Field 8 or 9 without field 7 is refused, not ignored: no stripe would hold it, and
        // encoding the turn again would drop it.
        return bad("a stripe out of range");
    } else if (r.contains(9)) {
        return bad("push at most with no stripe");
    }
    auto last = mark(r, 6);
    if (!last) return std::unexpected(last.error());
    t.last = *last;
    return t;
}

// The status decides which fields may appear: More needs a number and takes no ids, YourIds takes
// neither, PushMe needs ids, and Decoded and MyIds may come with or without ids.
error::Result<Answer> read_answer(const Record& r, std::uint64_t status) {
    // Checked before the cast to the 8-bit enum, where 256 would wrap to 0 and pass as Decoded.
    if (status > 4) return bad("an unknown status");
    Answer a;
    a.status = static_cast<Status>(status);
    if (a.status == Status::More) {
        auto number = opt_number(r, 3);
        if (!number) return std::unexpected(number.error());
        if (!*number) return bad("more with no number");
        if (**number == 0) return bad("more for no symbols");
        if (r.contains(4)) return bad("ids with a status that has none");
        a.number = **number;
    } else {
        if (r.contains(3)) return bad("more with another status");
        if (r.contains(4)) {
            if (a.status == Status::YourIds) return bad("ids with a status that has none");
            auto ids = read_ascending(r, 4);
            if (!ids) return std::unexpected(ids.error());
            // to_record omits field 4 when there are no ids, so an empty list would be a second
            // form of the same answer.
            if (ids->empty()) return bad("an empty list of ids");
            a.ids = std::move(*ids);
        } else if (a.status == Status::PushMe) {
            return bad("a push me that names nothing");
        }
    }
    auto last = mark(r, 5);
    if (!last) return std::unexpected(last.error());
    a.last = *last;
    if ((a.status == Status::More || a.status == Status::YourIds) && !a.last)
        return bad("an answer of one message not marked last");
    return a;
}

Value id_list(std::span<const Id> ids) {
    velkaron_encoding::value::List list;
    list.reserve(ids.size());
    for (const Id& id : ids) list.emplace_back(id);
    return Value(std::move(list));
}

}  // namespace

// A missing field, a value that is not a list and an item of the wrong length give the same error.
// An empty list passes, so callers that need an id check for one.
error::Result<std::vector<Id>> read_ascending(const Record& r, std::uint64_t field) {
    const Value* v = r.get(field);
    const auto* list = v ? v->as_list() : nullptr;
    if (!list) return bad("ids that are not 32 bytes");
    std::vector<Id> out;
    out.reserve(list->size());
    for (const Value& item : *list) {
        const auto* b = item.as_bytes();
        if (!b || b->size() != 32) return bad("ids that are not 32 bytes");
        Id id = to_id(*b);
        // The strict comparison rejects duplicates as well as disorder, so a set of ids has one
        // accepted order.
        if (!out.empty() && !(out.back() < id)) return bad("ids that are not ascending");
        out.push_back(id);
    }
    return out;
}

// Turns and answers are handled and returned in the first branch. The other ops share the label
// check after it, so an unknown op is reported as such only when its label is valid.
error::Result<Message> Message::from_record(const Record& r) {
    auto op = r.uint(0);
    if (!op) return std::unexpected(error::SyncError(op.error()));
    Message m;
    if (*op == OP_TURN || *op == OP_ANSWER) {
        // Measures the whole encoded record; exactly 65536 bytes still pass. Wants, objects and id
        // lists are not held to this limit here.
        if (r.encoded_len() > MAX_EXCHANGE_MESSAGE) return bad("a message over 64 KiB");
        auto label = r.bytes(1);
        auto second = r.uint(2);
        if (!label || label->size() != 32 || !second) return bad(WRONG_TYPE);
        m.label = to_id(*label);
        if (*op == OP_TURN) {
            auto t = read_turn(r, *second);
            if (!t) return std::unexpected(t.error());
            m.body = std::move(*t);
        } else {
            auto a = read_answer(r, *second);
            if (!a) return std::unexpected(a.error());
            m.body = std::move(*a);
        }
        return m;
    }
    auto label = r.bytes_n<32>(1);
    if (!label) return std::unexpected(error::SyncError(label.error()));
    m.label = *label;
    if (*op == OP_WANT || *op == OP_ID_LIST) {
        auto ids = read_ids(r);
        if (!ids) return std::unexpected(ids.error());
        if (*op == OP_WANT) m.body = Want{std::move(*ids)};
        else m.body = IdList{std::move(*ids)};
        return m;
    }
    if (*op == OP_OBJECTS) {
        auto list = r.list(2);
        if (!list) return std::unexpected(error::SyncError(list.error()));
        Objects o;
        o.objects.reserve(list->size());
        for (const Value& v : *list) {
            const auto* b = v.as_bytes();
            if (!b) return std::unexpected(error::SyncError(SchemaError::invalid("objects must be bytes")));
            o.objects.push_back(*b);
        }
        m.body = std::move(o);
        return m;
    }
    return std::unexpected(error::SyncError(error::SyncError::UnknownOp{*op}));
}

// The table follows the order of the alternatives in Body, so a Turn, at index 3, gives 6.
// Reordering or extending Body means changing the table too.
std::uint64_t Message::op() const {
    static constexpr std::uint64_t ops[] = {OP_WANT, OP_OBJECTS, OP_ID_LIST, OP_TURN, OP_ANSWER};
    return ops[body.index()];
}

// False marks, empty answer ids and an absent stripe leave no field behind. std::visit needs a
// call operator for each alternative of Body, so a new body type does not compile until it is
// handled here.
Record Message::to_record() const {
    Record r = Record().with(0, op()).with(1, label);
    struct Visit {
        Record& r;
        void operator()(const Want& w) { r.insert(2, id_list(w.ids)); }
        void operator()(const IdList& l) { r.insert(2, id_list(l.ids)); }
        void operator()(const Objects& o) {
            velkaron_encoding::value::List list;
            list.reserve(o.objects.size());
            for (const Bytes& b : o.objects) list.emplace_back(b);
            r.insert(2, Value(std::move(list)));
        }
        void operator()(const Turn& t) {
            r.insert(2, t.count);
            if (t.symbols) {
                r.insert(3, t.symbols->first);
                r.insert(4, t.symbols->packed);
            } else {
                r.insert(5, id_list(t.ids));
            }
            if (t.last) r.insert(6, std::uint64_t{1});
            if (t.stripe) {
                r.insert(7, std::uint64_t{t.stripe->index});
                r.insert(8, std::uint64_t{t.stripe->of});
                if (t.stripe->at_most) r.insert(9, *t.stripe->at_most);
            }
        }
        void operator()(const Answer& a) {
            r.insert(2, static_cast<std::uint64_t>(a.status));
            if (a.status == Status::More) r.insert(3, a.number);
            if (!a.ids.empty()) r.insert(4, id_list(a.ids));
            if (a.last) r.insert(5, std::uint64_t{1});
        }
    };
    std::visit(Visit{r}, body);
    return r;
}

error::Result<Message> Message::decode(std::span<const std::uint8_t> bytes) {
    auto r = Record::decode(bytes);
    if (!r) return std::unexpected(error::SyncError(r.error()));
    return from_record(*r);
}

std::vector<std::uint8_t> Message::encode() const {
    return to_record().encode();
}

// A failed unpack gives an empty vector and no error, which suits bytes that read_turn has already
// counted.
std::vector<riblt::Symbol> symbols_of(std::span<const std::uint8_t> packed) {
    auto s = riblt::unpack(packed);
    if (!s) return {};
    return std::move(*s);
}

std::vector<Message> want_messages(const Id& label, std::span<const Id> ids) {
    std::vector<Message> out;
    // 600 ids give messages of 256, 256 and 88 ids, in the order given; no ids give no messages.
    for (std::size_t i = 0; i < ids.size(); i += WANT_IDS) {
        const auto group = ids.subspan(i, std::min(WANT_IDS, ids.size() - i));
        out.push_back(Message{label, Want{std::vector<Id>(group.begin(), group.end())}});
    }
    return out;
}

// Fills messages greedily in the order of ids. An id that lookup does not find is skipped
// silently, so the result may hold fewer objects than ids, or be empty.
std::vector<Message> objects_messages(const Id& label, std::span<const Id> ids,
                                      const Lookup& lookup) {
    std::vector<Message> out;
    Objects filling;
    std::size_t size = 48;
    for (const Id& id : ids) {
        auto bytes = lookup(id);
        if (!bytes) continue;
        const std::size_t len = bytes->size();
        // Two objects of 40000 bytes are split: the first brings size to 48 + 40005 = 40053, and
        // the second would reach 80058, over 65536. The emptiness test lets a single object above
        // the limit go out alone, with no empty message before it.
        if (!filling.objects.empty() && size + len + 5 > MAX_EXCHANGE_MESSAGE) {
            out.push_back(Message{label, std::move(filling)});
            filling = Objects{};
            size = 48;
        }
        filling.objects.push_back(std::move(*bytes));
        size += len + 5;
    }
    if (!filling.objects.empty()) out.push_back(Message{label, std::move(filling)});
    return out;
}

// The cap matters because read_ids accepts a want of any length. The minimum keeps first() within
// the span when fewer than 256 ids come in.
std::vector<Message> answer_want(const Id& label, std::span<const Id> ids, const Lookup& lookup) {
    return objects_messages(label, ids.first(std::min(ids.size(), WANT_IDS)), lookup);
}

}  // namespace velkaron_sync::message
