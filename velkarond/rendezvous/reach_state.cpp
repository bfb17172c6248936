// The reaching side's operations on the hub's rendezvous state.

#include "velkarond/rendezvous/reach_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "velkarond/hub/daemon.hpp"

namespace velkarond::rendezvous {

// Gives the rest of reaching its access to the hub's rendezvous state. The operations on the state
// answer with nothing, false or an empty collection while it is absent, but fetching the links
// aborts, so callers must check first. Joining a meeting or a nearby attempt yields a guard that
// removes the entry when its last copy goes. Host visits are let go outside the table's lock.
Links& links_of(daemon::Daemon& hub) {
    // Reaching runs only on a started hub.
    if (!hub.rendezvous) std::abort();
    return hub.rendezvous->links;
}

namespace state {

namespace {

// Runs `leave` with the state when the last copy is dropped, unless the
// state is gone by then.
template <class F>
std::shared_ptr<void> guard(const std::shared_ptr<Rendezvous>& rv, F leave) {
    // The pointer is null, yet a shared_ptr made with a deleter runs it even then. The guard
    // therefore tests as false; success shows only in the optional around it. The weak pointer
    // keeps a forgotten guard from holding the state alive.
    return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr(rv), leave = std::move(leave)](void*) mutable {
        if (auto r = weak.lock()) leave(*r);
    });
}

}  // namespace

bool suspected(daemon::Daemon& hub, const Key32& link) {
    return hub.rendezvous && hub.rendezvous->is_suspect(link);
}

std::optional<Looking> begin_looking(daemon::Daemon& hub, const Key32& person) {
    if (!hub.rendezvous) return std::nullopt;
    return hub.rendezvous->look_for(person);
}

void looks_now(daemon::Daemon& hub, const Key32& person) {
    if (!hub.rendezvous) return;
    // The state's own clock is used here, as in the other time marks, so the stored times can be
    // compared.
    auto& rv = *hub.rendezvous;
    (*rv.looks.lock())[person] = rv.clock().mono();
}

std::optional<Duration> look_age(daemon::Daemon& hub, const Key32& person) {
    if (!hub.rendezvous) return std::nullopt;
    return hub.rendezvous->looked(person).first;
}

void look_begins(daemon::Daemon& hub, const Key32& person, const std::string& text) {
    if (hub.rendezvous) hub.rendezvous->look_begins(person, text);
}

void step(daemon::Daemon& hub, const Key32& person, std::uint8_t m, const std::string& text) {
    if (hub.rendezvous) hub.rendezvous->step(person, m, text);
}

void nearby_step(daemon::Daemon& hub, const Key32& person, std::uint8_t m, const std::string& text) {
    if (hub.rendezvous) hub.rendezvous->nearby_step(person, m, text);
}

std::optional<std::shared_ptr<void>> begin_meeting(daemon::Daemon& hub, const Key32& device,
                                                   const std::vector<SocketAddr>& addresses) {
    if (!hub.rendezvous) return std::nullopt;
    Meeting meeting{device, addresses};
    {
        // Search and insertion share one lock, so two callers with the same meeting cannot both
        // join. The lock ends before the guard is made.
        auto meetings = hub.rendezvous->meetings.lock();
        if (std::ranges::find(*meetings, meeting) != meetings->end()) return std::nullopt;
        meetings->push_back(meeting);
    }
    // Leaving takes the meetings lock again, so the guard must not be dropped by code that holds
    // it. The entry is found by value, as its position may have shifted.
    return guard(hub.rendezvous, [meeting = std::move(meeting)](Rendezvous& rv) {
        auto meetings = rv.meetings.lock();
        if (const auto it = std::ranges::find(*meetings, meeting); it != meetings->end()) meetings->erase(it);
    });
}

std::optional<Mono> presented_at(daemon::Daemon& hub, const Key32& helper) {
    if (!hub.rendezvous) return std::nullopt;
    auto presented = hub.rendezvous->presented.lock();
    const auto it = presented->find(helper);
    if (it == presented->end()) return std::nullopt;
    return it->second;
}

void presented_now(daemon::Daemon& hub, const Key32& helper) {
    if (!hub.rendezvous) return;
    auto& rv = *hub.rendezvous;
    (*rv.presented.lock())[helper] = rv.clock().mono();
}

bool ask_due(daemon::Daemon& hub, Duration interval) {
    // Without the state an ask is never due.
    if (!hub.rendezvous) return false;
    auto& rv = *hub.rendezvous;
    const auto now = rv.clock().mono();
    auto last = rv.last_ask.lock();
    // Check and update happen under one lock, so only one of two simultaneous callers gets true.
    // With an interval of 60 s and an ask 45 s ago the answer is false and the mark stays, so
    // refused calls do not push the next ask back.
    if (*last && now - **last < interval) return false;
    *last = now;
    return true;
}

std::optional<Mono> asked_at(daemon::Daemon& hub) {
    if (!hub.rendezvous) return std::nullopt;
    return *hub.rendezvous->last_ask.lock();
}

std::optional<daemon::SessionRef> host_session_of(daemon::Daemon& hub, const Key32& host) {
    if (!hub.rendezvous) return std::nullopt;
    auto held = hub.rendezvous->host_sessions.lock();
    // Entries are ordered by host, then person, so this finds the host's first entry whichever
    // person it was kept for. It can also land on a later host, hence the comparison.
    const auto it = held->lower_bound({host, Key32{}});
    if (it == held->end() || it->first.first != host) return std::nullopt;
    return it->second.session;
}

void keep_host_session(daemon::Daemon& hub, const Key32& host, HostVisit visit, const Key32& person) {
    if (!hub.rendezvous) return;
    auto kept = std::make_shared<HostVisit>(std::move(visit));
    // Read from the kept visit, since the parameter has been moved from.
    auto session = kept->session();
    // The one it replaces lets go after the lock: letting go takes the
    // shares' lock.
    HostSession before{session, person, kept};
    // The table's lock is a temporary that ends with this statement. After the swap the local
    // holds the former entry, or an empty one if the pair is new, and releases it on return.
    std::swap((*hub.rendezvous->host_sessions.lock())[{host, person}], before);
}

std::vector<HostKept> host_sessions(daemon::Daemon& hub) {
    std::vector<HostKept> out;
    if (!hub.rendezvous) return out;
    auto held = hub.rendezvous->host_sessions.lock();
    // Copies the entries so that callers can loop over them and drop some without holding the
    // lock.
    for (const auto& [at, kept] : *held) out.push_back({at.first, kept.session, kept.person});
    return out;
}

void drop_host_session(daemon::Daemon& hub, const Key32& host, const Key32& person, std::string_view reason) {
    if (!hub.rendezvous) return;
    std::shared_ptr<HostVisit> visit;
    {
        auto held = hub.rendezvous->host_sessions.lock();
        const auto it = held->find({host, person});
        if (it == held->end()) return;
        // The visit is taken out before the entry is erased, and ended only once the lock is
        // released, because ending it may take other locks.
        visit = std::move(it->second.visit);
        held->erase(it);
    }
    if (visit) visit->end(reason);
}

bool in_use(daemon::Daemon& hub, const Key32& person) { return hub.rendezvous && hub.rendezvous->in_use(person); }

std::map<Key32, Mono> used_at(daemon::Daemon& hub) {
    return hub.rendezvous ? hub.rendezvous->used_at() : std::map<Key32, Mono>{};
}

bool may_try_nearby(daemon::Daemon& hub, const Key32& person, std::uint8_t medium, const std::string& place,
                    bool free) {
    return hub.rendezvous && hub.rendezvous->may_try_nearby(person, medium, place, free);
}

std::optional<std::shared_ptr<void>> begin_nearby(daemon::Daemon& hub, const Key32& person, std::uint8_t medium) {
    if (!hub.rendezvous) return std::nullopt;
    // The insertion is itself the test: it fails when this person and medium are already there.
    // Another medium for the same person is a separate attempt and may run alongside.
    if (!hub.rendezvous->nearby_going.lock()->insert({person, medium}).second) return std::nullopt;
    return guard(hub.rendezvous,
                 [person, medium](Rendezvous& rv) { rv.nearby_going.lock()->erase({person, medium}); });
}

bool nearby_worked(daemon::Daemon& hub, const Key32& person, const std::string& place) {
    if (!hub.rendezvous) return false;
    auto worked = hub.rendezvous->nearby_worked.lock();
    // Person and place must both match; success at one place says nothing about another.
    return std::ranges::find(*worked, std::pair{person, place}) != worked->end();
}

void nearby_worked_add(daemon::Daemon& hub, const Key32& person, const std::string& place) {
    if (!hub.rendezvous) return;
    auto worked = hub.rendezvous->nearby_worked.lock();
    // A known pair keeps its position, so when the list is over its limit the pair first added
    // goes first, not the one least recently confirmed.
    if (std::ranges::find(*worked, std::pair{person, place}) != worked->end()) return;
    worked->emplace_back(person, place);
    while (worked->size() > Rendezvous::max_nearby_worked) worked->pop_front();
}

}  // namespace state

}  // namespace velkarond::rendezvous
