#pragma once
// The op that adds a writer's identity to a space in a role.

#include <cstdint>

#include "space/tests/state_support.hpp"

namespace velkaron_space::testing {
namespace {

inline SpaceOp add(const Writer& w, std::uint32_t role) {
    return SpaceOp::add_member(w.identity, role);
}

}  // namespace
}  // namespace velkaron_space::testing
