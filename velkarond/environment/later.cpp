/*
 * Answers that no own grant exists, whichever daemon is passed.
 */
#include "velkarond/environment/later.hpp"

namespace velkarond::host {
std::optional<velkaron_space::grant::Grant> own_grant(daemon::Daemon&) { return std::nullopt; }
}  // namespace velkarond::host
