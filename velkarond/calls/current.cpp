/*
 * Builds the reply that describes the device's current call, for a client to show. It takes short
 * copies under one lock after another: the last ended call, the call slot, the group table, then
 * the core. It fills in the reply from those copies, because the core lock must not be taken while
 * a calls lock is held. As the locks are not held together, the call may change between steps, and
 * each step copes with an entry that has gone.
 */
#include "velkarond/calls/current.hpp"

#include <algorithm>

#include "interface/reference.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/pictures.hpp"

namespace velkarond::calls {

namespace call_view {

namespace table = velkaron_interface::table;
using velkaron_space::account::ContactRecord;


// What is copied from a group's table entry, so that voices_of() can take the core lock after the
// table's lock is released.
struct Seen {
    std::optional<mesh::Id> own;
    std::set<mesh::Id> cameras;
    std::uint64_t linked = 0;
    std::uint64_t people = 1;
    table::CallFrames frames;
    std::vector<mesh::Id> heard;
};

// The result points into `contacts`, so it is good only while that vector lives and stays
// unchanged.
const ContactRecord* contact_of(const std::vector<ContactRecord>& contacts, const Key32& who) {
    auto it = std::ranges::find_if(contacts, [&](const ContactRecord& c) { return c.identity == who; });
    return it == contacts.end() ? nullptr : &*it;
}

// One voice record per heard participant that is a member device.
std::vector<table::Voice> voices_of(daemon::Daemon& hub, const Key32& group, const Seen& seen) {
    std::map<mesh::Id, Key32> device_person;
    // Gathered before the core lock is taken below. A person with two devices has two ids here and
    // can appear as two voices.
    for (const auto& d : member_devices(hub, group)) device_person[d.id] = d.person;
    std::vector<table::Voice> out;
    std::vector<std::pair<table::Voice, std::optional<velkaron_encoding::value::Record>>> made;
    {
        // The counters show whether this thread holds the call slot or the group table. Both must
        // be zero here, since taking the core lock under either would break the lock order and
        // could deadlock.
        assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
        held::Mark mark(held::core);
        auto core = hub.core();
        auto held = core->holders.find(group);
        // Without the group's space there are no members to name, so the list stays empty.
        if (held == core->holders.end() || !held->second.space) return out;
        const auto members = velkaron_space::group::members(*held->second.space);
        const auto contacts = core->contacts();
        const std::optional<Key32> me =
            core->identity ? std::optional<Key32>(core->identity->log.id()) : std::nullopt;
        for (const auto& id : seen.heard) {
            auto d = device_person.find(id);
            // A participant heard on the call whose id belongs to no member device is left out.
            if (d == device_person.end()) continue;
            const auto& person = d->second;
            const auto* c = contact_of(contacts, person);
            table::Voice v;
            v.you = me && *me == person;
            // The user's own entry is never marked as a contact, nor is a person the account has
            // refused; neither gets a picture below.
            v.contact = !v.you && c && !velkaron_space::account::refused(contacts, person);
            v.identity = velkaron_interface::short_id(person);
            v.name = groups::name_of(me, contacts, members, person);
            v.voice = id;
            v.camera = seen.cameras.contains(id);
            auto picture = v.contact && c ? c->picture : std::nullopt;
            made.emplace_back(std::move(v), std::move(picture));
        }
    }
    // Pictures are fetched after the core lock is released, so that this work doesn't hold up
    // others who need the core.
    for (auto& [v, picture] : made) {
        if (picture) v.picture = names::picture(hub.paths.data_dir, picture);
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace call_view

velkaron_interface::table::CallReply current(daemon::Daemon& hub) {
    using namespace call_view;
    table::CallReply reply;
    if (!hub.calls) return reply;
    auto& service = *hub.calls;
    // Comes before the check for a current call, so the last ended call is reported even when no
    // call is going on.
    last_ended(service, [&](const auto& ended) {
        if (ended) reply.ended = *ended;
    });
    // The values needed after the slot's lock is released, among them some that are not shown to
    // the client as they are.
    struct Copy {
        table::Call shown;
        Key32 who{};
        Key32 key{};
        bool group = false;
        bool camera = false;
        std::optional<Key32> caller;
    };
    // One instant serves all the ages below, so the call's length, the cameras and the head count
    // agree with each other.
    const auto now = mesh::Clock::now();
    const auto camera_lasts = service.timings.camera_lasts;
    auto copy = lock(service, [&](const std::optional<Call>& call) -> std::optional<Copy> {
        if (!call) return std::nullopt;
        Copy c;
        c.shown.id = call->id;
        c.shown.name = call->name;
        c.shown.state = std::string(state_text(call->state));
        c.shown.who = velkaron_interface::short_id(call->who);
        c.shown.offered = call->offered;
        c.shown.taken = call->taken;
        c.shown.they_take = call->they_take;
        // Only a live call has a length, in whole seconds: 61.9 s is given as 61.
        if (call->state == State::live && call->live_since)
            c.shown.seconds = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(mesh::age(now, *call->live_since)).count());
        // For a one-to-one call only; in a group each voice has its own camera mark.
        if (!call->group && call->state == State::live)
            c.shown.camera = call->their_camera && mesh::age(now, *call->their_camera) < camera_lasts;
        c.who = call->who;
        c.key = call->key;
        c.group = call->group;
        c.camera = call->camera;
        c.caller = call->caller;
        return c;
    });
    if (!copy) return reply;
    auto& shown = copy->shown;
    if (copy->group) {
        shown.group = copy->key;
        auto seen = groups(service, [&](const GroupTable& table) -> std::optional<Seen> {
            auto it = table.find(shown.id);
            // The entry may have gone since the slot was read. The reply then gives no links and
            // one person, this device.
            if (it == table.end()) return std::nullopt;
            const auto& e = it->second;
            Seen s;
            s.own = e.tree.own;
            for (const auto& [who, cam] : e.cameras) {
                // This device's camera is taken from the call itself just below, not from what the
                // table last heard of it.
                if (s.own && who == *s.own) continue;
                if (cam.on(now)) s.cameras.insert(who);
            }
            if (s.own && copy->camera) s.cameras.insert(*s.own);
            s.linked = e.tree.links.size();
            s.people = e.tree.on_it(now);
            s.frames.in = e.frames_in;
            s.frames.new_ = e.frames_new;
            s.heard = e.tree.others_heard(now);
            return s;
        });
        shown.linked = seen ? seen->linked : 0;
        shown.people = seen ? seen->people : 1;
        if (seen) {
            shown.frames = seen->frames;
            shown.voices = voices_of(hub, copy->key, *seen);
        }
    }
    std::optional<velkaron_encoding::value::Record> picture;
    {
        // The group table's lock was released when the copy was made, so the lock order holds here
        // too.
        assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
        held::Mark mark(held::core);
        auto core = hub.core();
        const auto contacts = core->contacts();
        if (const auto* c = contact_of(contacts, copy->who)) picture = c->picture;
    }
    if (picture) shown.picture = names::picture(hub.paths.data_dir, picture);
    if (copy->group) {
        if (auto about = groups::call_about(hub, copy->key, copy->caller)) {
            // The name kept in the call stays when the group has none to give.
            if (!about->name.empty()) shown.name = about->name;
            shown.caller = about->caller;
            shown.admins = about->admins;
            if (about->joins) shown.joins = true;
            shown.reach = about->reach;
            shown.for_call = about->for_call;
        }
    }
    // `shown` refers into `copy`, so nothing may read the copy's call after this move.
    reply.call = std::move(shown);
    return reply;
}

}  // namespace velkarond::calls
