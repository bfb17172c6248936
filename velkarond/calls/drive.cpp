/*
 * Runs one task per group-call entry, from its first tick until the entry is gone, the stop signal
 * turns true or a tick decides to stop. Each tick reads the call slot, then changes the entry
 * inside one table closure and copies into a Tick what has to go out. Sending happens after that
 * closure has returned. The entry is looked up again by call id in each closure, because another
 * task may erase it in between.
 */
#include "velkarond/calls/drive.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/timer.hpp"
#include "velkarond/calls/ending.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/media_log.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/senders.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace per_call {

using namespace asio::experimental::awaitable_operators;
using velkaron_link::frame::Priority;
using velkaron_link::session::Session;

// Holds its own Session, so it can still be sent after the link it came from has left the table.
struct Datagram {
    Session to;
    Label label{};
    Bytes bytes;
};

// A session without a peer identity counts as a non-member, so its link is dropped at the next
// round.
bool peer_in(const Session& s, const std::set<Key32>& members) {
    auto peer = s.peer_identity();
    return peer && members.contains(peer->identity);
}

// The three tables share one link key and are cleared together, so the tree does not name a link
// whose session is gone.
void drop_link(Group& e, const mesh::LinkKey& key) {
    e.tree.remove_link(key);
    e.pictures.remove_link(key);
    e.links.erase(key);
}

// What one tick decided under the table lock.
struct Tick {
    std::vector<Datagram> out;
    std::vector<Session> silent;
    Key32 key{};
    bool members_changed = false;
    bool stop = false;
    bool gone = false;
    Counters counters;
};

}  // namespace per_call

void spawn_drive(daemon::Daemon& hub, const CallId& id, velkaron_platform::watch::Receiver<bool> stop) {
    hub.runtime.spawn([hub = hub.shared_from_this(), id, stop = std::move(stop)]() mutable {
        return drive(std::move(hub), id, std::move(stop));
    });
}

asio::awaitable<void> drive(std::shared_ptr<daemon::Daemon> hub, CallId id,
                            velkaron_platform::watch::Receiver<bool> stop) {
    using namespace per_call;
    // Held only for a tick's work, so a stopping hub can go.
    std::weak_ptr<daemon::Daemon> weak = hub;
    // The loop locks the weak pointer at its top and lets go before sleeping, so a waiting task
    // does not keep the hub alive.
    hub.reset();
    auto next = mesh::Clock::now();
    // Both remainders are 0 at n = 0, so the first tick does a full round. With round_ticks at 4,
    // rounds would fall on ticks 0, 4 and 8.
    for (std::uint64_t n = 0;; ++n) {
        hub = weak.lock();
        if (!hub || !hub->calls) co_return;
        auto& service = *hub->calls;
        const auto t = service.timings;
        const auto now = mesh::Clock::now();
        const bool helps = !hub->sessions || hub->sessions->conditions.helps();
        const bool round = n % t.round_ticks == 0;
        const bool asks_round = n % t.asks_ticks == 0;
        // A snapshot for the whole tick: true only while this call is in the slot as a group call
        // that is no longer ringing.
        const bool in_call = lock(service, [&](const std::optional<Call>& call) {
            return call && call->id == id && call->group && call->state != State::ringing;
        });
        auto key = groups(service, [&](const GroupTable& table) -> std::optional<Key32> {
            auto it = table.find(id);
            return it == table.end() ? std::nullopt : std::optional(it->second.key);
        });
        if (!key) co_return;
        std::optional<std::set<Key32>> present;
        // Members are fetched between the two table closures, which is why only the key was copied
        // out above.
        if (round) present = members(*hub, *key);
        Tick tick = groups(service, [&](GroupTable& table) {
            Tick k;
            auto it = table.find(id);
            if (it == table.end()) {
                k.gone = true;
                return k;
            }
            auto& e = it->second;
            k.key = e.key;
            const auto voice_label = channel_label(e.key, id);
            const auto route_label = routing_label(e.key, id);
            // Once the call has left the slot, the entry lives on as a carrier only, and the stop
            // rules further down start to apply.
            if (e.tree.own && !in_call) e.tree.own.reset();
            if (present) {
                // Comparing sizes alone would miss a swap: from {A, B} to {A, C} both sizes are 2,
                // but B is missing, so the set is replaced.
                if (present->size() != e.members.size() ||
                    std::ranges::any_of(e.members, [&](const Key32& m) { return !present->contains(m); })) {
                    e.members = *present;
                    k.members_changed = true;
                }
                // Keys are collected first because drop_link erases from e.links, which must not
                // happen while the loop walks it.
                std::vector<mesh::LinkKey> out;
                for (const auto& [lk, link] : e.links)
                    if (!peer_in(link.session, e.members)) out.push_back(lk);
                for (const auto& lk : out) drop_link(e, lk);
            }
            for (auto& [lk, word] : e.tree.haves(asks_round, now)) {
                if (auto l = e.links.find(lk); l != e.links.end())
                    k.out.push_back({l->second.session, route_label, word.encode()});
            }
            for (const auto& lk : e.tree.silent(now)) {
                auto l = e.links.find(lk);
                if (l != e.links.end()) {
                    // The hash and the session are read before drop_link erases the link that
                    // holds them.
                    e.tried.erase(l->second.session.handshake_hash());
                    k.silent.push_back(l->second.session);
                }
                drop_link(e, lk);
            }
            // Asked for only on a round, since each presence frame uses up a voice counter.
            if (auto frame = round ? presence(*hub->keys->signing, e, id, now) : std::nullopt) {
                for (const auto& lk : e.tree.own_targets(true))
                    if (auto l = e.links.find(lk); l != e.links.end())
                        k.out.push_back({l->second.session, voice_label, *frame});
            }
            // While a switch is pending, only its deadline can stop the entry. An entry that takes
            // part has no stop rule here.
            if (e.switch_to) {
                k.stop = now >= e.switch_to->deadline;
            } else if (!e.tree.own) {
                // A second link clears the alone clock, so the wait starts afresh each time the
                // entry falls back to one link or none.
                if (e.tree.links.size() > 1) e.alone_since.reset();
                else if (!e.alone_since) e.alone_since = now;
                const bool alone = e.alone_since && mesh::age(now, *e.alone_since) >= t.alone;
                // Counting from the entry's start gives a new entry the full stale time before
                // anything has been heard.
                auto heard = e.started;
                if (auto last = e.tree.last_fresh(); last && *last > heard) heard = *last;
                const bool stale = mesh::age(now, heard) >= t.stale;
                k.stop = alone || stale || !helps;
            }
            // Copied after presence has raised the voice counter, so the kept value covers the
            // frame about to go out.
            k.counters = e.counters;
            return k;
        });
        if (tick.gone) co_return;
        service.kept_counters.keep(id, tick.counters);
        if (tick.members_changed) {
            std::map<mesh::Id, mesh::DeviceKey> ids;
            for (const auto& d : member_devices(*hub, tick.key)) ids[d.id] = d.key;
            groups(service, [&](GroupTable& table) {
                if (auto it = table.find(id); it != table.end()) {
                    it->second.ids = std::move(ids);
                    it->second.ids_refreshed = mesh::Clock::now();
                }
            });
        }
        for (const auto& d : tick.out) (void)d.to.send_datagram(d.label, Priority::RealTime, d.bytes);
        if (in_call && round) {
            send_viewport(*hub);
            send_camera(*hub, false);
        }
        const bool lapsed = groups(service, [&](GroupTable& table) {
            auto it = table.find(id);
            if (it == table.end()) return false;
            auto& e = it->second;
            bool any = false;
            for (auto& [who, cam] : e.cameras) {
                if (e.tree.own && who == *e.tree.own) continue;
                // Clearing said_on makes a lapse count once, so the hub is bumped once and not at
                // each later tick.
                if (cam.said_on && mesh::age(now, cam.heard) >= t.camera_lasts) {
                    cam.said_on = false;
                    any = true;
                }
            }
            return any;
        });
        if (lapsed && in_call) hub->bump();
        if (round || asks_round) say_asks(*hub, id, asks_round, in_call && round);
        if (!tick.silent.empty()) {
            for (const auto& s : tick.silent) s.check();
            hub->bump();
        }
        if (tick.stop) {
            media_log().info("no longer carrying a group call");
            co_await leave(hub, id);
            co_return;
        }
        if (round) {
            co_await relink(*hub, id, tick.key, false);
            groups::use_members(*hub, tick.key);
        }
        // Steps from the planned time, not from now: with a 250 ms tick, work lasting 100 ms still
        // leads to a wake at 250, not 350.
        next += t.tick;
        hub.reset();
        // Index 0 means the stop wait finished first; otherwise the timer did and the next tick
        // runs.
        auto woke = co_await (stop.wait_for([](bool v) { return v; }) || velkaron_platform::timer::sleep_until(next));
        if (woke.index() == 0) co_return;
    }
}

}  // namespace velkarond::calls
