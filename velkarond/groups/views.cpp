// Group lists and member lists.

#include "velkarond/groups/views.hpp"

#include <algorithm>

#include "space/conversation_index.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
namespace rel = velkaron_space::relationship;
namespace table = velkaron_interface::table;

namespace views_detail {

// Seven days: 7 * 24 * 3600 * 1000 ms.
constexpr std::uint64_t WEEK_MS = 604'800'000;

std::optional<table::CallEnded> last_call_of(const core::Core& core, const Key32& id,
                                             const core::AccountReads& account) {
    const auto call = core.last_call_typed(id, account.spaces);
    if (!call) return std::nullopt;
    table::CallEnded e;
    e.group = call->space;
    e.how = call->how;
    e.id = call->id;
    e.name = call->name;
    // Unpacks the number lowest byte first: a who of 0x0102 puts 0x02 in e.who[0] and 0x01 in
    // e.who[1].
    for (std::size_t i = 0; i < e.who.size(); ++i) e.who[i] = static_cast<std::uint8_t>(call->who >> (8 * i));
    e.at = call->at;
    return e;
}

// A refused contact counts as no contact at all. The pointer leads into the caller's span, so it
// must not outlive those records.
const ContactRecord* usable_record(std::span<const ContactRecord> contacts, const Key32& id) {
    const auto it = std::ranges::find_if(contacts, [&](const ContactRecord& c) { return c.identity == id && !c.refused; });
    return it == contacts.end() ? nullptr : &*it;
}

// Needs an id that is a key of core.holders, since at() throws otherwise. The names should include
// people taken out, so that old messages and changes by them can still be named.
void fill_group(const core::Core& core, const Key32& me, const core::AccountReads& account, const Space& space,
                const Key32& id, std::span<const Member> names, table::Group& g) {
    const std::span<const ContactRecord> contacts = account.contacts;
    // The count and the newest message from the conversation's index: a long
    // conversation costs its newest message, not its history.
    g.unread = core.unread_here(id);
    const auto* index = core.conversation(id);
    const auto* newest = index ? index->newest(space) : nullptr;
    // Without an index, a newest entry or a readable message, g.last stays unset, and list_of then
    // sorts the group among those with no time.
    if (const auto found = newest ? rel::message(space, newest->id) : std::nullopt) {
        const auto& m = *found;
        table::Last last;
        last.from = name_of(me, contacts, names, m.author);
        last.mine = m.author == me;
        last.text = m.text;
        // A sender's clock may run ahead. The time is capped at this device's now, so a message
        // dated tomorrow cannot hold its group at the top of the list until tomorrow.
        if (m.time) last.time = std::min(*m.time, core::now_ms());
        g.last = std::move(last);
    }
    const auto news = core.succession_news(id);
    g.ended = news.message;
    g.did_not_stand = news.ids;
    const auto before = core::predecessor_of(space);
    if (before) std::ranges::copy(core.succession_news(*before).ids, std::back_inserter(g.did_not_stand));
    // Runs after the predecessor's ids were appended, so both lists have the same length and entry
    // i of one describes entry i of the other.
    for (const auto& d : g.did_not_stand) g.did_not_stand_changes.push_back(change_of(core, me, contacts, names, d));
    const auto waiting = core.moves_to_confirm(id);
    const auto& holder = core.holders.at(id);
    const auto first_seen = holder.notes.first_seen_ms;
    // A group with no first-seen time counts as fresh. Otherwise it is fresh for less than a week;
    // at exactly 604,800,000 ms it no longer is.
    const bool fresh = !first_seen || core::now_ms() < *first_seen + WEEK_MS;
    // A move is shown only for a group with a predecessor. Then either it is fresh and not yet
    // marked seen, or moves wait for confirmation, and those show it however old or seen it is.
    if (before && ((fresh && !holder.notes.moved_seen) || !waiting.empty())) {
        g.moved = change_of(core, me, contacts, names, id);
    }
    if (!waiting.empty()) {
        std::vector<table::GroupChange> changes;
        std::vector<Key32> confirm;
        for (const auto& move : waiting) {
            auto c = change_of(core, me, contacts, names, move.second);
            // A change without a target is listed but gives nothing to confirm, so confirm can be
            // shorter than to_confirm and the two must not be paired by index.
            if (c.to) confirm.push_back(*c.to);
            changes.push_back(std::move(c));
        }
        g.to_confirm = std::move(changes);
        g.confirm = std::move(confirm);
    }
    g.held_back = core.held_back(id);
    g.not_posted = core.not_sendable(id);
    g.was = before;
    g.reach = telling_of(core, id, me, account).record;
    if (const auto role = space.role_of(me)) g.role = role_text(*role);
    // No role counts as 0, so someone without one is not an admin; values from 2 up are.
    g.admin = group::role_of(space, me).value_or(0) > 1;
    g.introductions = group::introductions(space);
}

}  // namespace views_detail

Lists list(daemon::Daemon& hub) {
    auto core = hub.core();
    return list_of(*core);
}

// Sorts each current group space into offers or joined groups, then adds the groups left. With no
// identity the result is empty and rejoin stays unset, whereas a normal run sets rejoin even when
// there is nothing to rejoin.
Lists list_of(const core::Core& core) {
    Lists out;
    const auto me = me_of(core);
    if (!me) return out;
    const auto declined = core.declined();
    const auto account = core.account_reads();
    const auto& contacts = account.contacts;
    for (const auto& [id, holder] : core.holders) {
        const Space* space = group_space(core, id);
        // Passes over spaces that are not open groups, groups the user has left, and groups for
        // which core.current names another id, so a replaced group is not listed beside its
        // successor.
        if (!space || space->has_left(*me) || core.current(id) != id) continue;
        std::vector<Member> names = group::members(*space);
        const std::size_t member_count = names.size();
        std::ranges::move(group::taken_out(*space), std::back_inserter(names));
        // Taken only after the append, which may move the vector's storage and would leave an
        // earlier span dangling. With 3 members and 2 taken out, names holds 5 and this span the
        // first 3, so the counts below leave out those taken out.
        const auto in_members = std::span(names).first(member_count);
        const bool own = std::ranges::any_of(in_members, [&](const Member& m) { return m.identity == *me && m.node; });
        const auto count = static_cast<std::uint64_t>(
            std::ranges::count_if(in_members, [](const Member& m) { return m.node && !m.left; }));
        const std::string name = group::name(*space);
        if (!core.is_joined(id, account)) {
            // Without a member entry of the user's own that has a node there is no offer, and a
            // declined group is not offered again.
            if (!own || std::ranges::find(declined, id) != declined.end()) continue;
            table::Offer o;
            // The offer is shown as coming from whoever added the user, or from the creator when
            // the space does not tell.
            const Key32 from = space->added_by(*me).value_or(space->creator());
            o.from = name_of(me, contacts, names, from);
            o.group = id;
            o.members = count;
            o.name = name;
            o.reach = telling_of(core, id, *me, account).record;
            o.for_call = group::for_call(*space);
            o.last_call = views_detail::last_call_of(core, id, account);
            out.offers.push_back(std::move(o));
            continue;
        }
        if (!own) continue;
        table::Group g;
        g.group = id;
        g.name = name;
        g.members = count;
        g.for_call = group::for_call(*space);
        g.last_call = views_detail::last_call_of(core, id, account);
        views_detail::fill_group(core, *me, account, *space, id, names, g);
        out.groups.push_back(std::move(g));
    }
    // Newest first, and groups without a time after all those with one: times 5, none, 9 become 9,
    // 5, none. Two groups without a time compare equal and keep their order from the holders, as
    // the sort is stable.
    std::ranges::stable_sort(out.groups, [](const table::Group& a, const table::Group& b) {
        const auto ta = a.last ? a.last->time : std::nullopt;
        const auto tb = b.last ? b.last->time : std::nullopt;
        if (ta && tb) return *ta > *tb;
        return ta.has_value() && !tb.has_value();
    });
    std::vector<table::Rejoin> rejoin;
    for (const auto& f : left_groups(core, *me)) {
        table::Rejoin r;
        r.group = f.id;
        r.name = f.name;
        // The count is filled in only when the space is open here; otherwise the record keeps its
        // default.
        if (const Space* space = group_space(core, f.id)) r.members = space->present().size();
        rejoin.push_back(std::move(r));
    }
    out.rejoin = std::move(rejoin);
    return out;
}

// An empty me is allowed and makes you false. Contact facts beyond the flag are left to
// known_as_contact.
table::Member member_of(const std::optional<Key32>& me, std::span<const ContactRecord> contacts,
                        std::span<const Member> names, const Member& member) {
    table::Member r;
    r.name = name_of(me, contacts, names, member.identity);
    r.id = velkaron_interface::short_id(member.identity);
    r.contact = views_detail::usable_record(contacts, member.identity) != nullptr;
    r.introduce = member.introduce;
    r.left = member.left;
    r.you = me && *me == member.identity;
    r.role = role_text(member.role);
    r.shown = member.name;
    return r;
}

void known_as_contact(const core::Core& core, const std::optional<Key32>& me, std::span<const ContactRecord> contacts,
                      std::span<const Member> names, const Key32& id, table::Member& record) {
    const ContactRecord* c = views_detail::usable_record(contacts, id);
    // Without a usable record the member is left untouched, so the fields set from a contact keep
    // their defaults.
    if (!c) return;
    record.own = c->named;
    record.suggested = c->suggested_name;
    record.picture = names::picture(core.paths.data_dir, c->picture);
    record.name = name_of(me, contacts, names, id);
}

Result<MemberList> members(daemon::Daemon& hub, const Ref& ref) {
    const auto g = find_among(hub, ref, false);
    if (!g) return std::unexpected(g.error());
    // The group and the identity are looked up through the hub before this function takes the
    // core. The space is therefore checked again below, as it may have changed in between.
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    auto core = hub.core();
    const Space* space = group_space(*core, g->id);
    if (!space) return std::unexpected(Error("that group is not open yet"));
    const auto contacts = core->contacts();
    const auto in = group::members(*space);
    const auto out_of = group::taken_out(*space);
    std::vector<Member> names = in;
    names.insert(names.end(), out_of.begin(), out_of.end());
    const Seen seen = Seen::of(*core, *space, *me);
    const auto listed = [](std::span<const Key32> ids, const Key32& id) {
        return std::ranges::find(ids, id) != ids.end();
    };
    MemberList list{g->id, {}, g->name};
    for (const auto& m : in) {
        auto r = member_of(*me, contacts, names, m);
        // Reach is worked out only for members among those present; for the others reach, through
        // and reaches_you keep their defaults.
        if (listed(seen.present, m.identity)) {
            const auto way = seen.way_to(m.identity);
            switch (way.how) {
                case Seen::How::Host: r.reach = "host"; break;
                case Seen::How::Through:
                    r.reach = "through";
                    // The via is read in this case alone, so a way of this kind must carry one.
                    r.through = name_of(*me, contacts, names, *way.via);
                    break;
                case Seen::How::None: r.reach = "none"; break;
                case Seen::How::Contact: r.reach = "contact"; break;
            }
            // True as soon as seen.contacts has an entry, which is either this member or somebody
            // else. With no contacts it depends on whether seen.reach lists the user.
            r.reaches_you = listed(seen.contacts, m.identity) || listed(seen.reach, *me) ||
                            std::ranges::any_of(seen.contacts, [&](const Key32& c) { return c != m.identity; });
        }
        known_as_contact(*core, *me, contacts, names, m.identity, r);
        list.members.push_back(std::move(r));
    }
    // Listed after the members and filled in by hand, since the role text and flags are fixed
    // here. Neither reach nor the contact's own name, suggestion and picture is set for them.
    for (const auto& m : out_of) {
        table::Member r;
        r.name = name_of(*me, contacts, names, m.identity);
        r.id = velkaron_interface::short_id(m.identity);
        r.contact = views_detail::usable_record(contacts, m.identity) != nullptr;
        r.introduce = false;
        r.left = false;
        r.you = *me == m.identity;
        r.taken_out = true;
        r.role = "taken out";
        r.shown = m.name;
        list.members.push_back(std::move(r));
    }
    return list;
}

}  // namespace velkarond::groups
