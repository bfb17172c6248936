// Blob references, file contents and the builders of folder trees.

#include "space/files.hpp"

#include <algorithm>

#include "space/numbers.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::files {

using entry::NodeKind;

namespace {

constexpr std::uint64_t TIME_LIMIT = std::uint64_t{1} << 60;

}  // namespace

std::optional<BlobRef> BlobRef::from_record(const Record& record) {
    auto root = record.bytes_n<32>(1);
    auto key = record.bytes_n<32>(2);
    auto size = record.uint(3);
    auto levels = record.uint(4);
    if (!root || !key || !size || !levels) return std::nullopt;
    return BlobRef{*root, *key, *size, static_cast<std::uint32_t>(*levels)};
}

Record BlobRef::to_record() const {
    return Record()
        .with(1, root)
        .with(2, key)
        .with(3, value_read::clamped(size))
        .with(4, levels);
}

std::uint64_t Content::size() const {
    if (const BlobRef* b = as_blob()) return b->size;
    return as_inline()->size();
}

std::optional<Content> Content::from_value(const Value& value) {
    if (const Bytes* b = value.as_bytes()) return inline_bytes(*b);
    if (const Record* r = value.as_record())
        if (auto ref = BlobRef::from_record(*r)) return blob(*ref);
    return std::nullopt;
}

Value Content::to_value() const {
    if (const BlobRef* b = as_blob()) return Value(b->to_record());
    return Value(*as_inline());
}

Kinds Kinds::of_space(const NodeKind& space_kind) {
    if (space_kind.is(numbers::space_kind::FILES)) return Kinds{1, 2, 3};
    return Kinds{5, 6, 7};
}

SpaceOp Kinds::create_folder(const NodeId& parent, std::string_view name) const {
    return SpaceOp::create(NodeKind::uint(folder), parent, name, Record());
}

SpaceOp Kinds::create_file(const NodeId& parent, std::string_view name, const Content& content,
                           std::uint32_t mode, std::optional<std::uint64_t> mtime) const {
    Record fields = Record().with(1, content.to_value()).with(2, mode);
    if (mtime && *mtime < TIME_LIMIT) fields.insert(3, *mtime);
    return SpaceOp::create(NodeKind::uint(file), parent, name, std::move(fields));
}

SpaceOp Kinds::create_link(const NodeId& parent, std::string_view name,
                           std::string_view target) const {
    return SpaceOp::create(NodeKind::uint(link), parent, name, Record().with(1, target));
}

SpaceOp create_folder(const NodeId& parent, std::string_view name) {
    return Kinds{}.create_folder(parent, name);
}

SpaceOp create_file(const NodeId& parent, std::string_view name, const Content& content,
                    std::uint32_t mode, std::optional<std::uint64_t> mtime) {
    return Kinds{}.create_file(parent, name, content, mode, mtime);
}

SpaceOp create_link(const NodeId& parent, std::string_view name, std::string_view target) {
    return Kinds{}.create_link(parent, name, target);
}

SpaceOp set_content(const NodeId& node, const Content& content) {
    return SpaceOp::set(node, 1, content.to_value());
}

SpaceOp set_mode(const NodeId& node, std::uint32_t mode) {
    return SpaceOp::set(node, 2, Value(mode));
}

SpaceOp set_mtime(const NodeId& node, std::uint64_t time) {
    if (time >= TIME_LIMIT) return SpaceOp::set(node, 3, std::nullopt);
    return SpaceOp::set(node, 3, Value(time));
}

NodeId created_node(const Id32& entry, std::uint64_t index) {
    return entry::derived_id(entry, index);
}

}  // namespace velkaron_space::files
