#pragma once
// Folder creates, at the root or under a parent, and the id of the node an op of an entry made.

#include <cstdint>
#include <string_view>
#include <utility>

#include "space/entry.hpp"
#include "space/state.hpp"

namespace {

inline velkaron_space::entry::SpaceOp folder(std::string_view name,
                                             velkaron_encoding::value::Record fields = {}) {
    return velkaron_space::entry::SpaceOp::create(velkaron_space::entry::NodeKind::uint(1),
                                                  velkaron_space::state::ROOT, name,
                                                  std::move(fields));
}
inline velkaron_space::entry::SpaceOp folder(const velkaron_space::entry::NodeId& parent,
                                             std::string_view name) {
    return velkaron_space::entry::SpaceOp::create(velkaron_space::entry::NodeKind::uint(1), parent,
                                                  name, {});
}
inline velkaron_space::entry::NodeId made_by(const velkaron_space::entry::Id32& entry,
                                             std::uint64_t op) {
    return velkaron_space::entry::derived_id(entry, op);
}

}  // namespace
