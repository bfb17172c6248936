/*
 * Keeps one process-wide pace that scales waiting times and can pin the clock; both values are
 * read from it on each call, so a change takes effect at the next one.
 */
#include "velkarond/contacts/pace.hpp"

#include <algorithm>

namespace velkarond::contacts {

Pace& pace() {
    static Pace shared;
    return shared;
}

std::chrono::milliseconds paced(std::chrono::milliseconds written) {
    const auto scale = static_cast<std::int64_t>(pace().per_mille.load());
    // At 500 per mille, 3 ms becomes 1 (1500 / 1000, rounded down); the floor of 1 keeps a wait
    // from shrinking to zero.
    return std::chrono::milliseconds(std::max<std::int64_t>(1, written.count() * scale / 1000));
}

std::int64_t wall_ms() {
    // Zero or more replaces the system clock; a negative value leaves it in use.
    if (const auto fixed = pace().fixed_now.load(); fixed >= 0) return fixed;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace velkarond::contacts
