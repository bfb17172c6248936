// Joining, declining, leaving and rejoining groups.

#include "velkarond/groups/joining.hpp"

#include <algorithm>

#include "space/relationship.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/groups/reach.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
namespace account = velkaron_space::account;
namespace table = velkaron_interface::table;
using core::SpaceOp;

// Reads what the group says under the lock, settles and says whether hosts are shared, then
// records the group in the account space. The core lock is never held across the co_await or a
// write. With `reach` absent, a public group comes back as an error carrying the question for the
// user, so the caller can call again with the answer.
asio::awaitable<Result<Joined>> join_found(std::shared_ptr<daemon::Daemon> hub, Found g, std::optional<bool> reach) {
    using Out = Result<Joined>;
    if (g.joined) co_return Joined{};
    const auto me = contacts::identity(*hub);
    if (!me) co_return Out(std::unexpected(me.error()));
    core::Telling telling;
    ReachView view;
    {
        auto core = hub->core();
        telling = core->telling(g.id);
        view = telling_of(*core, g.id, *me);
    }
    if (view.public_ && !reach) co_return Out(std::unexpected(Error(question(g.name, view))));
    // Without an answer, sharing is on only when the group has no strangers: `reach` absent with
    // two strangers gives false, while `reach` = true gives true whatever the strangers are.
    const bool share = reach ? *reach : telling.strangers.empty();
    bool shared = false;
    // With no answer, some strangers and no mailboxes, nothing is said at all and `shared` stays
    // false.
    if (reach || telling.strangers.empty() || telling.has_mailboxes) {
        auto said = co_await mailbox::say_reach(*hub, g.id, share);
        if (!said) co_return Out(std::unexpected(said.error()));
        shared = *said;
    }
    std::optional<Key32> account_id;
    bool already = false;
    {
        auto core = hub->core();
        // Asked again because the coroutine may have been suspended in say_reach and the group
        // joined in the meantime; without this check it could be recorded twice.
        already = core->is_joined(g.id);
        if (!already) {
            account_id = core->account_id();
            if (!account_id) co_return Out(std::unexpected(Error("the account space is not here yet")));
        }
    }
    if (!already) {
        auto wrote = written(hub->write_and_push(*account_id, {account::create_space(g.id, g.name)}));
        if (!wrote) co_return Out(std::unexpected(wrote.error()));
    }
    bool waiting = false;
    // A yes for which say_reach returned false is kept in the core, and the caller learns of it
    // through `waiting`. This comes after the account write, so a failed write leaves no kept yes
    // from this call.
    if (share && !shared && telling.has_mailboxes) {
        hub->core()->keep_yes(g.id);
        waiting = true;
    }
    hub->bump();
    co_return Joined{g.name, g.id, shared, waiting};
}

Result<void> decline(daemon::Daemon& hub, const Ref& ref) {
    const auto g = find_among(hub, ref, false);
    if (!g) return std::unexpected(g.error());
    if (g->joined) return std::unexpected(Error("you are in " + g->name + ": leave it instead"));
    // The lock taken here lasts only for this statement, so it is free again before the ring is
    // stopped and the record written.
    std::optional<Key32> account_id = hub.core()->account_id();
    if (!account_id) return std::unexpected(Error("the account space is not here yet"));
    // The ring ends first: once the declined record is written, the kept-ring
    // pass may find the group declined and end its ring as declined on
    // another device, though the person declined it here.
    calls::stop_ringing_in(hub, g->id, true);
    auto wrote = written(hub.write_and_push(*account_id, {account::create_declined(g->id, g->name)}));
    if (!wrote) return wrote;
    hub.bump();
    return {};
}

// Looks only at members other than `me` who have not left, so a group that everyone else has left
// gives empty lists and no admin to choose.
Leaving Leaving::of(const core::Core& core, const Key32& id, const Space& space, const Key32& me) {
    const auto members = group::members(space);
    const auto contacts = core.contacts();
    Leaving out;
    for (const auto& m : members) {
        if (m.identity == me || m.left) continue;
        auto name = name_of(me, contacts, members, m.identity);
        // Copied here first and moved on the next line; in the other order `admins` would get a
        // moved-from string.
        if (m.role > 1) out.admins.emplace_back(m.identity, name);
        out.others.emplace_back(m.identity, std::move(name));
    }
    const bool owner = space.owner() == me;
    const Seen seen = Seen::of(core, space, me);
    const auto in = [](std::span<const Key32> ids, const Key32& x) { return std::ranges::find(ids, x) != ids.end(); };
    for (const auto& [a, b] : core.relayed_for(id)) {
        // A pair is kept only when both are present and neither is in `seen.reach`: with a in it
        // and b not, the pair is dropped.
        if (!in(seen.present, a) || !in(seen.present, b) || in(seen.reach, a) || in(seen.reach, b)) continue;
        table::RelayedFor r;
        r.a = name_of(me, contacts, members, a);
        r.a_id = velkaron_interface::short_id(a);
        r.b = name_of(me, contacts, members, b);
        r.b_id = velkaron_interface::short_id(b);
        out.relayed_for.push_back(std::move(r));
    }
    // An owner leaving B and C, both with role 1, has to choose. If C already has role 2 the flag
    // stays false.
    out.choose_admin = owner && !out.others.empty() && out.admins.empty();
    return out;
}

Result<table::GroupLeavingReply> leaving(daemon::Daemon& hub, const Ref& ref) {
    const auto g = joined_ref(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    // Held until the reply is built, since `space` points into what the core holds.
    auto core = hub.core();
    const Space* space = group_space(*core, g->id);
    if (!space) return std::unexpected(Error("that group is not open yet"));
    const auto l = Leaving::of(*core, g->id, *space, *me);
    table::GroupLeavingReply reply;
    for (const auto& [id, name] : l.admins) reply.admins.push_back(name);
    reply.choose_admin = l.choose_admin;
    reply.group = g->id;
    reply.name = g->name;
    reply.relayed_for = l.relayed_for;
    return reply;
}

// The checks run under one lock and only fill `reply` and `ops`, so a refusal leaves the group
// untouched. The steps after it keep their order: the group write, the account records, then
// revoke_left. A failed write ends the call before the later steps.
Result<table::GroupLeaveReply> leave(daemon::Daemon& hub, const Ref& ref, std::span<const Ref> admins, bool anyway) {
    const auto g = joined_ref(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    table::GroupLeaveReply reply;
    std::vector<SpaceOp> ops;
    {
        auto core = hub.core();
        const Space* space = group_space(*core, g->id);
        if (!space) return std::unexpected(Error("that group is not open yet"));
        if (!space->role_of(*me)) return std::unexpected(Error("you are not in " + g->name));
        const auto contacts = core->contacts();
        std::vector<Key32> named;
        for (const auto& r : admins) {
            auto who = member_named_ref(contacts, *space, r);
            if (!who) return std::unexpected(who.error());
            if (*who == *me) return std::unexpected(Error("you are leaving " + g->name + ": name someone else"));
            if (space->has_left(*who)) {
                return std::unexpected(Error(r.text() + " has left " + g->name + ": name someone still in it"));
            }
            // Someone named twice, say by two different references, is kept once, so they get one
            // role op and one place in the reply.
            if (std::ranges::find(named, *who) == named.end()) named.push_back(*who);
        }
        // A missing role counts as 0. Roles 0 and 1 may still leave, but only without naming
        // anyone.
        if (!named.empty() && group::role_of(*space, *me).value_or(0) <= 1) {
            return std::unexpected(Error("only an admin of " + g->name + " can make someone an admin"));
        }
        const auto members = group::members(*space);
        for (const auto& id : named) reply.admins.push_back(name_of(*me, contacts, members, id));
        const auto l = Leaving::of(*core, g->id, *space, *me);
        // `l` describes the group before this request, so choose_admin stays true even when admins
        // are named; naming at least one is what lets the owner past.
        if (l.choose_admin && named.empty()) {
            std::vector<std::string> others;
            for (const auto& [id, name] : l.others) others.push_back(name);
            return std::unexpected(Error("Who looks after " + g->name +
                                         "? You own it, and once you leave nobody in it can add anyone, you "
                                         "included. Choose one or more of " +
                                         joined_by(others, ", ") +
                                         " to be its admins: velkaron group leave " + g->name + " --admin <member>"));
        }
        if (!l.relayed_for.empty() && !anyway) {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (const auto& r : l.relayed_for) pairs.emplace_back(r.a, r.b);
            return std::unexpected(Error(relayed_warning(pairs, g->name) +
                                         " Introduce them first (velkaron introduce <who> <to>), or leave " +
                                         g->name + " anyway: --anyway"));
        }
        // The new admins and the departure go out in a single write, with the promotions ahead of
        // the ops that take `me` out.
        for (const auto& id : named) ops.push_back(SpaceOp::add_member(id, 2));
        std::ranges::move(velkaron_space::relationship::leave_ops(*me), std::back_inserter(ops));
    }
    if (auto wrote = written(hub.write_and_push(g->id, std::move(ops))); !wrote) {
        return std::unexpected(wrote.error());
    }
    // The account space is touched only once the group write has succeeded. If the account space
    // is not open here, its records stay as they are and leaving still succeeds.
    std::optional<Key32> account_id;
    std::vector<SpaceOp> records;
    {
        auto core = hub.core();
        const auto* holder = core->account();
        if (holder && holder->space) {
            account_id = holder->id;
            for (const auto& s : account::spaces(holder->space->state())) {
                // Every matching record is deleted, should there be more than one; a declined
                // record stays.
                if (s.space == g->id && !s.declined) records.push_back(SpaceOp::delete_(s.node));
            }
        }
    }
    if (account_id && !records.empty()) {
        if (auto wrote = written(hub.write_and_push(*account_id, std::move(records))); !wrote) {
            return std::unexpected(wrote.error());
        }
    }
    mailbox::revoke_left(hub, g->id);
    hub.bump();
    return reply;
}

// An absent `leaves` or `changes` equals no identity, so with both absent everyone still in the
// group keeps their role. With A 2, B 1, C 1 and leaves = B, changes = C, role = 2, the result is
// A 2, C 2. A changed identity that is not a member adds nothing.
std::vector<std::pair<Key32, std::uint64_t>> staying(const Space& space, const std::optional<Key32>& leaves,
                                                     const std::optional<Key32>& changes, std::uint64_t role) {
    std::vector<std::pair<Key32, std::uint64_t>> out;
    for (const auto& m : group::members(space)) {
        if (m.left || m.identity == leaves) continue;
        out.emplace_back(m.identity, m.identity == changes ? role : m.role);
    }
    return out;
}

// Searches two lists: a match in `first` leads to a write, while a match in `second`, the groups
// this identity has left, only serves to pick a clearer error.
Result<Found> rejoin(daemon::Daemon& hub, const Ref& ref) {
    const std::string text = ref.text();
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    // Both start as errors so that neither can pass for a found group before pick_ref assigns it.
    Result<Found> first = std::unexpected(Error(""));
    Result<Found> second = std::unexpected(Error(""));
    {
        auto core = hub.core();
        const auto may = left_groups(*core, *me);
        first = pick_ref(may, ref);
        std::vector<Found> left;
        for (const auto& [id, holder] : core->holders) {
            const Space* space = group_space(*core, id);
            // A group counts only while the core's current id for it is its own id.
            if (space && space->has_left(*me) && core->current(id) == id) left.push_back({group::name(*space), id, false});
        }
        second = pick_ref(left, ref);
        if (first && !group_space(*core, first->id)) return std::unexpected(Error("that group is not open yet"));
    }
    if (first) {
        auto wrote = written(hub.write_and_push(first->id, {SpaceOp::add_member(*me, 2)}));
        if (!wrote) return std::unexpected(wrote.error());
        hub.bump();
        return first;
    }
    if (auto in = find_among(hub, ref, false)) return std::unexpected(Error("you are in " + in->name + " already"));
    if (second) {
        return std::unexpected(Error("only an owner or admin of " + text +
                                     " can add themselves back: ask one of them to add you"));
    }
    // `first` can only be an error by now, so this passes on why pick_ref found nothing.
    return first;
}

}  // namespace velkarond::groups
