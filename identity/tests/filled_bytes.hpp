#pragma once
// 32 bytes all of one value: seeds and ids that differ by a byte.

#include <cstdint>

#include "identity/entry.hpp"

namespace {

inline velkaron_identity::entry::Bytes32 bytes_of(std::uint8_t fill) {
    velkaron_identity::entry::Bytes32 b;
    b.fill(fill);
    return b;
}

}  // namespace
