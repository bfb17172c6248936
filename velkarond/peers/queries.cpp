// Who this device is in session with: small read-only scans of the session
// map, each holding its lock only for the copy it makes.

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

// A record can stay in the map after its session closed, so a scan that wants live peers has to
// ask this as well.
bool open(const Conn& c) { return !c.session->is_closed(); }

// Null for every other kind. The pointer leads into the record itself, so it is good only while
// the map lock, or a copy of the record, keeps that record in place.
const peer::Contact* contact_of(const Conn& c) { return std::get_if<peer::Contact>(&c.kind); }

}  // namespace

// The predicate runs with the map lock held, so it must be quick and must not call the methods
// here that take that lock themselves.
std::vector<SessionRef> Sessions::open_where(const std::function<bool(const Conn&)>& keep) {
    std::vector<SessionRef> out;
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        if (open(conn) && keep(conn)) out.push_back(conn.session);
    }
    return out;
}

// Null stands both for a peer without a record and for one whose session has closed. The session
// can still close right after the lock is released, so an answer is no promise that it stays open.
SessionRef Sessions::session(const Key32& peer) {
    auto g = std::unique_lock(map_mutex_);
    auto it = map_.find(peer);
    if (it == map_.end() || !open(it->second)) return nullptr;
    return it->second.session;
}

// Unlike session(), this answers for a closed session too, as long as its record stands. The
// serial tells one session of a peer from a later one: peers_changed compares it before it writes
// a kind back.
std::optional<std::uint64_t> Sessions::serial_of(const Key32& peer) {
    auto g = std::unique_lock(map_mutex_);
    auto it = map_.find(peer);
    if (it == map_.end()) return std::nullopt;
    return it->second.serial;
}

bool Sessions::is_online(const Key32& peer) { return session(peer) != nullptr; }

// False also when there is no open session, so a false answer does not mean that the peer is
// relayed.
bool Sessions::is_direct(const Key32& peer) {
    auto s = session(peer);
    return s && !s->is_relayed();
}

bool Sessions::is_direct_ip(const Key32& peer) {
    auto s = session(peer);
    return s && !s->is_relayed() && s->carrier() != CarrierKind::Ble;
}

// One record is looked up per peer, so the carrier of its session decides alone; whether that
// session is relayed is not asked here.
bool Sessions::is_bluetooth_only(const Key32& peer) {
    auto s = session(peer);
    return s && s->carrier() == CarrierKind::Ble;
}

// Session and age are read under one lock, so both belong to the same record even if the peer
// reconnects meanwhile.
std::optional<std::pair<SessionRef, PeerClock::Duration>> Sessions::session_since(const Key32& peer) {
    auto g = std::unique_lock(map_mutex_);
    auto it = map_.find(peer);
    if (it == map_.end() || !open(it->second)) return std::nullopt;
    return std::pair{it->second.session, clock.mono() - it->second.since};
}

std::optional<SocketAddr> Sessions::session_addr(const Key32& peer) {
    auto g = std::unique_lock(map_mutex_);
    auto it = map_.find(peer);
    if (it == map_.end()) return std::nullopt;
    return it->second.session->remote_addr();
}

// The kind is the one last recorded; peers_changed rewrites it when the identity or the contacts
// change, and a closed session's kind is still given.
std::optional<PeerKind> Sessions::session_kind(const Key32& peer) {
    auto g = std::unique_lock(map_mutex_);
    auto it = map_.find(peer);
    if (it == map_.end()) return std::nullopt;
    return it->second.kind;
}

std::optional<std::string> Sessions::session_carrier(const Key32& peer) {
    SessionRef s;
    {
        auto g = std::unique_lock(map_mutex_);
        auto it = map_.find(peer);
        if (it == map_.end()) return std::nullopt;
        s = it->second.session;
    }
    // Asked before the carrier, so a relayed session is shown as "relay" whatever carrier it
    // reports.
    if (s->is_relayed()) return "relay";
    switch (s->carrier()) {
        case CarrierKind::Udp:
            return "UDP";
        case CarrierKind::Tcp:
            return "TCP";
        case CarrierKind::Ble:
            return "Bluetooth";
    }
    return std::nullopt;
}

std::optional<Key32> Sessions::relayed_through(const Key32& peer) {
    std::optional<SocketAddr> addr;
    {
        auto g = std::unique_lock(map_mutex_);
        auto it = map_.find(peer);
        if (it == map_.end() || !open(it->second) || !it->second.session->is_relayed()) return std::nullopt;
        addr = it->second.session->remote_addr();
        if (!addr) return std::nullopt;
        // The relay is known by its address: when the peer's relayed session has remote address A,
        // the peer whose direct session also has A is the one in between. Other relayed sessions
        // are passed over, as two peers behind the same relay both show A and neither is the
        // relay.
        for (const auto& [key, conn] : map_) {
            if (!conn.session->is_relayed() && conn.session->remote_addr() == addr) return key;
        }
    }
    // A relay through a host runs in a session that rendezvous holds, not
    // the hub; asked after the map's lock is released.
    if (!rendezvous.host_sessions) return std::nullopt;
    for (const auto& [key, session] : rendezvous.host_sessions()) {
        if (!session->is_relayed() && session->remote_addr() == addr) return key;
    }
    return std::nullopt;
}

std::vector<std::pair<Key32, PeerKind>> Sessions::open_sessions() {
    std::vector<std::pair<Key32, PeerKind>> out;
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        if (open(conn)) out.emplace_back(key, conn.kind);
    }
    return out;
}

std::vector<SessionRef> Sessions::own_sessions() {
    std::vector<std::pair<PeerClock::Mono, SessionRef>> found;
    {
        auto g = std::unique_lock(map_mutex_);
        for (const auto& [key, conn] : map_) {
            if (open(conn) && is<peer::Own>(conn.kind)) found.emplace_back(conn.since, conn.session);
        }
    }
    // Oldest session first: those opened at 30, 10 and 20 come out as 10, 20, 30. Only the time is
    // compared, and sessions of equal time keep the map's order.
    std::ranges::stable_sort(found, {}, &std::pair<PeerClock::Mono, SessionRef>::first);
    std::vector<SessionRef> out;
    for (auto& [since, s] : found) out.push_back(std::move(s));
    return out;
}

// One entry a session, not a person: a contact with two connected devices is listed twice under
// the same person.
std::vector<std::pair<Key32, SessionRef>> Sessions::contacts_in_touch() {
    std::vector<std::pair<Key32, SessionRef>> out;
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        if (const auto* c = contact_of(conn); c && open(conn)) out.emplace_back(c->person, conn.session);
    }
    return out;
}

std::vector<SessionRef> Sessions::sessions_of(const Key32& person) {
    return open_where([&](const Conn& c) {
        if (const auto* k = contact_of(c)) return k->person == person;
        const auto* i = std::get_if<peer::Inviting>(&c.kind);
        // An inviting peer counts only once its invitation is there; contact_and_inviting takes it
        // without that condition.
        return i && i->person == person && i->invitation.has_value();
    });
}

// Contacts' sessions come first in the pair, inviting ones second. Both are gathered under one
// lock, so a session whose kind changes meanwhile cannot turn up in both lists or in neither.
std::pair<std::vector<SessionRef>, std::vector<SessionRef>> Sessions::contact_and_inviting(
    const Key32& person) {
    std::pair<std::vector<SessionRef>, std::vector<SessionRef>> out;
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        if (!open(conn)) continue;
        if (const auto* k = contact_of(conn); k && k->person == person) out.first.push_back(conn.session);
        const auto* i = std::get_if<peer::Inviting>(&conn.kind);
        if (i && i->person == person) out.second.push_back(conn.session);
    }
    return out;
}

std::set<Key32> Sessions::people_in_touch() {
    std::set<Key32> out;
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        if (!open(conn)) continue;
        if (const auto* k = contact_of(conn)) out.insert(k->person);
        const auto* i = std::get_if<peer::Inviting>(&conn.kind);
        if (i && i->invitation) out.insert(i->person);
    }
    return out;
}

// Narrower than people_in_touch: inviting peers are left out even with an invitation.
std::set<Key32> Sessions::connected_people() {
    std::set<Key32> out;
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        if (const auto* k = contact_of(conn); k && open(conn)) out.insert(k->person);
    }
    return out;
}

std::set<Key32> Sessions::relayed_people() {
    std::set<Key32> relayed, direct;
    {
        auto g = std::unique_lock(map_mutex_);
        for (const auto& [key, conn] : map_) {
            const auto* k = contact_of(conn);
            if (!k || !open(conn)) continue;
            (conn.session->is_relayed() ? relayed : direct).insert(k->person);
        }
    }
    std::set<Key32> out;
    // One direct session is enough to take a person out: with A and B relayed and B also direct
    // through another device, only A remains. set_difference needs sorted input, which the sets
    // give.
    std::ranges::set_difference(relayed, direct, std::inserter(out, out.end()));
    return out;
}

std::vector<SessionRef> Sessions::contact_sessions(const Key32& label) {
    // Copied first, so the roster is asked without the map lock held.
    const auto in_touch = contacts_in_touch();
    std::vector<SessionRef> out;
    for (const auto& [person, s] : in_touch) {
        if (roster_->shares(person, label) || roster_->held_given(person, label)) out.push_back(s);
    }
    return out;
}

bool Sessions::carried_on(const velkaron_link::endpoint::Attached& carrier) {
    auto g = std::unique_lock(map_mutex_);
    for (const auto& [key, conn] : map_) {
        // A session may have no link; it then matches no carrier.
        const auto* link = conn.session->link();
        if (open(conn) && link && carrier.carries(*link)) return true;
    }
    return false;
}

}  // namespace velkarond::daemon
