/*
 * Keeps the two presence maps, each touched only under its own mutex. Ended sessions leave lazily:
 * a live listing first erases them from its whole map, then copies out what remains, so a caller
 * can wait on the result without holding a lock.
 */
#include "velkarond/net/requests_handlers.hpp"

namespace velkarond::rendezvous {

namespace {
// A null session counts as ended, so an entry stored without one vanishes at the next listing.
bool ended(const SessionRef& s) { return !s || s->is_closed(); }
}  // namespace

void PresenceTables::present_own(const Key32& key, SessionRef session,
                                 std::vector<SocketAddr> addresses) {
    std::lock_guard lock(own_mutex_);
    own_.insert_or_assign(key, Present{key, std::move(session), std::move(addresses)});
}

std::vector<Present> PresenceTables::own_live() {
    std::lock_guard lock(own_mutex_);
    std::erase_if(own_, [](const auto& entry) { return ended(entry.second.session); });
    std::vector<Present> live;
    live.reserve(own_.size());
    for (const auto& [key, present] : own_) live.push_back(present);
    return live;
}

void PresenceTables::drop_own(const Key32& key) {
    std::lock_guard lock(own_mutex_);
    own_.erase(key);
}

void PresenceTables::present_hosted(const Key32& key, SessionRef session, const Key32& person,
                                    std::vector<SocketAddr> addresses) {
    std::lock_guard lock(hosted_mutex_);
    // Keyed by device alone: a device that reappears under another person moves to that person.
    hosted_.insert_or_assign(key, Hosted{std::move(session), person, std::move(addresses)});
}

void PresenceTables::drop_hosted(const Key32& person) {
    std::lock_guard lock(hosted_mutex_);
    // One person may have several devices here, so the whole map is walked.
    std::erase_if(hosted_, [&](const auto& entry) { return entry.second.person == person; });
}

std::vector<Present> PresenceTables::hosted_live(const Key32& person) {
    std::lock_guard lock(hosted_mutex_);
    std::erase_if(hosted_, [](const auto& entry) { return ended(entry.second.session); });
    std::vector<Present> live;
    for (const auto& [key, hosted] : hosted_) {
        if (hosted.person == person) live.push_back(Present{key, hosted.session, hosted.addresses});
    }
    return live;
}

}  // namespace velkarond::rendezvous
