#pragma once
// Typed views of node field values shared by the account readers and builders
// (library-internal).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/value.hpp"
#include "space/state.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::account::detail {

using velkaron_encoding::value::Value;

using value_read::bytes_n;
using value_read::clamped;
using value_read::is_int;
using value_read::text_of;
using value_read::uint_of;

// The live children of the parent of one numbered kind, in the state's children order.
std::vector<const state::Node*> live_children(const state::State& state,
                                              const state::NodeId& parent, std::uint64_t kind);

// A flag as the integer 0 or 1.
inline Value flag(bool yes) {
    return Value(std::uint64_t{yes ? 1u : 0u});
}

}  // namespace velkaron_space::account::detail
