#pragma once
// Whether an identity takes part in a space: the space's own acceptance
// decides first, then leaving, then the account's record of the space.

#include <vector>

#include "space/account.hpp"
#include "space/space.hpp"
#include "space/state.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

// `account`: the state of the account space, or null when there is none.
bool joined_in(const velkaron_space::state::State* account, const velkaron_space::space::Space& space,
               const Id& space_id, const Id& identity);
// The same with the account's space records read once; `records` null when
// there is no account.
bool joined_among(const std::vector<velkaron_space::account::SpaceRecord>* records,
                  const velkaron_space::space::Space& space, const Id& space_id, const Id& identity);

}  // namespace velkarond::core
