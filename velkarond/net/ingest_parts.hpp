#pragma once
// How one batch of a space's objects is cut into parts, each taken in under
// a hold of the core lock of its own: a part's size follows the time the
// last part held the lock per entry, so a hold stays near a budget however
// the cost of an entry grows with the space or the machine's load.

#include <chrono>
#include <cstddef>

#include "velkarond/store/ingest.hpp"

namespace velkarond::net {

// The most objects of a space taken in under one hold of the core lock.
inline constexpr std::size_t INGEST_PART = 256;
// The first part of a batch, before any hold has been timed.
inline constexpr std::size_t FIRST_INGEST_PART = 64;
// A part of core::ONE_BY_ONE or fewer would be received one by one, which
// tells what it added differently: no part of a larger batch is cut so small.
using core::ONE_BY_ONE;
// The hold a part aims at: well under the longest a request should wait.
inline constexpr std::chrono::microseconds HOLD_BUDGET{8000};

class IngestParts {
  public:
    // `whole`: the batch goes in one part (identity logs).
    IngestParts(std::size_t total, bool whole);
    // The count of the next part; 0 once every object is handed out.
    std::size_t next() const;
    // The next part was taken in, holding the lock this long.
    void took(std::size_t count, std::chrono::nanoseconds held);
    std::size_t remaining() const { return remaining_; }

  private:
    std::size_t remaining_;
    std::size_t aim_;
};

}  // namespace velkarond::net
