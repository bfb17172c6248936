#pragma once
// A request for tests: a record naming its op in field 0.

#include <cstdint>

#include "encoding/value.hpp"

inline velkaron_encoding::value::Record req(std::uint64_t op) {
    return velkaron_encoding::value::Record().with(0, op);
}
