#pragma once
// A secret whose 32 bytes are all one value: keys that differ by that value.
#include <array>
#include <cstdint>
#include <utility>

#include "crypto/secret.hpp"

namespace {

inline velkaron_crypto::secret::Secret32 secret_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> s{};
    s.fill(v);
    return velkaron_crypto::secret::Secret32(std::move(s));
}

}  // namespace
