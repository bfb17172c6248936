/*
 * Reads a group call's link with one task per channel and a supervising loop, joined by the `over`
 * watch: whichever ends first ends the rest. The tasks hand datagrams to handlers that look the
 * entry up by id on each visit to the group table, since it can go between two visits. Frames are
 * checked against device keys that key_of caches in the entry and rebuilds from the space's
 * members. That rebuild takes the core lock, so it runs between table visits and never inside one.
 * Datagrams are sent after the table is released.
 */
#include "velkarond/calls/link_reader.hpp"

#include <chrono>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/timer.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/media_log.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace link_reading {

using namespace asio::experimental::awaitable_operators;
using velkaron_link::frame::Priority;
using velkaron_link::session::Session;

// How often read_link looks whether the session has closed while nothing else wakes it.
constexpr auto tick_every = std::chrono::seconds(5);
// The least time between two rebuilds of an entry's id map, so that a stream of unknown ids does
// not walk all member devices for each datagram.
constexpr auto rebuild_gap = std::chrono::seconds(1);

mesh::LinkKey link_key(const Session& s) { return s.inner()->peer_key(); }

// The neighbour's own signing key, when its session knows it.
std::optional<mesh::DeviceKey> neighbour_key(const Session& s) {
    auto peer = s.peer_identity();
    if (!peer) return std::nullopt;
    return peer->device_key;
}

// Takes the link out of the table, the tree and the pictures together, as they share its key. The
// generation must match: a newer link to the same device sits under the same key, and the end of
// the old reader must not remove it. Forgetting the handshake in `tried` lets relink offer this
// session again without waiting out offer_again.
void clean_up(daemon::Daemon& hub, const Session& session, const CallId& id, std::uint64_t generation) {
    const auto key = link_key(session);
    const auto handshake = session.handshake_hash();
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        auto& e = it->second;
        auto link = e.links.find(key);
        if (link == e.links.end() || link->second.generation != generation) return;
        e.links.erase(link);
        e.tree.remove_link(key);
        e.pictures.remove_link(key);
        e.tried.erase(handshake);
    });
    hub.bump();
}

using Handler = void (*)(daemon::Daemon&, const Session&, const CallId&, std::span<const std::uint8_t>);

// One channel of a link, read by a task of its own so that a datagram waits
// on nothing but its own channel: what is queued is taken at once, and only
// an empty channel waits, for its next datagram or for the link to end.
// The link's handlers still run one at a time, under `one`. A channel that
// ends ends the link.
asio::awaitable<void> read_channel(std::weak_ptr<daemon::Daemon> weak, Session session, CallId id,
                                   velkaron_link::session::Channel channel,
                                   velkaron_platform::watch::Sender<bool> over, std::shared_ptr<std::mutex> one,
                                   Handler handle) {
    constexpr int turn = 64;  // datagrams taken in a row before others run
    auto ended = over.subscribe();
    for (int taken = 0;; ++taken) {
        if (ended.get()) co_return;
        auto d = channel.try_recv();
        if (!d) {
            // Index 0 means the link ended while this channel was empty; index 1 brings a
            // datagram, or nothing when the channel itself has ended.
            auto woke = co_await (ended.wait_for([](bool v) { return v; }) || channel.recv());
            if (woke.index() == 0) co_return;
            d = std::move(std::get<1>(woke));
            if (!d) break;
            taken = 0;
        } else if (taken >= turn) {
            // With 64 datagrams handled in a row, the 65th waits here until the executor has come
            // round to it, then counts as the first of the next turn. The mutex is not held across
            // this wait.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            taken = 0;
        }
        auto hub = weak.lock();
        if (!hub) break;
        // Handlers are plain functions, so no co_await happens under this lock; a std::mutex must
        // be unlocked by the thread that locked it, and a coroutine may resume on another.
        std::lock_guard g(*one);
        handle(*hub, session, id, *d);
    }
    // Wakes the sibling channels and read_link. The returns above skip it, as there the link has
    // already ended.
    over.send(true);
}

}  // namespace link_reading

asio::awaitable<void> read_link(std::shared_ptr<daemon::Daemon> hub, velkaron_link::session::Session session,
                                CallId id, std::uint64_t generation, LinkChannels ch,
                                velkaron_platform::watch::Receiver<bool> stop) {
    using namespace link_reading;
    // Held only while a datagram is handled, so a stopping hub can go.
    std::weak_ptr<daemon::Daemon> weak = hub;
    // Shared by the four channel tasks and this loop: each of them can set it, and each watches
    // it.
    velkaron_platform::watch::Sender<bool> over(false);
    auto ended = over.subscribe();
    auto one = std::make_shared<std::mutex>();
    hub->runtime.spawn(read_channel(weak, session, id, std::move(ch.voice), over, one, &passed));
    hub->runtime.spawn(read_channel(weak, session, id, std::move(ch.routing), over, one, &said));
    hub->runtime.spawn(read_channel(weak, session, id, std::move(ch.picture), over, one, &viewed));
    hub->runtime.spawn(read_channel(weak, session, id, std::move(ch.asks), over, one, &asked));
    // The spawned tasks hold weak pointers only, so after this the reader does not keep the hub
    // alive between datagrams.
    hub.reset();
    // The first tick is due at once, so a session that closed before the reader started is noticed
    // without a wait of five seconds.
    auto next = mesh::Clock::now();
    bool stopped = false;
    for (;;) {
        // Index 0 is the entry's stop, 1 a channel that ended, 2 a tick. Only a tick with the
        // session still open goes round again.
        auto woke = co_await (stop.wait_for([](bool v) { return v; }) || ended.wait_for([](bool v) { return v; }) ||
                              velkaron_platform::timer::sleep_until(next));
        if (woke.index() == 0) stopped = true;
        if (woke.index() != 2) break;
        next += tick_every;
        if (session.is_closed()) break;
    }
    over.send(true);
    // After a stop the table is left as it is; a closed session or an ended channel goes on to
    // remove the link.
    if (stopped) co_return;
    if (auto h = weak.lock()) clean_up(*h, session, id, generation);
}

// Handles one frame in two visits to the table with the signature check between them, so that
// neither the check nor the key lookup runs under the table lock.
void passed(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
            std::span<const std::uint8_t> datagram) {
    using namespace link_reading;
    if (!hub.calls) return;
    auto frame = mesh::Frame::parse(datagram);
    if (!frame) return;
    const auto from = link_key(session);
    auto now = mesh::Clock::now();
    // Nothing means the frame is dropped, false that it goes on unchecked, true that its signature
    // must be checked. A frame with this device's own id, come back round the mesh, gives false
    // and so is never fresh.
    std::optional<bool> is_new = groups(*hub.calls, [&](GroupTable& table) -> std::optional<bool> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        auto& e = it->second;
        if (!e.tree.admit(from, now)) return std::nullopt;
        if (e.tree.own && *e.tree.own == frame->id) return false;
        return e.tree.is_new(frame->id, frame->counter);
    });
    if (!is_new) return;
    bool fresh = false;
    bool forged = false;
    bool checked = false;
    if (*is_new) {
        auto key = neighbour_key(session);
        // The neighbour's session already names its key, which saves the lookup when the neighbour
        // itself is speaking. For a frame it passes on for someone else, the id differs and the
        // key comes from the member devices.
        if (!key || mesh::voice_of(*key) != frame->id) key = key_of(hub, id, frame->id);
        if (key) {
            checked = true;
            fresh = mesh::signed_by(*frame, id, *key);
            // Forged needs a known key that does not fit. With no key found the frame is neither
            // fresh nor forged, and the link stays.
            forged = !fresh;
        }
    }
    struct Out {
        std::vector<Session> targets;
        std::optional<Session> stop_to;
        Label voice_label{};
        Label routing_label{};
        bool deliver = false;
        bool went_live = false;
        bool switch_now = false;
        bool appeared = false;
    };
    // Read again, since the key lookup and the signature check have taken time since the first
    // visit.
    now = mesh::Clock::now();
    auto out = groups(*hub.calls, [&](GroupTable& table) -> std::optional<Out> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        auto& e = it->second;
        if (checked) ++e.checks;
        // The link goes, not the participant named in the frame: it was the neighbour that sent a
        // frame with a signature that does not fit.
        if (forged) {
            e.tree.remove_link(from);
            e.pictures.remove_link(from);
            e.links.erase(from);
            return std::nullopt;
        }
        Out o;
        // Asked before on_frame is given this frame, so that `appeared` compares with what was
        // heard earlier.
        const bool heard_before = e.tree.heard_lately(frame->id, now);
        auto turn = e.tree.on_frame(from, frame->id, frame->counter, frame->payload.empty(), fresh, now);
        if (turn.accept) {
            e.pictures.came(frame->id, from, now);
            o.appeared = !heard_before && e.tree.own.has_value();
        }
        ++e.frames_in;
        if (turn.accept) ++e.frames_new;
        o.targets = link_sessions(e, turn.targets);
        // An empty payload is presence only: it can be accepted and sent on, but nothing is
        // played. A relay has no own id and so delivers nothing either.
        o.deliver = turn.accept && !frame->payload.empty() && e.tree.own.has_value();
        if (turn.accept) {
            if (e.ringing_first) {
                e.ringing_first = false;
                o.went_live = true;
            }
            // A pending move to another call starts once someone other than the participant it
            // came from is heard here.
            o.switch_now = e.switch_to && e.switch_to->from != frame->id;
        }
        if (turn.stop) {
            if (auto l = e.links.find(from); l != e.links.end()) o.stop_to = l->second.session;
        }
        // The labels need the entry's key, so they are made here for the sends that follow outside
        // the lock.
        o.voice_label = channel_label(e.key, id);
        o.routing_label = routing_label(e.key, id);
        return o;
    });
    if (forged) {
        media_log().info("a group call's link sent a frame it made up: letting it go");
        return;
    }
    if (!out) return;
    if (out->stop_to)
        (void)out->stop_to->send_datagram(out->routing_label, Priority::RealTime, mesh::Word::stop(frame->id).encode());
    // The datagram goes on byte for byte, so the speaker's signature still holds at the next
    // device.
    for (const auto& s : out->targets) (void)s.send_datagram(out->voice_label, Priority::RealTime, datagram);
    if (out->deliver)
        hub.calls->voice.send(Voice{id, frame->id, Bytes(frame->payload.begin(), frame->payload.end())});
    if (out->went_live) live_now(hub, id);
    if (out->switch_now && hub.calls->start_switch) hub.calls->start_switch(id);
    if (out->appeared) hub.bump();
}

// Takes a routing word from a neighbour and answers with a resume for each participant the tree
// asks for.
void said(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
          std::span<const std::uint8_t> datagram) {
    using namespace link_reading;
    if (!hub.calls) return;
    auto word = mesh::Word::decode(datagram);
    if (!word) return;
    for (const auto& who : word->voices()) {
        const bool known = groups(*hub.calls, [&](GroupTable& table) {
            auto it = table.find(id);
            return it == table.end() || it->second.ids.contains(who);
        });
        // Called for its effect on the entry's ids, which the filter below reads. Several unknown
        // ids in one word cost one rebuild at most, as the first sets ids_refreshed and the others
        // fall within the gap.
        if (!known) (void)key_of(hub, id, who);
    }
    const auto from = link_key(session);
    std::vector<mesh::Id> asks;
    Label label{};
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        auto& e = it->second;
        auto only = word->only(e.ids);
        if (!only) return;
        asks = e.tree.on_word(from, *only, mesh::Clock::now());
        label = routing_label(e.key, id);
    });
    for (const auto& who : asks) (void)session.send_datagram(label, Priority::RealTime, mesh::Word::resume(who).encode());
}

// Finds the key for a participant id, first in the entry's map and then by rebuilding it. An id
// unknown 0.4 seconds after a rebuild gives nothing; after a full second the members are walked
// again.
std::optional<mesh::DeviceKey> key_of(daemon::Daemon& hub, const CallId& id, const mesh::Id& who) {
    using namespace link_reading;
    if (!hub.calls) return std::nullopt;
    struct Look {
        std::optional<mesh::DeviceKey> found;
        std::optional<Key32> group;
    };
    auto look = groups(*hub.calls, [&](GroupTable& table) -> Look {
        auto it = table.find(id);
        if (it == table.end()) return {};
        auto& e = it->second;
        if (auto k = e.ids.find(who); k != e.ids.end()) return {k->second, std::nullopt};
        if (e.ids_refreshed && mesh::age(mesh::Clock::now(), *e.ids_refreshed) < rebuild_gap) return {};
        return {std::nullopt, e.key};
    });
    // Neither a key nor a group means that the entry is gone or was refreshed too recently, and
    // nothing is returned.
    if (look.found || !look.group) return look.found;
    std::map<mesh::Id, mesh::DeviceKey> ids;
    for (const auto& d : member_devices(hub, *look.group)) ids[d.id] = d.key;
    std::optional<mesh::DeviceKey> found;
    if (auto k = ids.find(who); k != ids.end()) found = k->second;
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        // The whole map is replaced, so a device that is no longer listed loses its key here too.
        it->second.ids = std::move(ids);
        it->second.ids_refreshed = mesh::Clock::now();
    });
    return found;
}

// Must be called with no calls lock held, as it takes the core lock. Gives an empty list when the
// space is not held.
std::vector<Device> member_devices(daemon::Daemon& hub, const Key32& space) {
    assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
    held::Mark mark(held::core);
    std::vector<Device> out;
    auto core = hub.core();
    auto held = core->holders.find(space);
    if (held == core->holders.end() || !held->second.space) return out;
    const std::optional<Key32> me =
        core->identity ? std::optional<Key32>(core->identity->log.id()) : std::nullopt;
    for (const auto& person : held->second.space->present()) {
        std::shared_ptr<const velkaron_identity::log::IdentityState> state;
        // This device's own identity is read from its own log, the others' from `others`; a person
        // with no log there adds no device.
        if (me && person == *me) state = core->identity->log.state();
        else if (auto o = core->others.find(person); o != core->others.end()) state = o->second.log.state();
        if (!state || state->frozen || state->contested) continue;
        for (const auto& [key, info] : state->keys) {
            if (!info.link) continue;
            out.push_back({key, mesh::voice_of(key), person});
        }
    }
    return out;
}

// Unlike member_devices, this counts everyone present, including people whose log is missing,
// frozen or contested.
std::set<Key32> members(daemon::Daemon& hub, const Key32& space) {
    assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
    held::Mark mark(held::core);
    auto core = hub.core();
    auto held = core->holders.find(space);
    if (held == core->holders.end() || !held->second.space) return {};
    auto present = held->second.space->present();
    return {present.begin(), present.end()};
}

}  // namespace velkarond::calls
