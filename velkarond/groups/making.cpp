// Creating groups, adding people, offers, settings and member names.

#include "velkarond/groups/making.hpp"

#include <algorithm>

#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::groups {

namespace group = velkaron_space::group;
using core::SpaceOp;

namespace making_detail {

// All or nothing: the first reference that fails ends it with that error, so callers never go on
// with part of a list. Order is kept, and a contact named twice appears twice.
Result<std::vector<ContactRecord>> listed_all(daemon::Daemon& hub, std::span<const Ref> people) {
    std::vector<ContactRecord> out;
    for (const auto& r : people) {
        auto c = contacts::listed_ref(hub, r);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

// The group's space when this identity is an admin of it, the core locked.
Result<const Space*> as_admin(const core::Core& core, const Key32& me, const Found& g, std::string_view what) {
    // The pointer leads into the core, so a caller may use it only while it keeps its lock.
    const Space* space = group_space(core, g.id);
    if (!space) return std::unexpected(Error("that group is not open yet"));
    // A missing role counts as 0, so someone without a role is refused just like a reader. `what`
    // ends the sentence: "can change it" gives "only an admin of Choir can change it".
    if (group::role_of(*space, me).value_or(0) <= 1) {
        return std::unexpected(Error("only an admin of " + g.name + " " + std::string(what)));
    }
    return space;
}

}  // namespace making_detail

std::string shown_name(const ContactRecord& contact) {
    return contact.suggested_name ? *contact.suggested_name : contact.display_name;
}

// The name and the people are checked before anything is made, so a blank name or a person who
// cannot be found leaves no group behind. Once the group exists, the offers are written first and
// its genesis is pushed after them.
Result<Created> create(daemon::Daemon& hub, std::string_view name, std::span<const Ref> people, bool for_call) {
    const std::string trimmed_name(trimmed(name));
    if (trimmed_name.empty()) return std::unexpected(Error("a group needs a name"));
    auto listed = making_detail::listed_all(hub, people);
    if (!listed) return std::unexpected(listed.error());
    const std::string own = names::my_name(hub);
    std::vector<core::GroupMember> members;
    for (const auto& c : *listed) members.push_back({c.identity, shown_name(c)});
    Key32 id{};
    {
        auto core = hub.core();
        auto made = core->create_group_with(trimmed_name, own, members, for_call);
        if (!made) return std::unexpected(made.error());
        id = *made;
    }
    // The entry filed under the group's own id, encoded while the lock is held so that the later
    // push needs nothing from the core. If it is not found, the push is skipped and creating still
    // succeeds.
    std::optional<core::Bytes> genesis;
    {
        auto core = hub.core();
        if (const Space* space = core::open_in(core->holders, id)) {
            if (const auto sealed = space->sealed(id)) genesis = sealed->encode();
        }
    }
    if (auto offered = offer(hub, id, trimmed_name, *listed); !offered) return std::unexpected(offered.error());
    if (genesis) hub.push(id, {std::move(*genesis)});
    hub.bump();
    return Created{trimmed_name, id};
}

// An empty list succeeds without writing. After a failure, contacts earlier in the list keep the
// offers already written to them.
Result<void> offer(daemon::Daemon& hub, const Key32& id, std::string_view name,
                   std::span<const ContactRecord> contacts) {
    for (const auto& c : contacts) {
        auto wrote = written(hub.write_and_push(c.relationship, {group::create_offer(id, name, 4)}));
        if (!wrote) return wrote;
    }
    return {};
}

Result<void> offer_to(daemon::Daemon& hub, const Key32& id, std::span<const Key32> identities) {
    std::string name;
    std::vector<ContactRecord> chosen;
    {
        auto core = hub.core();
        if (const Space* space = full_space(*core, id)) name = group::name(*space);
        // Walks the contacts rather than the identities, so an identity that is no contact is
        // passed over without an error, and one given twice brings no second offer.
        for (auto& c : core->contacts()) {
            if (std::ranges::find(identities, c.identity) != identities.end()) chosen.push_back(std::move(c));
        }
    }
    return offer(hub, id, name, chosen);
}

Result<void> add(daemon::Daemon& hub, const Ref& ref, std::span<const Ref> people,
                 const std::optional<std::string>& shown) {
    const auto g = joined_ref(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    {
        // This block only settles whether to go on. The pointer from as_admin is not kept, because
        // the lock ends with the block and add_to_group runs under a new one.
        auto core = hub.core();
        auto checked = making_detail::as_admin(*core, *me, *g, "can add people");
        if (!checked) return std::unexpected(checked.error());
    }
    auto listed = making_detail::listed_all(hub, people);
    if (!listed) return std::unexpected(listed.error());
    std::vector<core::GroupMember> members;
    for (const auto& c : *listed) {
        // `shown` applies only when exactly one person is added. With "Bee" and two people, both
        // get their usual shown_name, since one name cannot tell them apart.
        members.push_back({c.identity, shown && listed->size() == 1 ? *shown : shown_name(c)});
    }
    core::Bytes entry;
    {
        auto core = hub.core();
        auto added = core->add_to_group(g->id, members);
        if (!added) return std::unexpected(added.error());
        entry = std::move(*added);
    }
    hub.push(g->id, {std::move(entry)});
    // The result is held back rather than returned at once: the members are already in the group,
    // so the hub is bumped even when an offer fails, and the caller then gets that error.
    auto offered = offer(hub, g->id, g->name, *listed);
    hub.bump();
    return offered;
}

// An absent option leaves its setting alone. The changes are gathered in `ops` under the lock and
// go out in one write after it.
Result<void> set(daemon::Daemon& hub, const Ref& ref, const std::optional<std::string>& name,
                 std::optional<bool> introductions, std::optional<bool> for_call) {
    if (for_call == true) {
        return std::unexpected(Error("only a new group is made for a call: make one with group-create"));
    }
    const auto g = joined_ref(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    std::vector<SpaceOp> ops;
    {
        auto core = hub.core();
        auto space = making_detail::as_admin(*core, *me, *g, "can change it");
        if (!space) return std::unexpected(space.error());
        const auto conversation = velkaron_space::relationship::conversation(**space);
        if (!conversation) return std::unexpected(Error("that group has no conversation"));
        if (name) {
            const std::string_view t = trimmed(*name);
            // A blank name is passed over, not refused: "  " alone leaves `ops` empty and the call
            // still succeeds. Callers that need a refusal must check first, as rename does.
            if (!t.empty()) ops.push_back(SpaceOp::set(*conversation, 1, velkaron_encoding::value::Value(t)));
        }
        if (introductions) ops.push_back(group::set_introductions(*conversation, *introductions));
        // An absent `for_call` does not equal false, so only an explicit false gets here, and it
        // writes nothing when the group is not for a call.
        if (for_call == false && group::for_call(**space)) ops.push_back(group::keep_group(*conversation));
    }
    if (!ops.empty()) {
        if (auto wrote = written(hub.write_and_push(g->id, std::move(ops))); !wrote) return wrote;
    }
    hub.bump();
    return {};
}

// Does its own role check ahead of set, which would report a refusal as a plain error; here the
// caller can tell NotAdmin from Failed. The lock is released before set is called, since set takes
// it itself.
Renamed rename(daemon::Daemon& hub, const Key32& id, std::string_view name) {
    const auto failed = [](Error e) { return Renamed{Renamed::Outcome::Failed, std::move(e)}; };
    const auto me = contacts::identity(hub);
    if (!me) return failed(me.error());
    const std::string t(trimmed(name));
    if (t.empty()) return failed(Error("a group needs a name"));
    {
        auto core = hub.core();
        const Space* space = group_space(*core, id);
        if (!space) return failed(Error("that group is not open yet"));
        if (group::role_of(*space, *me).value_or(0) <= 1) {
            return {Renamed::Outcome::NotAdmin, Error("only an admin of " + group::name(*space) + " can rename it")};
        }
    }
    // The group is passed on by its id in hex, not by its name, which another group may share.
    auto done = set(hub, Ref(Ref::Name{velkaron_interface::hex(id)}), t, std::nullopt, std::nullopt);
    if (!done) return failed(done.error());
    return {};
}

// Changes the member's record if there is one and otherwise creates it.
Result<void> set_member(daemon::Daemon& hub, const Ref& ref, const Ref& member,
                        const std::optional<std::string>& shown, std::optional<bool> introduce) {
    const auto g = joined_ref(hub, ref);
    if (!g) return std::unexpected(g.error());
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    std::vector<SpaceOp> ops;
    {
        auto core = hub.core();
        auto space = making_detail::as_admin(*core, *me, *g, "can change that");
        if (!space) return std::unexpected(space.error());
        const auto who = member_named_ref(core->contacts(), **space, member);
        if (!who) return std::unexpected(who.error());
        const auto members = group::members(**space);
        // A listed member may have no node, and then there is nothing to set fields on; such a
        // member takes the creating branch, like someone not listed.
        const auto node = std::ranges::find_if(members, [&](const Member& m) { return m.identity == *who && m.node; });
        if (node != members.end()) {
            if (shown) ops.push_back(group::set_member_name(*node->node, *shown));
            if (introduce) ops.push_back(group::set_member_introduce(*node->node, *introduce));
        } else {
            // Named as the user typed the reference, without the mark that
            // tells an id from a name: the mark is no part of anyone's name.
            const std::string typed(velkaron_interface::shown(contacts::held(member)));
            // A new record needs both values, so the gaps are filled: with only introduce = false
            // given, the name is the typed reference; with only `shown` given, introduce is true.
            ops.push_back(group::create_member(*who, shown ? *shown : typed, introduce.value_or(true)));
        }
    }
    // An empty list writes no entry.
    if (auto wrote = written(hub.write_and_push(g->id, std::move(ops))); !wrote) return wrote;
    hub.bump();
    return {};
}

// Matches exact lower-case words, so "Admin" is refused. The numbers are ordered: admin, 2, is the
// lowest that passes the `<= 1` checks above. Owner has its own message because it cannot be
// given.
Result<std::uint64_t> role_named(std::string_view text) {
    if (text == "reader") return 0;
    if (text == "member") return 1;
    if (text == "admin") return 2;
    if (text == "owner") return std::unexpected(Error("a group has one owner, whoever made it, for good"));
    return std::unexpected(Error("a role is reader, member or admin"));
}

}  // namespace velkarond::groups
