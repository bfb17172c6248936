#pragma once
// Folder trees in spaces: the blob reference and a file's content, the builders of folders,
// files and links, and the read-only view that lists folders (with names of their own for
// siblings that share one and for conflicting contents), resolves paths, and tells a node's
// versions and history.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/value.hpp"
#include "space/entry.hpp"
#include "space/space.hpp"

namespace velkaron_space::files {

using entry::Id32;
using entry::NodeId;
using entry::SpaceOp;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;

// A blob reference record {1: root id, 2: root key, 3: size, 4: levels}, with no kind field.
// This layer makes no check of the levels.
struct BlobRef {
    std::array<std::uint8_t, 32> root{};
    std::array<std::uint8_t, 32> key{};
    std::uint64_t size = 0;
    std::uint32_t levels = 0;

    // Fields 1 and 2 exactly 32 bytes, fields 3 and 4 non-negative integers; none otherwise.
    // Other fields are ignored; the levels keep the low 32 bits of field 4.
    static std::optional<BlobRef> from_record(const Record& record);
    // A size above 2^60 - 1 is written as 2^60 - 1.
    Record to_record() const;

    friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// What a file's field 1 holds: a blob reference, or the bytes themselves.
struct Content {
    std::variant<BlobRef, Bytes> v;

    static Content blob(const BlobRef& ref) { return Content{ref}; }
    static Content inline_bytes(Bytes bytes) { return Content{std::move(bytes)}; }
    const BlobRef* as_blob() const { return std::get_if<BlobRef>(&v); }
    const Bytes* as_inline() const { return std::get_if<Bytes>(&v); }
    // The blob's size or the number of bytes.
    std::uint64_t size() const;

    // Bytes give inline content, a record that reads as a blob reference a blob; anything else
    // none.
    static std::optional<Content> from_value(const Value& value);
    Value to_value() const;

    friend bool operator==(const Content&, const Content&) = default;
};

// The node kinds of one tree: 1, 2, 3 in a files space, 5, 6, 7 in any other.
struct Kinds {
    std::uint64_t folder = 1;
    std::uint64_t file = 2;
    std::uint64_t link = 3;

    static Kinds of_space(const entry::NodeKind& space_kind);

    SpaceOp create_folder(const NodeId& parent, std::string_view name) const;
    // Fields {1: content, 2: mode, 3: modification time when given and below 2^60}.
    SpaceOp create_file(const NodeId& parent, std::string_view name, const Content& content,
                        std::uint32_t mode, std::optional<std::uint64_t> mtime) const;
    SpaceOp create_link(const NodeId& parent, std::string_view name,
                        std::string_view target) const;

    friend bool operator==(const Kinds&, const Kinds&) = default;
};

// The builders of a files space's tree (kinds 1, 2, 3).
SpaceOp create_folder(const NodeId& parent, std::string_view name);
SpaceOp create_file(const NodeId& parent, std::string_view name, const Content& content,
                    std::uint32_t mode, std::optional<std::uint64_t> mtime);
SpaceOp create_link(const NodeId& parent, std::string_view name, std::string_view target);
SpaceOp set_content(const NodeId& node, const Content& content);
SpaceOp set_mode(const NodeId& node, std::uint32_t mode);
// A time of 2^60 or more clears the field.
SpaceOp set_mtime(const NodeId& node, std::uint64_t time);
// The node that op `index` of the entry creates.
NodeId created_node(const Id32& entry, std::uint64_t index);

// Kind codes of listings and stats.
namespace code {
inline constexpr std::uint8_t FOLDER = 0;
inline constexpr std::uint8_t FILE = 1;
inline constexpr std::uint8_t LINK = 2;
inline constexpr std::uint8_t OTHER = 3;
}  // namespace code

// One line of a listing.
struct DirEntry {
    // The name it is shown under.
    std::string name;
    std::string node_name;
    NodeId id{};
    // On a conflict copy: the entry that wrote the value the copy shows.
    std::optional<Id32> conflict;
    std::uint8_t kind = code::OTHER;

    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// One value of a file's content field.
struct Version {
    std::optional<std::uint64_t> time;
    // None for an unset and for a value that is no content.
    std::optional<Content> content;
    Id32 entry{};
    // All zero when the space does not hold the entry.
    Id32 author{};
    Id32 device{};

    friend bool operator==(const Version&, const Version&) = default;
};

struct Stat {
    std::uint8_t kind = code::OTHER;
    std::string name;
    NodeId id{};
    NodeId parent{};
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> mode;
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> target;
    std::uint64_t versions = 0;
    bool delete_conflict = false;

    friend bool operator==(const Stat&, const Stat&) = default;
};

// One op that created or touched a node.
struct HistoryItem {
    std::optional<std::uint64_t> time;
    SpaceOp op;
    Id32 entry{};
    Id32 author{};
    Id32 device{};
};

// A node a path names: the conflict copy's entry when it names one, and the node.
struct Resolved {
    std::optional<Id32> conflict;
    NodeId id{};
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

using DeviceNames = std::function<std::string(const Id32& device)>;

// The read side of the folder tree of a space, which the caller keeps unchanged while the view
// lives. Nothing here fails: what cannot be shown is left out.
class Files {
  public:
    // Conflict copies name devices by the first 4 bytes of their key in hexadecimal.
    explicit Files(const space::Space& space);
    static Files with_device_names(const space::Space& space, DeviceNames names);

    const Kinds& kinds() const noexcept { return kinds_; }

    // The zero id lists the root; a node that is no folder under folders lists nothing.
    std::vector<DirEntry> list(const NodeId& folder) const;
    // None when the path names nothing or a conflict copy.
    std::optional<std::vector<DirEntry>> list_path(std::string_view path) const;
    // Components split at '/', empty ones dropped; none when the path names nothing.
    std::optional<Resolved> resolve(std::string_view path) const;
    std::optional<Stat> stat(const NodeId& id) const;
    // A tree node under the root through folders, and visible.
    bool shows(const NodeId& id) const;
    // A tree node under the root through folders, deleted or not.
    bool belongs(const NodeId& id) const;
    // Every value of the node's field 1, oldest first.
    std::vector<Version> content(const NodeId& id) const;
    Version version(const Id32& entry, const std::optional<Value>& value) const;
    // Every op that created or touched the node, in the order the state applied them.
    std::vector<HistoryItem> history(const NodeId& id) const;

  private:
    Files(const space::Space& space, DeviceNames names);
    bool tree_kind(const state::Node& node) const;
    bool chain_from(const NodeId& parent) const;
    std::uint8_t code_of(const state::Node& node) const;

    const space::Space* space_;
    DeviceNames names_;
    Kinds kinds_;
};

}  // namespace velkaron_space::files
