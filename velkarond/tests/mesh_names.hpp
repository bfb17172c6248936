#pragma once
// The mesh's names for call tests, preferred over like names of other test
// files in the same batch, and ids and keys filled with one byte.

#include <cstdint>

#include "velkarond/calls/mesh_types.hpp"

namespace mesh_names {

using velkarond::mesh::Bytes;
using velkarond::mesh::ByteView;
using velkarond::mesh::CallId;
using velkarond::mesh::Clock;
using velkarond::mesh::DeviceKey;
using velkarond::mesh::Id;
using velkarond::mesh::Instant;
using velkarond::mesh::LinkKey;

template <class Array>
Array filled(std::uint8_t b) {
    Array a;
    a.fill(b);
    return a;
}
inline Id id_of(std::uint8_t b) { return filled<Id>(b); }
inline LinkKey link_of(std::uint8_t b) { return filled<LinkKey>(b); }
inline CallId call_of(std::uint8_t b) { return filled<CallId>(b); }

}  // namespace mesh_names

// Brings the names in; a using-declaration hides a global name of the batch.
#define MESH_TEST_NAMES                      \
    using mesh_names::Bytes;                 \
    using mesh_names::ByteView;              \
    using mesh_names::CallId;                \
    using mesh_names::Clock;                 \
    using mesh_names::DeviceKey;             \
    using mesh_names::Id;                    \
    using mesh_names::Instant;               \
    using mesh_names::LinkKey;               \
    using mesh_names::call_of;               \
    using mesh_names::id_of;                 \
    using mesh_names::link_of
