/*
 * Writes a control message as one line of text, with names where the schema has them and bare
 * numbers where it does not. render decodes the message and handles key 0 and the keys below
 * `first` itself; the rest go through write_field, which picks between the typed form of
 * write_value and the short form of write_short. Both forms call themselves for nested lists and
 * records. The schema only guides the wording: a value that does not have the shape its row
 * promises is still shown, in the short form.
 */
#include "interface/render.hpp"

#include "encoding/text.hpp"
#include "interface/reference.hpp"
#include "interface/request.hpp"
#include "interface/typed/failed.hpp"
#include "interface/typed/lookup.hpp"

namespace velkaron_interface {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
namespace text = velkaron_encoding::text;

namespace {

// Declared ahead because records and values nest in each other.
void write_short(std::string& out, const Value& v);

void write_record_short(std::string& out, const Record& r) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : r) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(key);
        out += ": ";
        write_short(out, value);
    }
    out += '}';
}

void write_short(std::string& out, const Value& v) {
    // 40 bytes are shown as their first 16, in 32 hex digits, followed by "(40 bytes)". Exactly 32
    // bytes, the size of a full id, are not cut and go on to write_text.
    if (auto* b = v.as_bytes(); b && b->size() > 32) {
        out += "h'";
        out += hex(std::span(*b).first(16));
        out += "\u2026' (";
        out += std::to_string(b->size());
        out += " bytes)";
        return;
    }
    if (auto* l = v.as_list()) {
        out += '[';
        for (std::size_t i = 0; i < l->size(); ++i) {
            if (i) out += ", ";
            write_short(out, (*l)[i]);
        }
        out += ']';
        return;
    }
    if (auto* r = v.as_record()) return write_record_short(out, *r);
    text::write_text(out, v);
}

void write_value(std::string& out, const typed::FieldKind& kind, const Value& v);

// "{name}: {value by the row's kind}" when the table has the key's row, else "{key}: {short}".
void write_field(std::string& out, typed::FieldTable rows, std::uint64_t key, const Value& value) {
    if (const typed::Row* row = field_by_number(rows, key)) {
        out += row->name;
        out += ": ";
        write_value(out, row->kind, value);
        return;
    }
    out += std::to_string(key);
    out += ": ";
    write_short(out, value);
}

// `d` may be null: the empty table then has no rows, so each key is written as its number with a
// short value.
void write_nested(std::string& out, const typed::Descriptor* d, const Record& r) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : r) {
        if (!first) out += ", ";
        first = false;
        write_field(out, d ? d->fields : typed::FieldTable{}, key, value);
    }
    out += '}';
}

// Both the tag and the actual shape of the value must agree before a typed form is used. On a
// mismatch, such as a number where the row says List, control falls through to write_short at the
// end.
void write_value(std::string& out, const typed::FieldKind& kind, const Value& v) {
    // A list kind without an item kind says nothing about its elements, so such a list is written
    // short.
    if (kind.tag == typed::Tag::List && kind.item) {
        if (auto* l = v.as_list()) {
            out += '[';
            for (std::size_t i = 0; i < l->size(); ++i) {
                if (i) out += ", ";
                write_value(out, *kind.item, (*l)[i]);
            }
            out += ']';
            return;
        }
    }
    if (kind.tag == typed::Tag::Record) {
        if (auto* r = v.as_record()) return write_nested(out, kind.descriptor(), *r);
    }
    if (kind.tag == typed::Tag::Records) {
        if (auto* l = v.as_list()) {
            const typed::Descriptor* d = kind.descriptor();
            out += '[';
            for (std::size_t i = 0; i < l->size(); ++i) {
                if (i) out += ", ";
                // One element that is not a record is written short in its place, and the others
                // keep their field names.
                if (auto* r = (*l)[i].as_record())
                    write_nested(out, d, *r);
                else
                    write_short(out, (*l)[i]);
            }
            out += ']';
            return;
        }
    }
    write_short(out, v);
}

}  // namespace

std::string short_(const Value& v) {
    std::string out;
    write_short(out, v);
    return out;
}

std::string render_value(const typed::FieldKind& kind, const Value& v) {
    std::string out;
    write_value(out, kind, v);
    return out;
}

std::string render(std::span<const std::uint8_t> message, RenderMode mode,
                   typed::FieldTable fields, std::uint64_t first,
                   std::span<const typed::Request> names) {
    auto record = Record::decode(message);
    // The refused bytes are given in full, however many there are, unlike long bytes inside a
    // record. This text starts with '(' and a decoded record with '{', which tells the two apart.
    if (!record)
        return "(not one record: " + record.error().message() + ") h'" + hex(message) + "'";
    std::string out = "{";
    bool any = false;
    for (const auto& [key, value] : *record) {
        if (any) out += ", ";
        any = true;
        if (key == 0) {
            out += mode == RenderMode::Request ? "request: "
                   : mode == RenderMode::Reply ? "status: "
                                               : "is: ";
            const auto* i = value.as_int();
            // A key 0 that is no number is shown as it stands. Negative numbers must leave here
            // too, since the cast below would turn -1 into the largest 64-bit value.
            if (!i || i->is_negative()) {
                text::write_text(out, value);
                continue;
            }
            const auto v = static_cast<std::uint64_t>(i->get());
            std::optional<std::string_view> name;
            if (mode == RenderMode::Reply) {
                name = typed::status_name(v);
            } else if (const auto* entry = by_number(names, v)) {
                // by_number also finds retired entries, so a message with a retired number still
                // shows its name.
                name = entry->name;
            }
            if (name)
                out += *name;
            else
                out += std::to_string(v);
            continue;
        }
        // Keys from 1 up to `first` are outside the typed fields, so the table is not asked about
        // them. With `first` at 2, key 1 of a reply becomes "why"; with `first` at 1 no key gets
        // here.
        if (key < first) {
            out += mode == RenderMode::Reply ? "why" : std::to_string(key);
            out += ": ";
            write_short(out, value);
            continue;
        }
        write_field(out, fields, key, value);
    }
    out += '}';
    return out;
}

}  // namespace velkaron_interface
