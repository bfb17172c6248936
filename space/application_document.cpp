// Application documents: parsing with every refusal, the type table, the rules for words, and
// document nodes in a space.

#include <algorithm>
#include <set>

#include "crypto/derive.hpp"
#include "space/application.hpp"
#include "space/files.hpp"
#include "space/numbers.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::application {

using value_read::uint_of;
using velkaron_encoding::value::List;

namespace {

using Refused = std::unexpected<std::string>;

// Turns the bytes of an application document into a Document, or refuses it with the first thing
// found wrong. Document::parse decodes the record and reads its parts in turn through small field
// readers, which treat an absent field differently from one of the wrong type; checks that need
// all the kinds at once come last. The holds methods later test values against the declared types.
// At the other end, document_node builds the create op that stores a document under the root, and
// documents_in reads such nodes back, using the hash of the bytes as identity.
constexpr std::uint64_t DOCUMENT_OWNED_FIELD = 15;
// The first key that is too large; one less is the highest a document may declare.
constexpr std::uint64_t KEY_LIMIT = std::uint64_t{1} << 60;

Refused refuse(std::string detail) {
    return Refused("a malformed application document: " + std::move(detail));
}

// Absent: none; present, it must be text.
std::expected<std::optional<std::string>, std::string> text_field(const Record& r,
                                                                  std::uint64_t field,
                                                                  std::string_view what) {
    const Value* v = r.get(field);
    if (!v) return std::optional<std::string>{};
    if (!v->as_text()) return refuse(std::string(what) + " is not text");
    return *v->as_text();
}

// Absent: false.
std::expected<bool, std::string> bool_field(const Record& r, std::uint64_t field,
                                            std::string_view what) {
    const Value* v = r.get(field);
    if (!v) return false;
    // A boolean is the integer 0 or 1, so 2 is refused rather than read as true.
    const auto n = uint_of(v);
    if (!n || *n > 1) return refuse(std::string(what) + " is not a boolean");
    return *n == 1;
}

// Absent: empty.
std::expected<std::span<const Value>, std::string> list_field(const Record& r,
                                                              std::uint64_t field,
                                                              std::string_view what) {
    const Value* v = r.get(field);
    if (!v) return std::span<const Value>{};
    if (!v->as_list()) return refuse(std::string(what) + " is not a list");
    // The span views the list inside the record without copying it, so the record must outlive the
    // result.
    return std::span<const Value>(*v->as_list());
}

std::expected<FieldDef, std::string> read_field(const Value& item) {
    const Record* r = item.as_record();
    if (!r) return refuse("a field is not a record");
    const auto key = uint_of(r->get(1));
    if (!key) return refuse("a field has no key");
    // Key 15 is where the check of a create writes the author-owned mark; a declared field with
    // that key would collide with it.
    if (*key == 0 || *key == DOCUMENT_OWNED_FIELD || *key >= KEY_LIMIT)
        return refuse("field key " + std::to_string(*key) + " may not be declared");
    auto name = text_field(*r, 2, "a field's name");
    if (!name) return std::unexpected(name.error());
    if (!*name) return refuse("a field has no name");
    const auto type = uint_of(r->get(3));
    if (!type || *type < 1 || *type > 9)
        return refuse("field " + std::to_string(*key) + " has no type of the table");
    auto list = bool_field(*r, 4, "a field's list");
    if (!list) return std::unexpected(list.error());
    // Types count from 1 in the record and from 0 in Type::Code, so 1 becomes text and 9 becomes
    // record. The range test above keeps the cast within the enum.
    return FieldDef{*key, std::move(**name), *list, Type{static_cast<Type::Code>(*type - 1)}};
}

std::expected<KindDef, std::string> read_kind(const Value& item) {
    const Record* r = item.as_record();
    if (!r) return refuse("a kind is not a record");
    const auto number = uint_of(r->get(1));
    if (!number || *number < 1) return refuse("a kind is not an integer from 1");
    auto name = text_field(*r, 2, "a kind's name");
    if (!name) return std::unexpected(name.error());
    if (!*name) return refuse("a kind has no name");
    KindDef kind{*number, std::move(**name), {}, {}, false};
    auto places = list_field(*r, 3, "where a kind goes");
    if (!places) return std::unexpected(places.error());
    for (const Value& p : *places) {
        const auto n = uint_of(&p);
        if (!n) return refuse("a place is not a kind of this document");
        // Place 0 means the root, which is why kind numbers start at 1. Whether any other number
        // is declared can't be told yet, since that kind may come later in the list; parse settles
        // it at the end.
        kind.places.push_back(*n == 0 ? Place::root() : Place::under(*n));
    }
    auto fields = list_field(*r, 5, "a kind's fields");
    if (!fields) return std::unexpected(fields.error());
    std::set<std::uint64_t> keys;
    for (const Value& f : *fields) {
        auto field = read_field(f);
        if (!field) return std::unexpected(field.error());
        kind.fields.push_back(std::move(*field));
    }
    // Keys need to be unique within one kind only; two kinds may use the same key for different
    // fields.
    for (const FieldDef& f : kind.fields)
        if (!keys.insert(f.key).second)
            return refuse("kind " + std::to_string(kind.number) + " declares one key twice");
    auto owned = bool_field(*r, 4, "author-owned");
    if (!owned) return std::unexpected(owned.error());
    kind.author_owned = *owned;
    return kind;
}

}  // namespace

bool Type::holds(const Value& v) const {
    switch (code) {
        case text: return v.is_text();
        // Both codes accept the same values, so declaring one or the other changes nothing in what
        // passes.
        case integer:
        case number: return v.is_int();
        case boolean: {
            const auto n = uint_of(&v);
            return n && *n <= 1;
        }
        case bytes: return v.is_bytes();
        case node_id: return v.is_bytes() && v.as_bytes()->size() == 16;
        case id32: return v.is_bytes() && v.as_bytes()->size() == 32;
        // The record must also read as a BlobRef, whereas the record type below takes any record.
        case blob: return v.is_record() && files::BlobRef::from_record(*v.as_record()).has_value();
        case record: return v.is_record();
    }
    return false;
}

// For a list field an empty list passes, but a bare value of the right type does not.
bool FieldDef::holds(const Value& v) const {
    if (!list) return type.holds(v);
    const List* items = v.as_list();
    return items && std::ranges::all_of(*items, [&](const Value& i) { return type.holds(i); });
}

const FieldDef* KindDef::field(std::uint64_t key) const {
    auto it = std::ranges::find(fields, key, &FieldDef::key);
    return it == fields.end() ? nullptr : &*it;
}

const KindDef* Document::kind(std::uint64_t number) const {
    auto it = std::ranges::find(kinds, number, &KindDef::number);
    return it == kinds.end() ? nullptr : &*it;
}

Id32 name_of(std::span<const std::uint8_t> bytes) {
    return velkaron_crypto::derive::hash(bytes);
}

bool words_ok(std::string_view words) {
    // The empty test has to come first, because back() needs at least one byte, and so does the
    // size() - 1 further down.
    if (words.empty() || words.starts_with("\xef\xbb\xbf") || words.back() != '\n') return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto c = static_cast<unsigned char>(words[i]);
        // Tabs and carriage returns are below 0x20, so they are refused along with the other
        // control characters.
        if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < words.size()) {
            const auto next = static_cast<unsigned char>(words[i + 1]);
            // Only this range of second bytes is refused: C2 85 fails, while C2 A0, the no-break
            // space, passes.
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    if (words.find("  ") != std::string_view::npos) return false;
    std::string_view rest = words.substr(0, words.size() - 1);
    // On the last line find returns npos, which substr reads as up to the end, and the loop then
    // stops. In "a\n b\n" the second line is " b" and is refused; empty lines pass.
    while (true) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) return false;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return true;
}

std::expected<Document, std::string> Document::parse(std::span<const std::uint8_t> bytes) {
    auto decoded = Record::decode(bytes);
    if (!decoded) return refuse(decoded.error().message());
    const Record& r = *decoded;
    // A missing or non-integer field 0 gives an empty optional, which is unequal to 14, so this
    // one test refuses those cases too.
    if (uint_of(r.get(0)) != DOCUMENT_KIND) return refuse("it is not of kind 14");
    for (std::uint64_t retired : {3, 7, 8})
        if (r.contains(retired))
            return refuse("it has field " + std::to_string(retired) +
                          ", which is retired: an application is one document");
    Document d;
    // Hashes the bytes as received rather than a fresh encoding, so the id agrees with d.bytes and
    // with the comparison in documents_in.
    d.id = name_of(bytes);

    auto name = text_field(r, 1, "the name");
    if (!name) return std::unexpected(name.error());
    if (!*name) return refuse("it has no name");
    d.name = std::move(**name);
    auto sentence = text_field(r, 2, "the sentence");
    if (!sentence) return std::unexpected(sentence.error());
    if (!*sentence) return refuse("it has no sentence");
    d.sentence = std::move(**sentence);

    // Without field 4, shared stays none, which differs from a sharing record that lacks field 1
    // and so reads as false. The role stays 0 unless field 2 gives it.
    if (const Value* sharing = r.get(4)) {
        const Record* s = sharing->as_record();
        if (!s) return refuse("sharing is not a record");
        auto shared = bool_field(*s, 1, "shared");
        if (!shared) return std::unexpected(shared.error());
        d.shared = *shared;
        if (const Value* role = s->get(2)) {
            const auto n = uint_of(role);
            if (!n || *n > 1) return refuse("the role is neither 0 nor 1");
            d.role = *n;
        }
    }

    auto kinds = list_field(r, 5, "the kinds");
    if (!kinds) return std::unexpected(kinds.error());
    for (const Value& k : *kinds) {
        auto kind = read_kind(k);
        if (!kind) return std::unexpected(kind.error());
        d.kinds.push_back(std::move(*kind));
    }
    // list_field reads an absent list as empty, so a document without field 5 is refused here as
    // well.
    if (d.kinds.empty()) return refuse("it has no kinds");

    auto words = text_field(r, 6, "the words");
    if (!words) return std::unexpected(words.error());
    if (!*words) return refuse("it has no words");
    if (!words_ok(**words)) return refuse("its words break the rules for words");
    d.words = std::move(**words);

    // All the numbers are gathered before any place is checked, so a kind may go under one listed
    // after it, or under itself.
    std::set<std::uint64_t> numbers;
    for (const KindDef& k : d.kinds)
        if (!numbers.insert(k.number).second) return refuse("two kinds have one number");
    for (const KindDef& k : d.kinds)
        for (const Place& p : k.places)
            if (p.kind && !numbers.contains(*p.kind))
                return refuse("kind " + std::to_string(k.number) + " goes under kind " +
                              std::to_string(*p.kind) + ", which it lacks");
    // Copies the bytes, so the document does not depend on the caller's buffer.
    d.bytes.assign(bytes.begin(), bytes.end());
    return d;
}

std::vector<Document> documents_in(const State& state) {
    std::vector<Document> out;
    for (const Node* n : state.children(state::ROOT)) {
        if (n->deleted || !n->kind.is(DOCUMENT_NODE_KIND)) continue;
        const Value* id = n->field(1);
        const Value* bytes = n->field(2);
        if (!id || !bytes || !id->as_bytes() || !bytes->as_bytes()) continue;
        if (id->as_bytes()->size() != 32) continue;
        // The stored id is not taken at its word: a node whose bytes hash to something else is
        // passed over before they are parsed.
        const Id32 hash = name_of(*bytes->as_bytes());
        if (!std::ranges::equal(hash, *id->as_bytes())) continue;
        // When several nodes hold one document, the first in child order supplies it and the later
        // ones are not parsed again.
        if (std::ranges::find(out, hash, &Document::id) != out.end()) continue;
        if (auto d = Document::parse(*bytes->as_bytes())) out.push_back(std::move(*d));
    }
    return out;
}

// documents_in reads the same layout back, with the id in field 1 and the bytes in field 2 of the
// node's fields, so the two must change together.
Record document_node(const Document& d) {
    return Record()
        .with(0, numbers::op::CREATE)
        .with(1, DOCUMENT_NODE_KIND)
        .with(2, state::ROOT)
        .with(3, d.name)
        .with(4, Record().with(1, d.id).with(2, d.bytes));
}

}  // namespace velkaron_space::application
