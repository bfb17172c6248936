/*
 * Builds the bounded shown form of stored values and walks a path into one. Render::value passes
 * records to Render::record, which passes each field that is not secret back to value; lists and
 * bytes that decode as a record descend the same way. Two counters travel down, depth for the
 * stored nesting and at for the position in the encoded reply, and when either meets its bound the
 * descent ends in a "deep" form that carries just a length. Both the rendering and the path walk
 * ask secret_field before they touch a field.
 */
#include "velkarond/inspect/render.hpp"

#include <algorithm>

#include "blob/reference.hpp"

namespace velkarond::inspect {

namespace {

// Where the parts of a shown form sit below it: a record's field values
// (fields list, field record, its value), a list's items, the inner record.
constexpr std::uint64_t FIELD_BELOW = 3;
constexpr std::uint64_t ITEM_BELOW = 2;
constexpr std::uint64_t INNER_BELOW = 1;
constexpr std::uint64_t TEXT_FLOOR = 80;

InspectValue deep(std::uint64_t len) {
    InspectValue out;
    out.t = "deep";
    out.len = len;
    return out;
}

// With REPLY_DEPTH at 32, a list at 29 still opens, since its items land at 31, while a list at 30
// does not. A record needs three levels and so opens no lower than 28.
bool too_deep(std::uint64_t at, std::uint64_t below) { return at + below >= REPLY_DEPTH; }

std::uint64_t capped(std::optional<std::uint64_t> given, std::uint64_t absent) {
    return given ? std::min(*given, LIMIT_CAP) : absent;
}

bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Render Render::from(std::optional<std::uint64_t> value_bytes, std::optional<std::uint64_t> items,
                    velkaron_blob::store::ObjectStore* store) {
    return Render{capped(value_bytes, 48), capped(items, 24), store};
}

InspectValue Render::value(const Value& v, std::uint64_t depth, std::uint64_t at) const {
    const std::uint64_t len = v.encoded_len();
    if (depth >= STORED_DEPTH) return deep(len);
    if (const Record* r = v.as_record()) return record(*r, depth, at);
    InspectValue out;
    out.len = len;
    if (const auto* i = v.as_int()) {
        out.t = "int";
        out.v = Step{i->get()};
    } else if (const auto* text = v.as_text()) {
        // Texts get at least 80 bytes even when the byte limit is lower, so the default of 48
        // shortens bytes but not a text of 60.
        const std::uint64_t limit = byte_limit > TEXT_FLOOR ? byte_limit : TEXT_FLOOR;
        std::uint64_t shown = std::min<std::uint64_t>(text->size(), limit);
        // Never split a character: step back over continuation bytes.
        while (shown > 0 && shown < text->size() &&
               continuation(static_cast<std::uint8_t>((*text)[shown])))
            --shown;
        out.t = "text";
        out.n = text->size();
        out.v = Step{text->substr(0, shown)};
        out.cut = shown < text->size();
    } else if (const auto* bytes = v.as_bytes()) {
        std::optional<Record> inner;
        // Bytes are tried as an encoded record just when longer than 32, the same threshold the
        // search in holds_secret::value uses; keep the two in step.
        if (bytes->size() > 32) {
            auto decoded = Record::decode(*bytes);
            if (decoded) inner = std::move(*decoded);
        }
        if (inner && too_deep(at, INNER_BELOW)) return deep(len);
        out.t = "bytes";
        out.n = bytes->size();
        // The whole inner record is searched, including parts that the limits would leave out. On
        // a hit the raw bytes are dropped, because they would carry the key in encoded form; the
        // inner record is still shown below, with its secret fields replaced by placeholders.
        const bool withheld = inner && holds_secret::record(*inner, 0);
        if (withheld) {
            out.data = velkaron_encoding::value::Bytes{};
            out.withheld = "these bytes encode a key";
            out.cut = false;
        } else {
            const std::uint64_t count = std::min<std::uint64_t>(byte_limit, bytes->size());
            out.data = velkaron_encoding::value::Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(count));
            out.cut = count < bytes->size();
        }
        if (inner) out.inner = record(*inner, depth + 1, at + INNER_BELOW);
    } else if (const auto* list = v.as_list()) {
        if (too_deep(at, ITEM_BELOW)) return deep(len);
        out.t = "list";
        out.n = list->size();
        const std::uint64_t count = std::min<std::uint64_t>(item_limit, list->size());
        std::vector<InspectValue> items;
        items.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) items.push_back(value((*list)[i], depth + 1, at + ITEM_BELOW));
        out.items = std::move(items);
        // n keeps the full length, so a list of 30 under a limit of 24 shows 24 items, n = 30 and
        // cut set.
        out.cut = item_limit < list->size();
    }
    return out;
}

InspectValue Render::record(const Record& r, std::uint64_t depth, std::uint64_t at) const {
    const std::uint64_t len = r.encoded_len();
    if (depth >= STORED_DEPTH || too_deep(at, FIELD_BELOW)) return deep(len);
    InspectValue out;
    out.t = "record";
    out.len = len;
    out.n = r.size();
    std::vector<velkaron_interface::table::ValueField> fields;
    fields.reserve(r.size());
    for (const auto& [k, v] : r) {
        velkaron_interface::table::ValueField field;
        field.k = k;
        // The label is looked up before rendering, so a secret value never reaches value(). The
        // placeholder gives its size when it is bytes and 0 otherwise.
        if (auto label = secret_field(r, k)) {
            field.v = secret(*label, v.as_bytes() ? v.as_bytes()->size() : 0);
        } else {
            field.v = value(v, depth + 1, at + FIELD_BELOW);
        }
        fields.push_back(std::move(field));
    }
    out.fields = std::move(fields);
    if (auto blob = velkaron_blob::reference::BlobRef::from_record(r)) {
        velkaron_interface::table::Shape shape;
        shape.is = "blob reference";
        shape.id = blob->id;
        shape.size = blob->size;
        shape.levels = blob->levels;
        // Without a store, here stays unset; with one, a failed lookup reads as not here.
        if (store) {
            auto has = store->has(blob->id);
            shape.here = has && *has;
        }
        out.shape = std::move(shape);
    } else if (is_epoch_key_pair(r)) {
        velkaron_interface::table::Shape shape;
        shape.is = "epoch key";
        out.shape = std::move(shape);
    }
    return out;
}

// Each step must suit the value it meets: "inner" for bytes, a non-negative number for a list
// index or a record field. With no steps the value itself is copied. A record that is reached
// comes back whole, secret fields included, and hiding those is left to Render::record.
std::expected<Value, std::string> at(const Value& v, std::span<const Step> steps) {
    const Value* current = &v;
    std::optional<Value> opened;  // the record that bytes on the way encode
    const auto nothing = [] { return std::unexpected(std::string(NOTHING_THERE)); };
    for (const Step& step : steps) {
        const auto* number = std::get_if<std::int64_t>(&step.v);
        const auto* word = std::get_if<std::string>(&step.v);
        if (const auto* bytes = current->as_bytes()) {
            if (!word || *word != "inner") return nothing();
            auto decoded = Record::decode(*bytes);
            if (!decoded) return nothing();
            // The bytes just decoded may lie inside the value that opened holds, so the new value
            // is complete before the old one is replaced. current must then be pointed at the new
            // one at once.
            Value next(std::move(*decoded));
            opened = std::move(next);
            current = &*opened;
        } else if (const auto* list = current->as_list()) {
            if (!number || *number < 0 || static_cast<std::uint64_t>(*number) >= list->size()) return nothing();
            current = &(*list)[static_cast<std::size_t>(*number)];
        } else if (const Record* r = current->as_record()) {
            if (!number || *number < 0) return nothing();
            const auto k = static_cast<std::uint64_t>(*number);
            if (secret_field(*r, k)) return std::unexpected(std::string(KEY_REFUSED));
            const Value* field = r->get(k);
            if (!field) return nothing();
            current = field;
        } else {
            return nothing();
        }
    }
    return *current;
}

}  // namespace velkarond::inspect
