#pragma once
// Where a held space finds the sealed forms it let go of: the store that keeps every entry on
// disk reads a form back by the place it was kept at. A held space keeps a form's bytes only
// until the store has them, and then only where they lie and the form's id.

#include <cstdint>
#include <vector>

#include "space/error.hpp"

namespace velkaron_space::space {

// Where the store keeps one sealed form: the offset and size of its bytes.
struct SealedPlace {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    friend bool operator==(const SealedPlace&, const SealedPlace&) = default;
};

class SealedReader {
  public:
    virtual ~SealedReader() = default;
    // Exactly the bytes kept at the place, or why they cannot be read.
    virtual error::Result<std::vector<std::uint8_t>> read(const SealedPlace& place) const = 0;
};

}  // namespace velkaron_space::space
