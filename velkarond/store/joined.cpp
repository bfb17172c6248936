#include "velkarond/store/joined.hpp"

#include "space/account.hpp"

namespace velkarond::core {

bool joined_in(const velkaron_space::state::State* account, const velkaron_space::space::Space& space,
               const Id& space_id, const Id& identity) {
    if (space.accepted_by(identity)) return true;
    if (space.has_left(identity)) return false;
    if (!space.role_of(identity) || account == nullptr) return false;
    for (const auto& record : velkaron_space::account::spaces(*account)) {
        if (record.space == space_id && !record.declined) return true;
    }
    return false;
}

}  // namespace velkarond::core
