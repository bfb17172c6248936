#pragma once
// Finishing a recovery once the guardians have confirmed it, and what the
// aftermath reads of the new device's own log.

#include <optional>
#include <string>
#include <vector>

#include "platform/semaphore.hpp"
#include "velkarond/recovering/choosing.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::core {
struct Core;
}

namespace velkarond::recovering {

// Held across a whole finish, the taking-up answer of the status and a
// cancel, before RECOVERING; one at a time in the process.
inline velkaron_platform::semaphore::Semaphore FINISHING{1};

// The canonical encodings of the hub's own identity entries signed by
// `root` that hold no recover operation, in the log's order; empty
// without an identity.
std::vector<Bytes> new_root_entries(daemon::Daemon& hub, const Key32& root);

// The status's guardian naming, which giving up on guardians shares: the
// guardian person of a guardian not yet told, its name ("a guardian" when
// none is known) and the names of a record's hand-over, in order.
std::optional<Key32> guardian_person(const core::Core& core, const NotHeard& guardian);
std::string guardian_name(const core::Core& core, const NotHeard& guardian);
std::vector<std::string> not_heard_of(daemon::Daemon& hub, const Recovered& record);

}  // namespace velkarond::recovering
