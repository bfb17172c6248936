/*
 * Lets one holder at a time claim a host: going_to enters it in a shared set under the mutex, and
 * the destructor of the returned Going takes it out.
 */
#include "velkarond/mailbox/going.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/mailbox.hpp"

namespace velkarond::mailbox {

Going::~Going() {
    if (!set_) return;
    std::lock_guard lock(set_->mutex);
    set_->hosts.erase(host_);
}

std::optional<Going> going_to(const std::shared_ptr<GoingSet>& set, const Id32& host) {
    std::lock_guard lock(set->mutex);
    // A host already in the set belongs to another holder, so none is returned and that holder's
    // entry stays.
    if (!set->hosts.insert(host).second) return std::nullopt;
    return std::optional<Going>(std::in_place, set, host);
}

std::optional<Going> going_to(daemon::Daemon& hub, const Id32& host) {
    if (!hub.mailbox) return std::nullopt;
    return going_to(hub.mailbox->going, host);
}

}  // namespace velkarond::mailbox
