// Group and member references, resolved against the held spaces.

#include "velkarond/groups/refs.hpp"

#include <algorithm>
#include <variant>

#include "contact/text.hpp"
#include "interface/reference.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
using velkaron_interface::hex;

namespace refs_detail {

Error no_group(std::string_view what) { return Error("there is no group " + std::string(what)); }

// The pointer leads into the caller's list, so it is good only while that list lives unchanged.
const Found* with_id(std::span<const Found> groups, const Key32& id) {
    const auto it = std::ranges::find(groups, id, &Found::id);
    return it == groups.end() ? nullptr : &*it;
}

}  // namespace refs_detail

std::string_view trimmed(std::string_view text) noexcept { return velkaron_contact::text::trim(text); }

std::string joined_by(std::span<const std::string> parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

Result<void> written(std::expected<std::vector<Key32>, Error> wrote) {
    if (!wrote) return std::unexpected(wrote.error());
    return {};
}

const Space* full_space(const core::Core& core, const Key32& id) {
    const Space* space = core::open_in(core.holders, id);
    if (!space || space->light()) return nullptr;
    return space;
}

const Space* group_space(const core::Core& core, const Key32& id) {
    const Space* space = full_space(core, id);
    return space && space->kind().is(4) ? space : nullptr;
}

std::optional<Key32> me_of(const core::Core& core) {
    if (!core.identity) return std::nullopt;
    return core.identity->log.id();
}

GroupTable table_of(const core::Core& core, const Key32& me, bool joined_only) {
    GroupTable table;
    for (const auto& [id, holder] : core.holders) {
        const Space* space = group_space(core, id);
        // A group the person left goes into neither list, so its old id does not lead on to a
        // successor either.
        if (!space || space->has_left(me)) continue;
        const Key32 current = core.current(id);
        // This comes before the joined test so that an old id still leads on when only joined
        // groups are wanted. If A moved to B and B is joined, the table holds the pair A, B under
        // `moved` and B under `found`.
        if (current != id) {
            table.moved.push_back({id, current});
            continue;
        }
        const bool joined = core.is_joined(id);
        if (joined_only && !joined) continue;
        table.found.push_back({group::name(*space), id, joined});
    }
    return table;
}

Result<Found> resolve(const core::Core& core, const GroupTable& table, const Ref& r) {
    if (!std::holds_alternative<Ref::Name>(r.form())) {
        std::optional<Key32> chosen;
        // Old ids are tried first, so a reference that fits both a moved group and a listed one
        // follows the move.
        for (const auto& m : table.moved) {
            if (r.is_id(m.old)) {
                chosen = m.current;
                break;
            }
        }
        if (!chosen) {
            for (const auto& f : table.found) {
                if (r.is_id(f.id)) {
                    chosen = f.id;
                    break;
                }
            }
        }
        // The group moved to has to be in the table itself. If it is not held in full, was left,
        // or is not joined while only joined ones are listed, the reference names no group.
        const Found* found = chosen ? refs_detail::with_id(table.found, *chosen) : nullptr;
        if (!found) return std::unexpected(refs_detail::no_group(r.text()));
        return *found;
    }
    const std::string& text = std::get<Ref::Name>(r.form()).text;
    // A name this long may be the start of an id typed by hand, so it is held against the old ids
    // first, in lower case so that capital digits match as well.
    if (text.size() >= 8) {
        const std::string lowered = velkaron_contact::text::ascii_lower(text);
        for (const auto& m : table.moved) {
            if (!hex(m.old).starts_with(lowered)) continue;
            if (const Found* found = refs_detail::with_id(table.found, m.current)) return *found;
            // The first old id that fits ends the search. When its successor is not listed, the
            // text still goes on to pick, which may find a group by that id prefix or name.
            break;
        }
    }
    const auto declined = core.declined();
    return pick(table.found, text, declined);
}

Result<Found> find_among(daemon::Daemon& hub, const Ref& r, bool joined_only) {
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    auto core = hub.core();
    // The result is a copy and outlives both the table and the lock. The group can change once the
    // lock is gone, so a caller that locks again must not assume it is as it was.
    return resolve(*core, table_of(*core, *me, joined_only), r);
}

Result<Found> pick(std::span<const Found> groups, std::string_view typed, std::span<const Key32> declined) {
    const Ref r = velkaron_interface::reference(typed);
    // Text that reads as a hex reference is decided by id alone; it is never tried as a name
    // afterwards.
    if (const auto* h = std::get_if<Ref::Hex>(&r.form())) {
        for (const auto& g : groups) {
            if (r.is_id(g.id)) return g;
        }
        return std::unexpected(refs_detail::no_group(h->text));
    }
    const std::string text(typed);
    if (text.size() >= 8) {
        const std::string lowered = velkaron_contact::text::ascii_lower(text);
        std::vector<const Found*> by_id;
        for (const auto& g : groups) {
            if (hex(g.id).starts_with(lowered)) by_id.push_back(&g);
        }
        // A single id match wins even over a group with exactly this name, and several are refused
        // at once. Only when no id fits does the text count as a name.
        if (by_id.size() == 1) return *by_id.front();
        if (by_id.size() > 1) {
            return std::unexpected(Error("more than one group's id starts with " + text + ": give more of it"));
        }
    }
    std::vector<const Found*> named;
    for (const auto& g : groups) {
        // Names must match exactly, case included. A declined group is not found by name, so it
        // cannot make the name of another group ambiguous, but its id still finds it above.
        if (g.name == text && std::ranges::find(declined, g.id) == declined.end()) named.push_back(&g);
    }
    if (named.size() == 1) return *named.front();
    if (named.empty()) return std::unexpected(refs_detail::no_group(text));
    return std::unexpected(Error("more than one group is called " + text + ": use its id"));
}

Result<Found> pick_ref(std::span<const Found> groups, const Ref& r) {
    // No declined list is given here, so declined groups among those passed in can be found by
    // name too.
    if (const auto* n = std::get_if<Ref::Name>(&r.form())) return pick(groups, n->text, {});
    for (const auto& g : groups) {
        if (r.is_id(g.id)) return g;
    }
    return std::unexpected(refs_detail::no_group(r.text()));
}

Result<Found> joined_ref(daemon::Daemon& hub, const Ref& r) {
    auto found = find_among(hub, r, true);
    if (found) {
        // The lookup has released its lock by now, and the news is read under a new one. A message
        // there means that the group has ended, and it becomes the reason shown.
        const auto news = hub.core()->succession_news(found->id);
        if (news.message) return std::unexpected(Error(found->name + " has ended: " + *news.message));
        return found;
    }
    // The second lookup only serves the error text: it tells a group that is held but not joined
    // from one that is unknown. If it fails as well, the first error is returned.
    if (auto any = find_among(hub, r, false)) return std::unexpected(Error("you have not joined " + any->name));
    return found;
}

Result<Found> joined(daemon::Daemon& hub, std::string_view typed) {
    return joined_ref(hub, velkaron_interface::reference(typed));
}

Result<std::pair<Key32, std::string>> joined_group(daemon::Daemon& hub, std::string_view typed) {
    return joined_group_ref(hub, velkaron_interface::reference(typed));
}

Result<std::pair<Key32, std::string>> joined_group_ref(daemon::Daemon& hub, const Ref& r) {
    auto found = joined_ref(hub, r);
    if (!found) return std::unexpected(found.error());
    return std::pair{found->id, std::move(found->name)};
}

bool not_joined(daemon::Daemon& hub, const Key32& id) {
    auto core = hub.core();
    // False also covers an id that is not held in full or is no group, so it does not prove that
    // the group is joined.
    return group_space(*core, id) && !core->is_joined(id);
}

Result<Key32> member_named_ref(std::span<const ContactRecord> contacts, const Space& space, const Ref& r) {
    const auto members = group::members(space);
    const auto is_member = [&](const Key32& id) {
        return std::ranges::any_of(members, [&](const Member& m) { return m.identity == id; });
    };
    if (!std::holds_alternative<Ref::Name>(r.form())) {
        std::vector<Key32> matched;
        for (const auto& m : members) {
            if (r.is_id(m.identity)) matched.push_back(m.identity);
        }
        // One identity can stand behind several member entries, which must count as one match.
        // Sorting comes first because unique drops only neighbouring equals.
        std::ranges::sort(matched);
        matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
        if (matched.size() == 1) return matched.front();
        if (matched.empty()) return std::unexpected(Error("nobody in it has the id " + r.text()));
        return std::unexpected(Error("more than one in it has an id starting " + r.text() + ": give it whole"));
    }
    const std::string& text = std::get<Ref::Name>(r.form()).text;
    // The names the user keeps for contacts come before the names members show. If a contact in
    // the group is called X and another member shows X, the contact is taken and nothing is
    // ambiguous. A contact outside the group is passed over.
    for (const auto& c : contacts) {
        if (c.display_name == text && is_member(c.identity)) return c.identity;
    }
    std::vector<Key32> named;
    for (const auto& m : members) {
        if (m.name && *m.name == text && std::ranges::find(named, m.identity) == named.end()) {
            named.push_back(m.identity);
        }
    }
    if (named.size() == 1) return named.front();
    if (named.empty()) return std::unexpected(Error("nobody in it is called " + text));
    return std::unexpected(Error("more than one in it is called " + text));
}

std::string name_of(const std::optional<Key32>& me, std::span<const ContactRecord> contacts,
                    std::span<const Member> members, const Key32& person) {
    if (me && *me == person) return "You";
    // A refused contact loses the name kept for them and falls through to the one shown in the
    // group.
    if (!velkaron_space::account::refused(contacts, person)) {
        for (const auto& c : contacts) {
            if (c.identity == person) return c.display_name;
        }
    }
    for (const auto& m : members) {
        // Entries without a name are passed over, so a later entry for the same person can still
        // supply one. The first name found wins, which makes the order of `members` count.
        if (m.identity == person && m.name) return *m.name;
    }
    return "Someone";
}

}  // namespace velkarond::groups
