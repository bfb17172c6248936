// Forgetting closed sessions: only the record made for exactly the session
// that closed is handled, however often and late closes are reported.

#include <algorithm>

#include "velkarond/contacts/span.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;

// A peer that asks for proof first is not dialled again for this long.
constexpr auto prove_first_hold = 60s;

// Cuts to whole seconds, so 59.9 s counts as 59. The clamp to zero comes before the cast, since a
// negative count would turn into a huge unsigned number.
std::string lasted(PeerClock::Duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return contacts::span(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s)));
}

}  // namespace

// EndpointClosed leaves the switch and shares the final return with any value that has no case.
std::string close_text(const std::optional<CloseReason>& reason) {
    if (!reason) return "closed";
    using Kind = CloseReason::Kind;
    switch (reason->kind) {
        case Kind::ClosedLocally:
            return "closed here (" + reason->detail + ")";
        case Kind::ClosedByPeer:
            return "closed by them (" + reason->detail + ")";
        case Kind::Idle:
            return "nothing heard from them for too long";
        case Kind::NotEstablished:
            return "not set up in time";
        case Kind::ProtocolViolation:
            return "broke the protocol (" + reason->detail + ")";
        case Kind::CarrierFailed:
            return "the network failed";
        case Kind::DeviceProofRejected:
            return "their device's proof no longer counts";
        case Kind::Replaced:
            return "replaced by a newer session";
        case Kind::EndpointClosed:
            break;
    }
    return "this service stopped";
}

// Takes the record out of the map and gathers under the map lock what the follow-up needs, then
// does that follow-up with the lock released. The flags and the event carry the results from one
// part to the other.
void Sessions::session_closed(const Key32& peer, std::uint64_t serial) {
    bool prove_first = false;
    bool unreadable = false;
    std::optional<Key32> device;
    PeerKind kind;
    std::optional<std::pair<Key32, std::string>> event;
    {
        auto g = std::unique_lock(map_mutex_);
        auto it = map_.find(peer);
        // If the session with serial 7 was replaced by one with serial 8, a late report for 7
        // stops here and leaves 8 alone. A second report for 7 after its removal finds no record.
        if (it == map_.end() || it->second.serial != serial) return;
        // Moved out before the erase, because the session, its kind and its start time are still
        // read below.
        Conn conn = std::move(it->second);
        map_.erase(it);
        // Drops the peer from each token's users, and drops a token once nobody uses it. Erasing
        // invalidates the iterator, so the loop goes on from the one that erase returns.
        for (auto users = token_users_.begin(); users != token_users_.end();) {
            users->second.erase(peer);
            users = users->second.empty() ? token_users_.erase(users) : std::next(users);
        }
        kind = conn.kind;
        // For kinds other than Own and Contact, device stays empty. Such a close causes no
        // back-off, no unreadable report and no event.
        if (const auto* own = std::get_if<peer::Own>(&kind)) device = own->device;
        if (const auto* contact = std::get_if<peer::Contact>(&kind)) device = contact->device;
        if (device) {
            const auto reason = conn.session->close_reason();
            prove_first = reason && reason->kind == CloseReason::Kind::ClosedByPeer &&
                          reason->detail == "prove first";
            // Asked while the map lock is still held, so only the answer is kept here. The report
            // itself waits until the lock is released.
            if (reason && deps_.unreadable_closed) {
                unreadable = deps_.unreadable_closed(*device, peer, *reason);
            }
            if (const auto* contact = std::get_if<peer::Contact>(&kind)) {
                event.emplace(contact->person, short_device(contact->device) + " closed after " +
                                                   lasted(clock.mono() - conn.since) + ": " +
                                                   close_text(reason));
            }
        }
    }
    // Told once the session map is let go: rendezvous takes locks of its own.
    if (event && rendezvous.event) rendezvous.event(event->first, false, std::move(event->second));
    // Both flags can be true only when device was set, so dereferencing it here and below is
    // valid.
    if (prove_first) set_backoff(*device, clock.mono() + prove_first_hold, prove_first_hold);
    if (unreadable && deps_.unreadable_of) {
        const std::string name = deps_.unreadable_name ? deps_.unreadable_name(kind) : "A device";
        if (auto report = deps_.unreadable_of(*device, name)) {
            log().warn("{} ({}; they do not sync until then, and this device dials them less often)",
                       report->says, report->reason);
        }
    }
    {
        // Each of these three tables has its own mutex, taken and released in turn, so no lock
        // order between them is needed.
        auto g = std::unique_lock(proven_mutex_);
        proven_.erase(peer);
    }
    {
        auto g = std::unique_lock(invited_mutex_);
        invited_.erase(peer);
    }
    {
        auto g = std::unique_lock(exchange_mutex_);
        exchange_.erase(peer);
    }
    log().info("disconnected from {}", short_peer(peer));
    if (hooks_.bump) hooks_.bump();
}

// Collects the sessions of exactly this kind under the map lock and abandons them after releasing
// it. Their records stay in the map here; session_closed() is what removes one. For a kind that is
// not a token, only the abandoning happens.
void Sessions::end_token_sessions(const PeerKind& kind) {
    const auto* token = std::get_if<peer::Token>(&kind);
    std::vector<SessionRef> ending;
    {
        auto g = std::unique_lock(map_mutex_);
        for (const auto& [key, conn] : map_) {
            if (conn.kind == kind) ending.push_back(conn.session);
        }
        // The sessions let in otherwise stay; what they opened under the
        // token closes below.
        if (token) token_users_.erase(token->token);
    }
    for (auto& s : ending) s->abandon();
    // Told once the session map is let go: the relay table has its own lock.
    if (token && rendezvous.token_ended) rendezvous.token_ended(token->token);
}

// Works out the serial for a caller that knows only the peer, then leaves the rest to
// session_closed(), which takes the map lock itself and so must be called without it.
void Sessions::closed_event(const Key32& peer) {
    std::optional<std::uint64_t> serial;
    {
        auto g = std::unique_lock(map_mutex_);
        if (auto it = map_.find(peer); it != map_.end()) serial = it->second.serial;
    }
    if (!serial) return;
    bool closed = false;
    {
        // A newer, open session may have replaced the one that closed.
        auto g = std::unique_lock(map_mutex_);
        if (auto it = map_.find(peer); it != map_.end()) {
            closed = it->second.session->is_closed();
        }
    }
    // The serial from the first look is passed on. If session 7 was replaced by 8 between the two
    // looks and 8 is closed too, the serial check in session_closed() refuses 7 and does not
    // remove 8 in its name.
    if (closed) session_closed(peer, *serial);
}

}  // namespace velkarond::daemon
