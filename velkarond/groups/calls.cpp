// Groups in calls.

#include "velkarond/groups/calls.hpp"

#include <algorithm>

#include "velkarond/contacts/records.hpp"
#include "velkarond/groups/reach.hpp"
#include "velkarond/groups/views.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
namespace table = velkaron_interface::table;

namespace calls_detail {

// The identity alone is not enough: the same record must also be usable, so a caller known only
// from a refused or marked record counts as nobody.
bool usable_person(std::span<const ContactRecord> contacts, const Key32& id) {
    return std::ranges::any_of(contacts, [&](const ContactRecord& c) { return c.identity == id && usable(c); });
}

// The role is tested for being there, not for its value, so a reader with role 0 is still in the
// group. Having left is asked separately, so a role alone does not count as being in.
bool in_it(const Space& space, const Key32& id) { return space.role_of(id) && !space.has_left(id); }

// Builds the row with member_of first, then hands it to known_as_contact, which works on that same
// row. The core passed in must already be held, as in call_about.
table::Member shown(const core::Core& core, const Key32& me, std::span<const ContactRecord> contacts,
                    std::span<const Member> members, const Member& m) {
    auto r = member_of(me, contacts, members, m);
    known_as_contact(core, me, contacts, members, m.identity, r);
    return r;
}

}  // namespace calls_detail

bool usable(const ContactRecord& contact) { return !contact.refused && !contact.marker; }

// The identity is read before the core is held here; offered_ring, which already holds the core,
// asks me_of instead. The answer is none without an identity or when the group is not open in
// full, while an unknown caller only leaves that field empty.
std::optional<CallAbout> call_about(daemon::Daemon& hub, const Key32& id, const std::optional<Key32>& caller) {
    const auto me = contacts::identity(hub);
    if (!me) return std::nullopt;
    auto core = hub.core();
    const Space* space = full_space(*core, id);
    if (!space) return std::nullopt;
    const auto members = group::members(*space);
    const auto contacts = core->contacts();
    CallAbout about;
    std::vector<const Member*> admins;
    for (const auto& m : members) {
        if (m.role >= 2 && !m.left) admins.push_back(&m);
    }
    // Moves role 3 ahead of the other admins and otherwise keeps their order: roles 2, 3, 2 become
    // 3, 2, 2.
    std::ranges::stable_partition(admins, [](const Member* m) { return m->role == 3; });
    for (const auto* m : admins) about.admins.push_back(calls_detail::shown(*core, *me, contacts, members, *m));
    if (caller) {
        const auto it = std::ranges::find(members, *caller, &Member::identity);
        // The search covers members who have left too, since only the admin list above filters
        // them out.
        if (it != members.end()) about.caller = calls_detail::shown(*core, *me, contacts, members, *it);
    }
    // True when this user has not joined the group yet; only then is the reach filled in below.
    about.joins = !core->is_joined(id);
    about.name = group::name(*space);
    about.for_call = group::for_call(*space);
    if (about.joins) about.reach = telling_of(*core, id, *me).record;
    return about;
}

// Gives the group's name only when every condition holds: a usable caller, a group neither
// declined nor joined, both people in it, and an offer from this very caller that leads to it.
std::optional<std::string> offered_ring(daemon::Daemon& hub, const Key32& id, const Key32& caller) {
    auto core = hub.core();
    const auto me = me_of(*core);
    if (!me) return std::nullopt;
    const auto contacts = core->contacts();
    if (!calls_detail::usable_person(contacts, caller)) return std::nullopt;
    // An id that a successor has replaced is turned away here, so a ring has to name the newest
    // group of its chain.
    if (core->current(id) != id || core->is_declined(id) || core->is_joined(id)) return std::nullopt;
    const Space* space = group_space(*core, id);
    if (!space || space->ended()) return std::nullopt;
    if (!calls_detail::in_it(*space, *me) || !calls_detail::in_it(*space, caller)) return std::nullopt;
    for (const auto& o : core->offers_from(caller)) {
        const Space* offered = full_space(*core, o.space);
        if (!offered || !offered->added_by_and_not_left(*me, caller)) continue;
        // The offer may be for an earlier group of the chain. If A was offered and B has since
        // succeeded it, current(A) is B, so a ring naming B still matches, unless A was declined.
        // The name given back is that of B, the group rung.
        if (core->current(o.space) != id || core->is_declined(o.space)) continue;
        return group::name(*space);
    }
    return std::nullopt;
}

// The counterpart of offered_ring for a group already joined: no offer is looked for, and the
// caller need not be a contact, only be in the group.
std::optional<std::string> shared_group(daemon::Daemon& hub, const Key32& id, const Key32& caller) {
    auto core = hub.core();
    if (!me_of(*core)) return std::nullopt;
    const Space* space = group_space(*core, id);
    if (!space || !core->is_joined(id) || !calls_detail::in_it(*space, caller)) return std::nullopt;
    return group::name(*space);
}

bool only_offered(daemon::Daemon& hub, const Key32& id) {
    auto core = hub.core();
    return group_space(*core, id) && !core->is_joined(id);
}

// Asks less than offered_ring, because the group may not have reached this device. With no open
// space there is nothing to check it against and the answer is yes; an open one must be of kind 4
// and not ended.
bool may_be_offered(daemon::Daemon& hub, const Key32& id, const Key32& caller) {
    auto core = hub.core();
    if (!calls_detail::usable_person(core->contacts(), caller)) return false;
    if (core->is_declined(id) || core->is_joined(id) || core->current(id) != id) return false;
    const Space* space = full_space(*core, id);
    if (!space) return true;
    return space->kind().is(4) && !space->ended();
}

// All or nothing: the first person who cannot be rung ends the call with an error naming them as
// the user typed it, and no partial list is returned.
Result<std::vector<ContactRecord>> to_ring(daemon::Daemon& hub, const Key32& id, std::span<const Ref> who) {
    if (who.empty()) return std::unexpected(Error("`ring` names someone to ring"));
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    auto core = hub.core();
    const Space* space = full_space(*core, id);
    if (!space) return std::unexpected(Error("that group is not open yet"));
    const auto contacts = core->contacts();
    std::vector<ContactRecord> out;
    for (const auto& r : who) {
        const std::string shown = r.text();
        const auto member = member_named_ref(contacts, *space, r);
        if (!member) return std::unexpected(Error(shown + " cannot be rung: " + member.error().message()));
        if (*member == *me) return std::unexpected(Error(shown + " is you: you are not rung"));
        if (space->has_left(*member)) {
            return std::unexpected(Error(shown + " has left " + group::name(*space) + ", and is not rung"));
        }
        const auto c = std::ranges::find_if(contacts, [&](const ContactRecord& c) { return c.identity == *member && usable(c); });
        if (c == contacts.end()) {
            return std::unexpected(Error(shown + " is not a contact of yours: only your contacts are rung"));
        }
        // Two refs can name the same person, such as a name and an id. The record is added once,
        // in the place where the person was first named.
        if (std::ranges::find(out, *member, &ContactRecord::identity) == out.end()) out.push_back(*c);
    }
    return out;
}

void use_members(daemon::Daemon& hub, const Key32& id) {
    // Holds copies of the identities, so the list outlives the core hold that ends with the inner
    // block.
    std::vector<Key32> marked;
    {
        auto core = hub.core();
        const Space* space = full_space(*core, id);
        if (!space) return;
        const auto contacts = core->contacts();
        for (const auto& person : space->present()) {
            if (velkaron_space::account::connects(contacts, person)) marked.push_back(person);
        }
    }
    // Marking may write in-use.json, which the core lock should not wait on.
    if (!hub.rendezvous) return;
    for (const auto& person : marked) hub.rendezvous->use_contact(person);
}

}  // namespace velkarond::groups
