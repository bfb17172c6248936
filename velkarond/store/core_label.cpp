/*
 * Derives the identity log's sync label from its id, or nothing without an identity.
 */
#include "sync/set.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

std::optional<Id> Core::identity_label() const {
    if (!identity) return std::nullopt;
    return velkaron_sync::identity_log_label(identity->log.id());
}

}  // namespace velkarond::core
