#pragma once
// A source of bytes read piece by piece: a file, or an HTTP response body.

#include <cstddef>
#include <cstdint>
#include <span>

#include "update/error.hpp"

namespace velkaron_update::source {

class Reader {
  public:
    virtual ~Reader() = default;
    // Up to out.size() bytes; 0 only at the end of the data.
    virtual error::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

}  // namespace velkaron_update::source
