/*
 * Answers from the space itself where it can and falls back on the account's records. joined_in
 * works out whether those are needed before reading them, and joined_among applies the rules in
 * order.
 */
#include "velkarond/store/joined.hpp"

#include "space/account.hpp"

namespace velkarond::core {

bool joined_in(const velkaron_space::state::State* account, const velkaron_space::space::Space& space,
               const Id& space_id, const Id& identity) {
    // The account's records are read only where the space itself does not decide.
    const bool decided = space.accepted_by(identity) || space.has_left(identity) || !space.role_of(identity);
    // Null is enough here: a decided case returns before the records matter, and without an
    // account the answer is false.
    if (decided || account == nullptr) return joined_among(nullptr, space, space_id, identity);
    const auto records = velkaron_space::account::spaces(*account);
    return joined_among(&records, space, space_id, identity);
}

bool joined_among(const std::vector<velkaron_space::account::SpaceRecord>* records,
                  const velkaron_space::space::Space& space, const Id& space_id, const Id& identity) {
    if (space.accepted_by(identity)) return true;
    if (space.has_left(identity)) return false;
    if (!space.role_of(identity) || records == nullptr) return false;
    for (const auto& record : *records) {
        // A declined record does not end the search, so another one for the same space can still
        // count.
        if (record.space == space_id && !record.declined) return true;
    }
    return false;
}

}  // namespace velkarond::core
