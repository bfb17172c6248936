#pragma once
// What taking in identity entries achieved, and how much the core holds of
// entries it cannot use yet.

#include <cstddef>

#include "velkarond/store/holder.hpp"

namespace velkarond::core {

struct IdentityIngested {
    // The own identity log took in something new.
    bool changed = false;
    // The call installed the identity this device was joining.
    bool installed = false;
    bool operator==(const IdentityIngested&) const = default;
};

// Entries of the identity being joined; past the bound the rest of a batch
// is dropped, to be fetched again.
inline constexpr HeldLimits JOINING_LIMITS{4096, std::size_t{16} << 20};
// Entries of one person stashed before their genesis arrived, and of all.
inline constexpr HeldLimits STASH_LIMITS{1024, std::size_t{4} << 20};
inline constexpr std::size_t STASH_TOTAL_BYTES = std::size_t{64} << 20;
// A holder receives up to this many new entries of a batch one by one, and
// more all together (which lists none of them as added at once).
inline constexpr std::size_t ONE_BY_ONE = 16;

}  // namespace velkarond::core
