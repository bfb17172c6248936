// The cutting of a batch into parts held for a bounded time.

#include "velkarond/net/ingest_parts.hpp"

#include <algorithm>

namespace velkarond::net {

IngestParts::IngestParts(std::size_t total, bool whole)
    : remaining_(total), aim_(whole ? total : std::min(total, FIRST_INGEST_PART)) {}

std::size_t IngestParts::next() const {
    if (remaining_ == 0) return 0;
    const std::size_t n = std::min(aim_, remaining_);
    const std::size_t rest = remaining_ - n;
    if (rest == 0 || rest > ONE_BY_ONE) return n;
    // A short tail would be taken one by one: it joins this part, or, when
    // that makes the part much larger, the two share out what is left.
    if (remaining_ <= 2 * ONE_BY_ONE + 1) return remaining_;
    return remaining_ - (ONE_BY_ONE + 1);
}

void IngestParts::took(std::size_t count, std::chrono::nanoseconds held) {
    remaining_ -= std::min(count, remaining_);
    if (count == 0) return;
    const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(HOLD_BUDGET);
    const double per_entry = static_cast<double>(std::max<std::int64_t>(held.count(), 1)) / static_cast<double>(count);
    const auto fits = static_cast<std::size_t>(static_cast<double>(budget.count()) / per_entry);
    // Grows at most twofold a step, so one quick part does not make the
    // next one overshoot.
    aim_ = std::clamp(std::min(fits, 2 * count), ONE_BY_ONE + 1, INGEST_PART);
}

}  // namespace velkarond::net
