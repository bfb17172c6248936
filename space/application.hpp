#pragma once
// Application documents: how a program on the device describes itself and the node kinds it
// writes; the family of documents that apply to a space; and the check of every op a program
// asks to write against them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/value.hpp"
#include "space/entry.hpp"
#include "space/state.hpp"

namespace velkaron_space::application {

using entry::Id32;
using entry::NodeKind;
using state::Node;
using state::State;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;

// The record kind of an application document, and the node kind of a document node.
inline constexpr std::uint64_t DOCUMENT_KIND = 14;
inline constexpr std::uint64_t DOCUMENT_NODE_KIND = 0;

// A declared field type: the table's number less one.
struct Type {
    enum Code : std::uint8_t {
        text = 0,
        integer = 1,
        boolean = 2,
        bytes = 3,
        number = 4,
        node_id = 5,
        id32 = 6,
        blob = 7,
        record = 8,
    };
    Code code = text;

    bool holds(const Value& value) const;
    friend bool operator==(const Type&, const Type&) = default;
};

struct FieldDef {
    std::uint64_t key = 0;
    std::string name;
    // The field holds a list of values of the type.
    bool list = false;
    Type type;

    bool holds(const Value& value) const;
    friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

// Where a node may stand: directly under the root, or under a node of a kind number.
struct Place {
    std::optional<std::uint64_t> kind;  // none: the root

    static Place root() { return Place{}; }
    static Place under(std::uint64_t kind) { return Place{kind}; }
    friend bool operator==(const Place&, const Place&) = default;
};

struct KindDef {
    std::uint64_t number = 0;
    std::string name;
    std::vector<Place> places;
    std::vector<FieldDef> fields;
    bool author_owned = false;

    const FieldDef* field(std::uint64_t key) const;
    friend bool operator==(const KindDef&, const KindDef&) = default;
};

struct Document {
    // The record's bytes as received; the id is their BLAKE3 hash.
    Bytes bytes;
    Id32 id{};
    std::string name;
    std::string sentence;
    std::string words;
    // None without a sharing record.
    std::optional<bool> shared;
    std::uint64_t role = 0;
    std::vector<KindDef> kinds;

    // A refusal is "a malformed application document: " and what is wrong.
    static std::expected<Document, std::string> parse(std::span<const std::uint8_t> bytes);
    const KindDef* kind(std::uint64_t number) const;
    friend bool operator==(const Document&, const Document&) = default;
};

// The rules for words: not empty, no byte order mark, a final newline, no control character
// but the newline, no two spaces in a row, no line that begins or ends with a space.
bool words_ok(std::string_view words);
// The documents the state's document nodes hold, each once; nodes that do not read are left
// out.
std::vector<Document> documents_in(const State& state);
// The create op record of the document's node under the root.
Record document_node(const Document& document);
// BLAKE3 of the bytes.
Id32 name_of(std::span<const std::uint8_t> bytes);

// One declared kind, ready for checking.
struct Known {
    std::string name;
    std::vector<Place> places;
    std::vector<FieldDef> fields;
    std::uint64_t number = 0;
    bool author_owned = false;
    Id32 document{};

    const FieldDef* field(std::uint64_t key) const;
    bool goes(const Place& place) const;
    friend bool operator==(const Known&, const Known&) = default;
};

// The documents that apply to a space, one per id, in id order.
class Family {
  public:
    Family() = default;
    // A document whose id repeats an earlier one replaces it.
    explicit Family(std::vector<Document> documents);

    Family only(std::span<const Id32> ids) const;
    const std::vector<Document>& documents() const noexcept { return documents_; }
    const Document* document(const Id32& id) const;
    // The kind as the first document in id order declares it.
    const Known* known(const NodeKind& kind) const;
    // The node's kind is known and every field it holds is declared.
    bool knows(const Node& node) const;
    // As knows, and the node stands where its kind may stand and every value it holds is of
    // its declared type.
    bool fits(const State& state, const Node& node) const;

  private:
    std::vector<Document> documents_;
    std::map<std::pair<Id32, std::uint64_t>, Known> kinds_;
};

// Why check refused a request: the message and the index of the op, from 0.
struct Refusal {
    std::string message;
    std::size_t index = 0;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The op records to write, with the author-owned mark added where a kind asks for it, or the
// first refusal. Nothing of a refused request is to be written.
std::expected<std::vector<Record>, Refusal> check(const Family& family, const State& state,
                                                  const Id32& writer,
                                                  std::span<const Record> ops);

}  // namespace velkaron_space::application
