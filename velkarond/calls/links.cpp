/*
 * Decides which member sessions to offer links over and starts the readers of links that are made.
 * relink picks one session per device under the table lock and spawns the offers, so a slow peer
 * holds up no other. carry_link subscribes to the entry's stop and hands the channels to
 * read_link. maybe_carry makes an entry with no own id, which marks a relay throughout, then
 * starts its drive and has relink offer its links.
 */
#include "velkarond/calls/links.hpp"

#include "platform/timer.hpp"
#include "velkarond/calls/drive.hpp"
#include "velkarond/calls/ending.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/media_log.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace call_links {

using velkaron_link::frame::Priority;
using velkaron_link::session::Session;

// With this many relay entries in the table maybe_carry adds no other, unless the new one takes
// the place of a stale one.
constexpr std::size_t most_relays = 4;

// Leaves out empty references, closed sessions and those without a link, so the count can be lower
// than the number of member sessions.
std::vector<Session> open_member_sessions(daemon::Daemon& hub, const Key32& group) {
    std::vector<Session> out;
    for (const auto& ref : groups::member_sessions(hub, group)) {
        if (!ref || ref->is_closed()) continue;
        if (const auto* link = ref->link()) out.push_back(*link);
    }
    return out;
}

// The note says what the entry is when the offer goes, not when it was
// decided: an offer of a relay that has started taking part meanwhile would
// otherwise follow its own newer offer and make the peer forget it again.
asio::awaitable<void> offer(std::weak_ptr<daemon::Daemon> weak, Session session, Key32 group, CallId id,
                            bool carrying, Timings::D limit) {
    // The hub is held for this look only and not during the wait below. If the entry has gone, the
    // value decided by relink stands.
    if (auto hub = weak.lock()) {
        groups(*hub->calls, [&](const GroupTable& table) {
            if (auto it = table.find(id); it != table.end()) carrying = !it->second.tree.own;
        });
    }
    const std::uint8_t note = carrying ? 1 : 0;
    // The outer result tells whether the offer finished within the limit, the inner one whether it
    // succeeded. Both failures are only logged; a later relink can offer again.
    auto sent = co_await velkaron_platform::timer::timeout(limit, join(std::move(session), group, id, note));
    if (!sent) media_log().info("linking: the link offer took too long");
    else if (!*sent) media_log().info("linking: {}", sent->error().message());
}

// A link is one per device: of several open sessions to one device, only
// the one its link rides is offered, or else the one heard from last. Offers
// over each would move the link from one to the other as each is handled,
// and leave it on whichever came last, which may be the one about to close.
std::vector<Session> one_per_device(const Group& entry, const std::vector<Session>& sessions) {
    std::map<mesh::LinkKey, Session> chosen;
    for (const auto& s : sessions) {
        const auto key = s.inner()->peer_key();
        auto [at, fresh] = chosen.try_emplace(key, s);
        if (fresh) continue;
        const auto l = entry.links.find(key);
        const auto rides = [&](const Session& c) {
            return l != entry.links.end() && l->second.session.handshake_hash() == c.handshake_hash();
        };
        if (rides(at->second)) continue;
        // Of sessions heard at 10, 12 and 11, the second is chosen; if the link rides the third,
        // that one replaces it and then stays whatever follows.
        if (rides(s) || s.last_heard() > at->second.last_heard()) at->second = s;
    }
    std::vector<Session> out;
    out.reserve(chosen.size());
    for (auto& [key, s] : chosen) out.push_back(std::move(s));
    return out;
}

}  // namespace call_links

// Returns copies, so that callers can send after they have released the table. Keys without a link
// are passed over, so the result may be shorter than the list.
std::vector<velkaron_link::session::Session> link_sessions(const Group& entry,
                                                           const std::vector<mesh::LinkKey>& keys) {
    std::vector<velkaron_link::session::Session> out;
    out.reserve(keys.size());
    for (const auto& k : keys)
        if (auto it = entry.links.find(k); it != entry.links.end()) out.push_back(it->second.session);
    return out;
}

std::vector<velkaron_link::session::Session> links_but(const Group& entry,
                                                       const std::optional<mesh::LinkKey>& skip) {
    std::vector<velkaron_link::session::Session> out;
    out.reserve(entry.links.size());
    // With no key to skip, the comparison holds for every link and all sessions are returned.
    for (const auto& [k, link] : entry.links)
        if (k != skip) out.push_back(link.session);
    return out;
}

void carry_link(daemon::Daemon& hub, const velkaron_link::session::Session& session, const Key32& key,
                const CallId& id, std::uint64_t generation) {
    using velkaron_link::frame::Priority;
    if (!hub.calls) return;
    // The order must follow the members of LinkChannels: voice, routing, picture, asks. All four
    // have the same type, so a swap would compile and give datagrams to the wrong handler.
    LinkChannels channels{session.channel(channel_label(key, id), Priority::RealTime),
                          session.channel(routing_label(key, id), Priority::RealTime),
                          session.channel(format_label(key, id, video()), Priority::RealTime),
                          session.channel(asks_label(key, id), Priority::RealTime)};
    auto stop = groups(*hub.calls, [&](GroupTable& table) -> std::optional<velkaron_platform::watch::Receiver<bool>> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second.stop.subscribe();
    });
    if (!stop) return;
    // The lambda is no coroutine itself: it moves its captures into read_link, which takes them by
    // value, so the running reader refers to nothing in the lambda.
    hub.runtime.spawn([hub = hub.shared_from_this(), session, id, generation, channels = std::move(channels),
                       stop = std::move(*stop)]() mutable {
        return read_link(std::move(hub), std::move(session), id, generation, std::move(channels), std::move(stop));
    });
}

// With `force` each chosen session is offered again, even if it is linked or was tried just now.
asio::awaitable<void> relink(daemon::Daemon& hub, CallId id, Key32 group, bool force) {
    using namespace call_links;
    if (!hub.calls) co_return;
    auto sessions = open_member_sessions(hub, group);
    const auto& t = hub.calls->timings;
    std::vector<Session> to_link;
    bool carrying = false;
    const bool found = groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        // An entry about to move to another call gets no new links.
        if (it == table.end() || it->second.switch_to) return false;
        auto& e = it->second;
        const auto now = mesh::Clock::now();
        for (const auto& s : one_per_device(e, sessions)) {
            const auto hash = s.handshake_hash();
            if (!force) {
                auto l = e.links.find(s.inner()->peer_key());
                // The handshake must match as well: a link over another session of the same device
                // does not hold this offer back, and neither does one that has closed.
                if (l != e.links.end() && l->second.session.handshake_hash() == hash &&
                    !l->second.session.is_closed())
                    continue;
                auto tried = e.tried.find(hash);
                if (tried != e.tried.end() && mesh::age(now, tried->second) < t.offer_again) continue;
            }
            // Noted when decided and not when sent, so a second relink running before the offer is
            // out does not repeat it.
            e.tried[hash] = now;
            to_link.push_back(s);
        }
        // Drops old notes on each pass; otherwise handshakes of past sessions would pile up for as
        // long as the entry lives.
        std::erase_if(e.tried, [&](const auto& p) { return mesh::age(now, p.second) >= t.tried_kept; });
        std::erase_if(e.offers, [&](const auto& p) { return mesh::age(now, p.second) >= t.offers_kept; });
        carrying = !e.tree.own;
        return true;
    });
    if (!found) co_return;
    for (auto& s : to_link)
        hub.runtime.spawn(offer(hub.weak_from_this(), std::move(s), group, id, carrying, t.signal_limit));
}

asio::awaitable<void> maybe_carry(daemon::Daemon& hub, CallId id, Key32 group) {
    using namespace call_links;
    if (!hub.calls || !hub.sessions || !hub.sessions->conditions.helps()) co_return;
    if (groups(*hub.calls, [&](const GroupTable& table) { return table.contains(id); })) co_return;
    // Carrying passes frames from one device to another, so it needs at least two sessions.
    if (open_member_sessions(hub, group).size() < 2) co_return;
    struct Made {
        std::optional<velkaron_platform::watch::Receiver<bool>> stop;
        std::optional<std::pair<CallId, Group>> stale;
    };
    auto made = groups(*hub.calls, [&](GroupTable& table) -> std::optional<Made> {
        // Checked again, because the table was released after the first look and the entry may
        // have been made since.
        if (table.contains(id)) return std::nullopt;
        const auto now = mesh::Clock::now();
        std::optional<CallId> stale;
        for (const auto& [other, e] : table) {
            if (e.key != group) continue;
            // An entry of the same group gives way only if it is a mere relay, is not switching
            // and has no one on it. Otherwise this device stays with that call and carries no
            // second one.
            if (!e.tree.own && !e.switch_to && !someone_on(e, now)) stale = other;
            else return std::nullopt;
            break;
        }
        const auto relays = std::ranges::count_if(table, [](const auto& p) {
            return !p.second.tree.own && !p.second.switch_to;
        });
        if (!stale && relays >= static_cast<std::ptrdiff_t>(most_relays)) return std::nullopt;
        Made m;
        if (stale) {
            // Taken out of the table whole, so that `left` can be awaited with it after the lock
            // is released.
            auto node = table.extract(*stale);
            m.stale.emplace(node.key(), std::move(node.mapped()));
        }
        auto [it, _] = table.emplace(id, new_group(*hub.calls, id, group, std::nullopt, false));
        m.stop = it->second.stop.subscribe();
        return m;
    });
    if (!made) co_return;
    if (made->stale) co_await left(hub.shared_from_this(), made->stale->first, std::move(made->stale->second));
    media_log().info("carrying a group call for others");
    spawn_drive(hub, id, std::move(*made->stop));
    // relink finds the entry again by id and does nothing if it has gone while `left` was awaited.
    co_await relink(hub, id, group, true);
    hub.bump();
}

}  // namespace velkarond::calls
