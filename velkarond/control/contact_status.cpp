// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/contact_status.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/neighbours/neighbours.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/rendezvous/try_at.hpp"
#include "velkarond/store/clock.hpp"

namespace velkarond::control {

namespace contact_status {

namespace table = velkaron_interface::table;
using velkaron_space::account::ContactRecord;
using rendezvous::LinkedDevice;

// Builds the status reply for one contact, after first trying an address or looking for the
// contact when the request asks for that. The handler checks the arguments, finds the contact and
// awaits the attempt, so the status it then reads shows how things stand once the attempt has
// ended. status_of gathers the reply from the core, the rendezvous state and the sessions, and
// makes one row per linked device. What it needs from the core is copied out in one step, because
// later steps take the core again. The long lists of the finished reply are then cut into pages.
constexpr std::uint64_t look_every_s = 30;

// The cast cuts toward zero, so 2.9 s gives 2. A negative duration gives 0, since converting it to
// unsigned would wrap to a huge number.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}
// Cuts and clamps as whole_seconds does: 1.7 ms gives 1, and a round trip of 0.4 ms is reported as
// 0.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

table::Step step_row(const rendezvous::Step& s) {
    table::Step row;
    row.at = s.at;
    // A note is neither a success nor a failure, so `ok` is left as constructed and the reader can
    // tell it from a failed step.
    if (s.mark != rendezvous::mark::note) row.ok = s.mark == rendezvous::mark::succeeded;
    row.text = s.text;
    return row;
}
// Takes any range of steps and keeps its order.
template <class R>
std::vector<table::Step> step_rows(const R& steps) {
    std::vector<table::Step> rows;
    for (const auto& s : steps) rows.push_back(step_row(s));
    return rows;
}

// What the core gives the status, in one hold of its lock.
struct Read {
    // Where the contact can be reached, as the relationship's space tells it; empty when that
    // space is not open or is light.
    std::vector<velkaron_space::relationship::Reach> theirs;
    // The same for this person's own identity; also empty while the core has no identity.
    std::vector<velkaron_space::relationship::Reach> yours;
    bool they_give = false;
    bool you_give = false;
    // Names by device key, not by link key; relay_text looks its relay's name up here.
    std::map<Key32, std::string> names;
};

// Returns copies, so the hold on the core ends here and relay_text can take the core again while
// the rows are built.
Read read_core(daemon::Daemon& hub, const ContactRecord& contact) {
    Read r;
    auto c = hub.core();
    // Without an open, full space the reach lists stay empty and both flags false, and the status
    // is still answered.
    if (const auto* space = core::open_in(c->holders, contact.relationship); space && !space->light()) {
        namespace rel = velkaron_space::relationship;
        r.theirs = rel::reach_of(*space, contact.identity);
        r.they_give = !rel::presence_of(space->state(), contact.identity).empty();
        if (c->identity) {
            r.yours = rel::reach_of(*space, c->identity->log.id());
            r.you_give = !rel::presence_of(space->state(), c->identity->log.id()).empty();
        }
    }
    r.names = c->device_names();
    return r;
}

// The relay of a relayed session as the person reads it.
std::string relay_text(daemon::Daemon& hub, const Key32& relay, const Read& read) {
    {
        auto c = hub.core();
        if (c->identity) {
            for (const auto& [key, info] : c->identity->log.state()->keys) {
                // A relay is known by its link key while names go by device key, so this person's
                // keys are searched for the one whose link matches. Keys without a link cannot be
                // a relay and are passed over.
                if (!info.link || Key32(info.link->x25519()) != relay) continue;
                auto named = read.names.find(key);
                return "your " + (named != read.names.end() ? named->second : velkaron_space::account::short_key(key));
            }
        }
    }
    // Asked only after this person's own devices, so a relay that is both is shown as "your"
    // device.
    if (std::ranges::any_of(read.theirs, [&](const auto& r) { return r.host == relay; })) return "their host";
    return velkaron_encoding::text::hex(relay);
}

table::SessionDevice device_row(daemon::Daemon& hub, const ContactRecord& contact, const LinkedDevice& d,
                                const std::set<Key32>& standing, const Read& read) {
    table::SessionDevice row;
    // Sessions are found by this link key; the known paths, neighbours and standing set go by
    // `d.device`. Swapping the two would find nothing.
    const Key32 link = d.link.x25519();
    row.key = velkaron_interface::short_id(d.device);
    row.unreadable = hub.unreadables.of(d.device, daemon::unreadable_name(hub, daemon::peer::Contact{contact.identity, d.device}));
    if (hub.known) row.path = hub.known->shown(d.device, hub.sessions->clock.mono(), core::now_ms());
    row.neighbour = hub.neighbours && hub.neighbours->is(d.device);
    row.kept_in_touch = standing.contains(d.device);
    auto since = hub.sessions->session_since(link);
    // A device without a session ends here. The fields filled above hold for it too, while route,
    // address and counters stay unset.
    if (!since) {
        row.online = false;
        return row;
    }
    const auto& [session, open_for] = *since;
    row.online = true;
    row.open_for_s = whole_seconds(open_for);
    row.opened_by = session->incoming() ? "them" : "you";
    row.carrier = hub.sessions->session_carrier(link);
    const bool relayed = session->is_relayed();
    row.route = relayed ? "relay" : "direct";
    // A direct session shows the remote address and a relayed one shows `through`, so a row never
    // has both.
    if (!relayed) {
        if (auto at = session->remote_addr()) row.addr = socket_addr_text(*at);
    } else if (auto relay = hub.sessions->relayed_through(link)) {
        row.through = relay_text(hub, *relay, read);
    }
    // A session may have no link to ask; the counters and times below then stay unset instead of
    // reading as zero.
    if (const auto* l = session->link()) {
        const auto stats = l->stats();
        row.bytes_received = stats.bytes_received;
        row.bytes_sent = stats.bytes_sent;
        row.packets_dropped = stats.packets_rejected;
        row.packets_lost = stats.packets_lost;
        if (stats.rtt) row.rtt_ms = whole_ms(*stats.rtt);
        row.heard_ms_ago = whole_ms(std::chrono::steady_clock::now() - l->last_heard());
        if (auto every = l->keepalive()) row.kept_alive_s = whole_seconds(*every);
        if (auto seen = l->observed_addr()) row.they_see_you_at = socket_addr_text(*seen);
    }
    return row;
}

table::ContactStatusReply status_of(daemon::Daemon& hub, const ContactRecord& contact) {
    // A failed lookup counts as no devices, so the fields about the contact itself are still
    // answered.
    const auto devices = rendezvous::linked_devices(hub, contact.identity).value_or(std::vector<LinkedDevice>{});
    const Read read = read_core(hub, contact);
    std::set<Key32> standing;
    // Collected once for all rows; device_row looks each device up by its device key.
    for (const auto& s : rendezvous::standing(hub)) standing.insert(s.device);

    table::ContactStatusReply reply;
    for (const auto& d : devices) reply.devices.push_back(device_row(hub, contact, d, standing, read));
    // The handler decides with this same rule whether it may look or try an address, so the two
    // must change together.
    const bool connects = contact.trusted && !contact.refused;
    reply.direct_sessions = connects;
    reply.identity = velkaron_interface::short_id(contact.identity);
    bool in_use = false;
    // Without rendezvous state the looks and trails stay empty and the contact counts as not in
    // use.
    if (hub.rendezvous) {
        auto& state = *hub.rendezvous;
        const auto [ago, looking] = state.looked(contact.identity);
        if (ago) reply.looked_s_ago = whole_seconds(*ago);
        reply.looking = looking;
        const auto trail = state.trail(contact.identity);
        // The start is given only while a look is running; the steps of the last look are given
        // either way.
        if (looking) reply.looking_since = trail.since;
        reply.last_look = step_rows(trail.steps);
        reply.sessions = step_rows(trail.events);
        reply.nearby_tries = step_rows(trail.nearby);
        reply.looks_without_session = trail.look_count;
        // Being in use depends on a time being left, not on its size: 0.4 s left is shown as 0 and
        // still counts as in use.
        if (auto left = state.in_use_left(contact.identity)) {
            reply.in_use_for_s = whole_seconds(*left);
            in_use = true;
        }
    }
    reply.introductions = contact.introductions;
    // Two of the texts below spell out the same 30 s, so a new value must be written there as
    // well.
    reply.look_every_s = look_every_s;
    if (!connects)
        reply.looked_for = "never: you do not trust them, so your devices reach them only through hosts";
    else if (!in_use)
        reply.looked_for = "now and then at the last address that worked, and every 30 s once you message or call them";
    else
        reply.looked_for = "while in use, every 30 s, until each of their devices has a session";
    reply.name = contact.display_name;
    reply.nearby.they_give_secret = read.they_give;
    reply.nearby.you_give_secret = read.you_give;
    reply.own = contact.named;
    reply.refused = contact.refused;
    reply.router = portmap::router(hub);
    reply.suggested = contact.suggested_name;
    // Link key first, device key second: reach_seen gets these to pair the contact's reach with
    // their devices.
    std::vector<std::pair<Key32, Key32>> pairs;
    for (const auto& d : devices) pairs.emplace_back(d.link.x25519(), d.device);
    reply.their_reach = contacts::reach_seen(hub, read.theirs, pairs);
    // Nothing pairs this person's own hosts with a contact's device.
    reply.your_reach = contacts::reach_seen(hub, read.yours, {});
    reply.trusted = contact.trusted;
    return reply;
}

}  // namespace contact_status

}  // namespace velkarond::control

namespace velkarond::control::typed {

Answer Handler<velkaron_interface::table::ContactStatusArgs>::answer(velkaron_interface::table::ContactStatusArgs args,
                                                                    const Hub& hub) {
    namespace table = velkaron_interface::table;
    // Only the first page acts. A request with `after` 20 reads the current status without looking
    // or trying again, and its `at` is not even parsed.
    const bool first_page = args.after.value_or(0) == 0;
    std::optional<SocketAddr> at;
    if (first_page && args.at) {
        at = parse_socket_addr(*args.at);
        if (!at) co_return std::unexpected(Failure(*args.at + " is not an address; it looks like 192.168.1.20:7171"));
    }
    if (!args.who) co_return std::unexpected(Failure("missing argument who"));
    const auto ref = ref_of(*args.who);
    auto found = contacts::find_ref(*hub, ref);
    if (!found) co_return std::unexpected(Failure::of(found.error()));
    const auto& contact = *found;
    const bool connects = contact.trusted && !contact.refused;
    // An address goes before `look` when both are given. An untrusted or refused contact makes it
    // a failure, while `look` for such a contact is skipped and the status is answered anyway.
    if (at) {
        if (!connects)
            co_return std::unexpected(
                Failure("you do not trust " + ref.text() + ", so your devices do not connect to theirs"));
        co_await rendezvous::try_at(hub, contact.identity, *at);
    } else if (first_page && args.look.value_or(false) && connects) {
        (void)co_await rendezvous::reach_now(hub, contact.identity, contact.relationship);
    }
    using R = table::ContactStatusReply;
    co_return paged::paged_lists(table::CONTACT_STATUS, contact_status::status_of(*hub, contact), args.after,
                                 args.limit, paged::Listed<R, table::SessionDevice>{&R::devices, "devices"},
                                 paged::Listed<R, table::Step>{&R::last_look, "last_look"},
                                 paged::Listed<R, table::Step>{&R::nearby_tries, "nearby_tries"},
                                 paged::Listed<R, table::Step>{&R::sessions, "sessions"},
                                 paged::Listed<R, table::ReachSeen>{&R::their_reach, "their_reach"},
                                 paged::Listed<R, table::ReachSeen>{&R::your_reach, "your_reach"});
}

}  // namespace velkarond::control::typed
