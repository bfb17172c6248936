#pragma once
// The value one, which many cases set as a flag or a count.

#include <cstdint>

#include "encoding/value.hpp"

namespace {

inline const velkaron_encoding::value::Value ONE(std::uint64_t{1});

}  // namespace
