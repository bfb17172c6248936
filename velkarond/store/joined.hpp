#pragma once
// Whether an identity takes part in a space: the space's own acceptance
// decides first, then leaving, then the account's record of the space.

#include "space/space.hpp"
#include "space/state.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

// `account`: the state of the account space, or null when there is none.
bool joined_in(const velkaron_space::state::State* account, const velkaron_space::space::Space& space,
               const Id& space_id, const Id& identity);

}  // namespace velkarond::core
