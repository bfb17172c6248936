#pragma once
// The guarding view: whom this device guards and what each guarded
// person's guardians are asked to do; and telling every device of this
// person never to confirm a recovery or change of someone guarded.

#include <expected>
#include <string>

#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

// Never fails: what is missing is left out.
velkaron_interface::table::GuardingReply list(daemon::Daemon& hub);
std::expected<velkaron_interface::table::GuardingReply, Error> never(daemon::Daemon& hub,
                                                                    const velkaron_interface::Ref& who,
                                                                    const std::string& fingerprint);

}  // namespace velkarond::guardians
