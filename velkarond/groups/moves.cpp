// Moves of groups, the views of their changes, and the groups left.

#include "velkarond/groups/moves.hpp"

#include <algorithm>

#include "velkarond/groups/log.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
namespace table = velkaron_interface::table;

namespace moves_detail {

// The members and taken-out members of a space, appended.
void add_names(std::vector<Member>& out, const Space& space) {
    // Order matters here: name_of takes the first entry that carries a name, so someone listed
    // both as a member and as taken out is shown by the member entry.
    std::ranges::move(group::members(space), std::back_inserter(out));
    std::ranges::move(group::taken_out(space), std::back_inserter(out));
}

Result<core::Id> group_id(const Bytes& item) {
    core::Id id{};
    // The length is tested before the copy because the copy writes as many bytes as the item has:
    // a longer one would run past the end of the id, and a shorter or empty one would leave zeros
    // in it.
    if (item.size() != id.size()) {
        return std::unexpected(Error("a move is a group id in hex: " + velkaron_interface::hex(item)));
    }
    std::ranges::copy(item, id.begin());
    return id;
}

}  // namespace moves_detail

std::string role_text(std::uint64_t role) {
    switch (role) {
        case 0: return "reader";
        case 2: return "admin";
        case 3: return "owner";
        default: return "member";
    }
}

// The group is looked up among all held ones, joined or not, and every id in both lists is parsed
// before the core is asked to write. One malformed id therefore confirms nothing, even when the
// ids before it were good.
Result<std::uint64_t> confirm_move(daemon::Daemon& hub, const Ref& ref, std::span<const Bytes> moves,
                                   std::span<const Bytes> to) {
    const auto g = find_among(hub, ref, false);
    if (!g) return std::unexpected(g.error());
    if (moves.empty()) {
        return std::unexpected(Error("say which moves the person saw (moves: the groups to_confirm gives)"));
    }
    // An empty `to` confirms the moves without naming where they went. Otherwise the two lists
    // pair up by position, so three moves with two destinations are refused; this also keeps
    // went[i] in range below.
    if (!to.empty() && to.size() != moves.size()) {
        return std::unexpected(Error("to names where each move went, one for each of moves"));
    }
    std::vector<core::Id> seen;
    std::vector<core::Id> went;
    for (const auto& item : moves) {
        auto id = moves_detail::group_id(item);
        if (!id) return std::unexpected(id.error());
        seen.push_back(*id);
    }
    for (const auto& item : to) {
        auto id = moves_detail::group_id(item);
        if (!id) return std::unexpected(id.error());
        went.push_back(*id);
    }
    Result<std::vector<core::WrittenKeep>> kept;
    {
        // The guard lives only in this block, so the core is unlocked again before the entries are
        // pushed; `kept` is declared outside to outlive it.
        auto core = hub.core();
        if (went.empty()) {
            kept = core->confirm_moves(g->id, seen);
        } else {
            std::vector<core::Move> chosen;
            for (std::size_t i = 0; i < seen.size(); ++i) chosen.emplace_back(seen[i], went[i]);
            kept = core->confirm_moves_to(g->id, chosen);
        }
    }
    if (!kept) return std::unexpected(kept.error());
    // Each entry goes out to the space it names, which may differ from one entry to the next. Only
    // the bytes are moved out, the entries stay in the vector, so its size is still the count to
    // return.
    for (auto& k : *kept) hub.push(k.space, {std::move(k.bytes)});
    hub.bump();
    return kept->size();
}

Result<void> moved_seen(daemon::Daemon& hub, const Ref& ref) {
    const auto g = find_among(hub, ref, false);
    if (!g) return std::unexpected(g.error());
    // The lock is a temporary that ends with this statement, before the counter is raised.
    hub.core()->moved_seen(g->id);
    hub.bump();
    return {};
}

table::GroupChange change_of(const core::Core& core, const std::optional<Key32>& user,
                             std::span<const ContactRecord> contacts, std::span<const Member> members,
                             const Key32& id) {
    table::GroupChange view;
    const auto changes = core.changes_of(id);
    // Without recorded changes the view goes back just as it was constructed, with nothing filled
    // in.
    if (!changes) return view;
    // The caller's members stand first, so their names win. The older space is added behind them
    // to name people who were dropped and may no longer be listed in the new one.
    std::vector<Member> names(members.begin(), members.end());
    const Space* space = core::open_in(core.holders, id);
    std::optional<Key32> before = space ? core::predecessor_of(*space) : std::nullopt;
    if (space && !space->light() && before) {
        if (const Space* older = full_space(core, *before)) moves_detail::add_names(names, *older);
    }
    if (space) {
        // The entry that bears the space's own id is its first, so its time is when the space
        // began.
        if (const auto* genesis = space->entry(id)) view.at = genesis->time();
        view.by = name_of(user, contacts, names, space->creator());
    }
    view.device = core.moved_by_device(id);
    view.group = before;
    view.to = id;
    for (const auto& [who, from, to] : changes->roles) {
        table::RoleChange r;
        r.name = name_of(user, contacts, names, who);
        r.from = role_text(from);
        r.to = role_text(to);
        view.roles.push_back(std::move(r));
    }
    for (const auto& who : changes->dropped) view.taken_out.push_back(name_of(user, contacts, names, who));
    return view;
}

std::optional<table::KeptChange> kept_change_of(const core::Core& core, const Key32& id, const Key32& to,
                                                const std::optional<std::string>& undo) {
    const auto user = me_of(core);
    if (!user) return std::nullopt;
    // The new group must be held in full, since its name, creator and owner are read from it; the
    // old one only adds names and may be missing.
    const Space* after = full_space(core, to);
    if (!after) return std::nullopt;
    std::vector<Member> names;
    moves_detail::add_names(names, *after);
    if (const Space* before = full_space(core, id)) moves_detail::add_names(names, *before);
    const auto contacts = core.contacts();
    // Changes are looked up under the id of the group moved to, not the one left behind. Only the
    // roles and the taken-out names are used from this view.
    const auto change = change_of(core, user, contacts, names, to);
    table::KeptChange view;
    view.group = id;
    view.to = to;
    view.name = group::name(*after);
    if (const auto* genesis = after->entry(to)) view.at = genesis->time();
    view.by = name_of(user, contacts, names, after->creator());
    view.device = core.moved_by_device(to);
    view.roles = change.roles;
    view.taken_out = change.taken_out;
    const auto owner = after->owner();
    // Undo is ruled out only when somebody else owns the new group; a group with no owner still
    // counts as one that can be undone.
    if (owner && *owner != *user) {
        view.handed_to = name_of(user, contacts, names, *owner);
        view.can_undo = false;
        view.undo = "Undo cannot take " + view.name + " back: it was handed on to " + *view.handed_to +
                    ", who holds it now. Only they can hand it back.";
    } else {
        view.can_undo = true;
        // With A and B taken out and C changed from admin to member, the parts join to "adds back
        // A, B, and gives C back the role of admin".
        std::vector<std::string> parts;
        if (!change.taken_out.empty()) parts.push_back("adds back " + joined_by(change.taken_out, ", "));
        for (const auto& r : change.roles) parts.push_back("gives " + r.name + " back the role of " + r.from);
        view.undo = "Undo moves " + view.name + " on again: it " + joined_by(parts, ", and ") + ".";
    }
    if (undo) {
        // Two hex digits for each of 32 bytes make 64 characters. Text that is no id is logged and
        // leaves `undone` empty, but the rest of the view is still returned.
        if (undo->size() == 64) view.undone = core::hex32(*undo);
        if (!view.undone) log().warn("the group an undo made, {}, is not one", *undo);
    }
    return view;
}

std::vector<Found> left_groups(const core::Core& core, const Key32& person) {
    std::vector<Found> out;
    for (const auto& [id, holder] : core.holders) {
        const Space* space = group_space(core, id);
        // Besides having been left by the person, a group must be the end of its own chain and not
        // have ended, so one that moved on is passed over.
        if (!space || !space->has_left(person) || core.current(id) != id || space->ended()) continue;
        // No known role counts as 0, the same as a reader, so readers and members drop out and
        // admins (2) and owners (3) stay.
        if (group::role_of(*space, person).value_or(0) <= 1) continue;
        out.push_back({group::name(*space), id, false});
    }
    return out;
}

}  // namespace velkarond::groups
