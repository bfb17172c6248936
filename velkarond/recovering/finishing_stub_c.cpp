/*
 * Answers a guardian's person from the entry alone, without consulting the core.
 */
#include "velkarond/recovering/finishing.hpp"

namespace velkarond::recovering {

std::optional<Key32> guardian_person(const core::Core&, const NotHeard& guardian) { return guardian.person_id(); }

}  // namespace velkarond::recovering
