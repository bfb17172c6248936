/*
 * Checks picture, camera and viewport datagrams of a group call, relays them over the other links
 * and hands them to this device's own listeners. viewed sorts a datagram by its first payload byte
 * into picture or note, and both work in the same steps: a first look at the group table, the
 * signature check outside it, a second look that records the frame, then the sends. Asks for
 * pictures come in through asked, or from this device through window_key and set_level, and go out
 * through send_key for one key picture and say_asks for levels. The group table is the shared
 * state, and sessions and labels are taken out of it so that sending happens after the table step
 * has ended.
 */
#include "velkarond/calls/viewed.hpp"

#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace viewing {

using velkaron_link::frame::Priority;
using velkaron_link::session::Session;

// The frame head plus two payload bytes, the kind and the level; the picture's own bytes start
// here.
constexpr std::size_t picture_head = mesh::head_size + 2;

bool is_self(const Group& e, const mesh::Id& source) { return e.tree.own && *e.tree.own == source; }

// The current call's id when it is a group call ringing out or live.
std::optional<CallId> current_group(Service& service) {
    return lock(service, [](const std::optional<Call>& call) -> std::optional<CallId> {
        if (!call || !call->group || call->state == State::ringing) return std::nullopt;
        return call->id;
    });
}

// The first look drops frames from peers without a link, over the rate or already seen, before the
// costlier key lookup and signature check. The second look repeats the link test, because the
// entry may have changed in between.
void picture(daemon::Daemon& hub, const Session& session, const CallId& id, std::span<const std::uint8_t> d,
             const mesh::Frame& f) {
    // At least one picture byte must follow the two leading ones, which also makes payload[1]
    // readable.
    if (d.size() < picture_head + 1) return;
    const auto level = f.payload[1];
    if (level != 1 && level != 2) return;
    const auto from = session.inner()->peer_key();
    const bool go_on = groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return false;
        auto& e = it->second;
        // The order counts: a peer without a link never reaches admit, and a frame that is not
        // admitted is not looked up as new.
        return e.tree.has_link(from) && e.pictures.admit(from, mesh::Clock::now()) &&
               e.pictures.is_new(f.id, level, f.counter);
    });
    if (!go_on) return;
    auto key = key_of(hub, id, f.id);
    // The key is that of the source named in the frame, not of the link it came over, since a
    // relayed frame arrives from another peer. The call's id goes into the check as well.
    if (!key || !mesh::signed_as(mesh::picture_context, f, id, *key)) return;
    std::vector<Session> to;
    bool show = false;
    Label label{};
    const bool took = groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end() || !it->second.tree.has_link(from)) return false;
        auto& e = it->second;
        // Counted once the signature has passed, even when on_picture then turns the frame down.
        ++e.checks;
        auto delivery = e.pictures.on_picture(from, f.id, level, f.counter, mesh::Clock::now());
        if (!delivery) return false;
        to = link_sessions(e, delivery->targets);
        // A picture of this device that comes back round the links may be relayed but is not
        // shown, and without an own id nothing is shown.
        show = delivery->deliver && e.tree.own && !is_self(e, f.id);
        label = format_label(e.key, id, video());
        return true;
    });
    if (!took) return;
    // The datagram goes on byte for byte, so the source's signature still holds at the next
    // device. A failed send is ignored and does not stop the others.
    for (const auto& s : to) (void)s.send_datagram(label, Priority::Interactive, d);
    if (show)
        hub.calls->pictures.send(Shown{id, Bytes(d.begin() + picture_head, d.end()), video(), f.id, level});
}

// Camera and viewport frames: counted per source, checked, stored, passed
// to every other link.
void note(daemon::Daemon& hub, const Session& session, const CallId& id, std::span<const std::uint8_t> d,
          const mesh::Frame& f, bool is_camera) {
    const auto from = session.inner()->peer_key();
    // Whether the frame's counter is ahead of the last one stored for its source; a source not
    // heard yet passes, a repeated counter does not. It is asked again in the second look, as a
    // newer frame may have been stored during the signature check.
    const auto above = [&](const Group& e) {
        if (is_camera) {
            auto c = e.cameras.find(f.id);
            return c == e.cameras.end() || mesh::ahead(f.counter, c->second.counter) > 0;
        }
        auto v = e.viewports.find(f.id);
        return v == e.viewports.end() || mesh::ahead(f.counter, v->second) > 0;
    };
    const bool go_on = groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        return it != table.end() && it->second.tree.admit(from, mesh::Clock::now()) && above(it->second);
    });
    if (!go_on) return;
    auto key = key_of(hub, id, f.id);
    // Camera and viewport frames are checked under separate contexts, so the kind read from the
    // payload must be the kind that was signed.
    if (!key || !mesh::signed_as(is_camera ? mesh::camera_context : mesh::viewport_context, f, id, *key))
        return;
    std::vector<Session> to;
    Label label{};
    bool tell = false;
    const auto camera_lasts = hub.calls->timings.camera_lasts;
    const bool took = groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end() || !above(it->second) || !it->second.tree.has_link(from)) return false;
        auto& e = it->second;
        const auto now = mesh::Clock::now();
        if (is_camera) {
            const bool on = f.payload[1] == 1;
            auto before = e.cameras.find(f.id);
            // A camera counts as shown only while its last "on" is younger than camera_lasts. With
            // the default of 12 s, an "on" 5 s after the last tells nothing new, one 13 s after it
            // is told again, and an "off" after 13 s is not told, as the camera had already
            // lapsed.
            const bool shown = before != e.cameras.end() && before->second.said_on &&
                               mesh::age(now, before->second.heard) < camera_lasts;
            // Overwrites the record that `before` points to, so `shown` has to be worked out
            // first.
            e.cameras[f.id] = Camera{on, now, f.counter};
            tell = shown != on && e.tree.own && !is_self(e, f.id);
        } else {
            e.viewports[f.id] = f.counter;
            tell = e.tree.own && !is_self(e, f.id);
        }
        e.pictures.came(f.id, from, now);
        // The link the frame came from is left out, so that it does not go straight back.
        to = links_but(e, from);
        label = format_label(e.key, id, video());
        return true;
    });
    if (!took) return;
    for (const auto& s : to) (void)s.send_datagram(label, Priority::RealTime, d);
    if (!tell) return;
    if (is_camera) {
        hub.bump();
    } else {
        // Sizes come high byte first: 0x05 0x00 is a width of 1280, 0x02 0xD0 a height of 720.
        const auto w = static_cast<std::uint16_t>(f.payload[1] << 8 | f.payload[2]);
        const auto h = static_cast<std::uint16_t>(f.payload[3] << 8 | f.payload[4]);
        hub.calls->viewports.send(Viewport{id, f.id, w, h});
    }
}

}  // namespace viewing

pictures::Routes direct_routes(const Group& entry) {
    pictures::Routes out;
    for (const auto& [key, link] : entry.links) {
        // A link whose session has no peer identity gets no route. Should two links give the same
        // participant id, the one visited last stands.
        if (auto peer = link.session.peer_identity()) out[mesh::voice_of(peer->device_key)] = key;
    }
    return out;
}

void viewed(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
            std::span<const std::uint8_t> datagram) {
    using namespace viewing;
    if (!hub.calls) return;
    auto f = mesh::Frame::parse(datagram);
    if (!f || f->payload.empty()) return;
    switch (f->payload[0]) {
        case 2: return picture(hub, session, id, datagram, *f);
        case 3:
            // The exact size leaves no room for trailing bytes and makes payload[1] readable; note
            // counts on its being 0 for off or 1 for on.
            if (datagram.size() != mesh::head_size + 2 || f->payload[1] > 1) return;
            return note(hub, session, id, datagram, *f, true);
        case 1: {
            if (datagram.size() != mesh::head_size + 5) return;
            const auto& p = f->payload;
            // Refuses a width or height of zero, which shows as both of its bytes being zero; 0x00
            // 0x01 passes.
            if ((p[1] == 0 && p[2] == 0) || (p[3] == 0 && p[4] == 0)) return;
            return note(hub, session, id, datagram, *f, false);
        }
        default: return;
    }
}

void asked(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
           std::span<const std::uint8_t> datagram) {
    if (!hub.calls) return;
    auto ask = pictures::Ask::decode(datagram);
    if (!ask) return;
    // Keys are looked up for unknown ids before the main step and outside the table. The result is
    // not used here: what counts is whether the entry's ids hold the id afterwards, as the step
    // below drops those they do not.
    for (const auto& who : ask->voices()) {
        const bool known = groups(*hub.calls, [&](GroupTable& table) {
            auto it = table.find(id);
            return it != table.end() && it->second.ids.contains(who);
        });
        if (!known) (void)key_of(hub, id, who);
    }
    const auto from = session.inner()->peer_key();
    std::optional<pictures::KeyTurn> turn;
    bool levels = false;
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end() || !it->second.links.contains(from)) return;
        auto& e = it->second;
        const auto now = mesh::Clock::now();
        if (ask->form == pictures::Ask::Form::Key) {
            if (!e.ids.contains(ask->key.id)) return;
            turn = e.pictures.on_key(from, ask->key.id, ask->key.level, e.tree.own, direct_routes(e), now);
            return;
        }
        // Entries for unknown ids are left out one by one, and the rest of the ask still counts.
        // The list reaches on_levels even when nothing is left in it.
        std::vector<pictures::Entry> kept;
        for (const auto& entry : ask->entries)
            if (e.ids.contains(entry.id)) kept.push_back(entry);
        e.pictures.on_levels(from, kept, now);
        levels = true;
    });
    if (turn && turn->kind != pictures::KeyTurn::Kind::Nothing) send_key(hub, id, *turn, ask->key.id, ask->key.level);
    // What a peer wants can change what this device has to ask of others, so its own asks are
    // worked out anew.
    if (levels) say_asks(hub, id, false, false);
}

void say_asks(daemon::Daemon& hub, const CallId& id, bool force, bool tell) {
    if (!hub.calls) return;
    std::vector<std::pair<velkaron_link::session::Session, Bytes>> asks;
    std::optional<pictures::Want> told;
    Label label{};
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        auto& e = it->second;
        const auto now = mesh::Clock::now();
        for (auto& [peer, ask] : e.pictures.to_say(e.tree.own, direct_routes(e), force, now)) {
            // An ask for a peer that has no link in the entry is dropped.
            if (auto l = e.links.find(peer); l != e.links.end()) asks.emplace_back(l->second.session, ask.encode());
        }
        if (e.tree.own) {
            const auto [small, large] = e.pictures.wanted(e.tree.own);
            pictures::Want want{std::nullopt, small, large};
            // The last want is kept so that this device hears of changes only: the same small and
            // large flags a second time send nothing, unless `tell` insists.
            if (tell || !e.want || *e.want != want) {
                e.want = want;
                told = want;
            }
        }
        label = asks_label(e.key, id);
    });
    for (const auto& [s, bytes] : asks)
        (void)s.send_datagram(label, velkaron_link::frame::Priority::RealTime, bytes);
    if (told) hub.calls->wanted.send(Want{id, told->small, told->large, std::nullopt});
}

void send_key(daemon::Daemon& hub, const CallId& id, const pictures::KeyTurn& decision, const mesh::Id& source,
              std::uint8_t level) {
    if (!hub.calls) return;
    using Kind = pictures::KeyTurn::Kind;
    // The key picture is wanted from this device itself: the level is set and both flags are
    // false, while say_asks sends the flags without a level.
    if (decision.kind == Kind::Client) {
        hub.calls->wanted.send(Want{id, false, false, level});
        return;
    }
    if (decision.kind != Kind::Pass) return;
    std::optional<velkaron_link::session::Session> to;
    Label label{};
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return;
        // The link may have gone since the decision was made in an earlier table step; then `to`
        // stays empty and nothing is sent.
        if (auto l = it->second.links.find(decision.to); l != it->second.links.end()) to = l->second.session;
        label = asks_label(it->second.key, id);
    });
    if (to)
        (void)to->send_datagram(label, velkaron_link::frame::Priority::RealTime,
                                pictures::Ask::key_picture(source, level).encode());
}

void window_key(daemon::Daemon& hub, const mesh::Id& source, std::uint8_t level) {
    if (!hub.calls) return;
    auto id = viewing::current_group(*hub.calls);
    if (!id) return;
    std::optional<pictures::KeyTurn> turn;
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(*id);
        if (it == table.end()) return;
        auto& e = it->second;
        // The ask comes from this device's own window, so no peer is named as the asker.
        turn = e.pictures.on_key(std::nullopt, source, level, e.tree.own, direct_routes(e), mesh::Clock::now());
    });
    if (turn && turn->kind != pictures::KeyTurn::Kind::Nothing) send_key(hub, *id, *turn, source, level);
}

void set_level(daemon::Daemon& hub, const mesh::Id& source, std::uint8_t level) {
    if (!hub.calls) return;
    auto id = viewing::current_group(*hub.calls);
    if (!id) return;
    groups(*hub.calls, [&](GroupTable& table) {
        if (auto it = table.find(*id); it != table.end()) it->second.pictures.set_window(source, level);
    });
    // Runs after the table step, as say_asks enters the table itself; it sends what the new level
    // changes.
    say_asks(hub, *id, false, false);
}

}  // namespace velkarond::calls
