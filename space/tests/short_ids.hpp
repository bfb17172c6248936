#pragma once
// Ids told apart by their first bytes: short to write in a table of cases.

#include <cstdint>

#include "space/entry.hpp"

namespace {

inline velkaron_space::entry::Id32 id32(std::uint8_t a, std::uint8_t b = 0) {
    velkaron_space::entry::Id32 out{};
    out[0] = a;
    out[1] = b;
    return out;
}
inline velkaron_space::entry::NodeId nid(std::uint8_t a) {
    velkaron_space::entry::NodeId out{};
    out[0] = a;
    return out;
}

}  // namespace
