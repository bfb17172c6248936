// Introductions on the hub: the requests that start, list, decline and take
// them up. Each takes the core lock briefly and lets it go before writing.

#include "velkarond/contacts/introductions.hpp"

#include <algorithm>
#include <variant>

#include "contact/invitation.hpp"
#include "encoding/text.hpp"
#include "space/group.hpp"
#include "space/numbers.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::introductions {

namespace introduction_requests {

namespace rel = velkaron_space::relationship;
namespace group = velkaron_space::group;
using velkaron_contact::invitation::Invitation;

std::string in_quotes(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

// The temporary guard lasts until the return value is built, so callers get their own list and
// hold no lock afterwards.
std::vector<ContactRecord> all_contacts(daemon::Daemon& hub) { return hub.core()->contacts(); }

// The function returned keeps a reference to the core and hands out pointers into its holders, so
// it may be used only while the caller's core guard is alive.
SpaceOf open_spaces(const core::Core& core) {
    return [&core](const Key32& id) { return core::open_in(core.holders, id); };
}

Error not_introduced(const ContactRecord& c) {
    return Error("you do not introduce " + in_quotes(c.display_name) +
                 ": they are not trusted, or set to no introductions");
}

// A name also counts as the start of the group's hex id, but only from 8 characters on, so a short
// name such as "abc" cannot match an id by chance. Other forms have to be the id itself.
bool names_group(const Ref& r, const Key32& id) {
    if (const auto* name = std::get_if<Ref::Name>(&r.form())) {
        return name->text.size() >= 8 && velkaron_interface::hex(id).starts_with(name->text);
    }
    return r.is_id(id);
}

// A name has to equal the member's name exactly; a member without a name can be found only by
// identity.
bool names_member(const Ref& r, const group::Member& m) {
    if (const auto* name = std::get_if<Ref::Name>(&r.form())) return m.name && *m.name == name->text;
    return r.is_id(m.identity);
}

// What ask_in_group reads of the group under the core lock.
struct Asking {
    // These are copies, so they stay valid after the core lock is released, unlike the space they
    // were read from.
    Key32 group{};
    group::Member wanted;
    std::vector<Key32> admins;
};

// Finds the one group meant and checks that the member can be introduced through it. The caller
// holds the core lock throughout, because `found` points into the holders.
std::expected<Asking, Error> asking(const core::Core& core, const Key32& me, const Ref& group_ref, const Ref& who) {
    const std::string group_text = in_quotes(group_ref.text());
    const Space* found = nullptr;
    Key32 found_id{};
    std::size_t matches = 0;
    for (const auto& [id, holder] : core.holders) {
        const Space* g = holder.space ? &*holder.space : nullptr;
        if (!g || !g->kind().is(velkaron_space::numbers::space_kind::GROUP)) continue;
        const auto* name = std::get_if<Ref::Name>(&group_ref.form());
        // A group that matches both by its name and by its id counts once. Two different groups
        // called "choir" give two matches, and the request is refused instead of one being picked.
        if ((name && group::name(*g) == name->text) || names_group(group_ref, id)) {
            found = g;
            found_id = id;
            ++matches;
        }
    }
    if (matches != 1) return std::unexpected(Error("there is no one group " + group_text));
    const auto members = group::members(*found);
    // This identity is passed over, so a member who shares its name can still be found. Among
    // several members that match, the first in the list is taken.
    const auto wanted = std::ranges::find_if(
        members, [&](const group::Member& m) { return m.identity != me && names_member(who, m); });
    if (wanted == members.end()) return std::unexpected(Error("nobody in it is called " + in_quotes(who.text())));
    if (!group::introductions(*found)) return std::unexpected(Error(group_text + " does not introduce its members"));
    if (!wanted->introduce)
        return std::unexpected(Error(in_quotes(who.text()) + " is not introduced through " + group_text));
    Asking out{found_id, *wanted, {}};
    for (const auto& m : members) {
        // Members with role 2 or higher count as admins: of roles 1, 2 and 3, the last two are
        // listed. This identity is left out, since the request has to go to someone else.
        if (m.role >= 2 && m.identity != me) out.admins.push_back(m.identity);
    }
    return out;
}

std::expected<void, Error> write(daemon::Daemon& hub, const Key32& space, Ops ops) {
    auto wrote = hub.write_and_push(space, std::move(ops));
    if (!wrote) return std::unexpected(wrote.error());
    return {};
}

}  // namespace introduction_requests

using namespace introduction_requests;

// None covers no group given, a space not open here and a space that is not a group. It takes the
// core lock itself, so `list` calls it after `waiting` has released its own.
std::optional<std::string> group_name(daemon::Daemon& hub, const std::optional<Key32>& g) {
    if (!g) return std::nullopt;
    auto core = hub.core();
    const Space* space = core::open_in(core->holders, *g);
    if (!space || !space->kind().is(velkaron_space::numbers::space_kind::GROUP)) return std::nullopt;
    return group::name(*space);
}

// Both people have to be listed contacts, different from each other, and both have to pass
// `introduces`. The checks come before the single write, so a refusal leaves nothing behind.
std::expected<void, Error> introduce(daemon::Daemon& hub, const Ref& who, const Ref& to,
                                     std::optional<std::string> note) {
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    const auto a = contacts::listed_ref(hub, who);
    if (!a) return std::unexpected(a.error());
    const auto b = contacts::listed_ref(hub, to);
    if (!b) return std::unexpected(b.error());
    if (a->identity == b->identity) return std::unexpected(Error("that is one person"));
    const auto records = all_contacts(hub);
    if (!introduces(records, *a)) return std::unexpected(not_introduced(*a));
    if (!introduces(records, *b)) return std::unexpected(not_introduced(*b));
    // The suggested name, where there is one, goes to the other person in preference to the
    // display name.
    const std::string& name = a->suggested_name ? *a->suggested_name : a->display_name;
    return write(hub, b->relationship,
                 {rel::create_introduction(*me, a->identity, name, note, std::nullopt, std::nullopt)});
}

std::expected<Asked, Error> ask_in_group(daemon::Daemon& hub, const Ref& group_ref, const Ref& who,
                                         std::optional<std::string> note) {
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    // The lambda limits the core lock to the reading, so it is free again when all_contacts takes
    // it below.
    std::expected<Asking, Error> asked = [&] {
        auto core = hub.core();
        return asking(*core, *me, group_ref, who);
    }();
    if (!asked) return std::unexpected(asked.error());
    const auto records = all_contacts(hub);
    if (std::ranges::any_of(records, [&](const ContactRecord& c) { return c.identity == asked->wanted.identity; }))
        return std::unexpected(Error("you know " + in_quotes(who.text()) + " already"));
    // An admin will do only if they are also a contact whom `introduces` accepts; the first such
    // record is used.
    const auto admin = std::ranges::find_if(records, [&](const ContactRecord& c) {
        return std::ranges::find(asked->admins, c.identity) != asked->admins.end() && introduces(records, c);
    });
    if (admin == records.end())
        return std::unexpected(Error("no admin of " + in_quotes(group_ref.text()) + " that you know can introduce you"));
    {
        // An equal request that was not declined, by this identity for the same person and group,
        // makes a second one needless. A declined one does not count, so asking again is possible.
        // Only the chosen admin's space is looked at, and if it is not open the check is passed
        // over.
        auto core = hub.core();
        if (const Space* space = core::open_in(core->holders, admin->relationship)) {
            const auto nodes = rel::introductions(*space);
            if (std::ranges::any_of(nodes, [&](const Introduction& n) {
                    return n.author == *me && n.about == asked->wanted.identity && n.group == asked->group &&
                           !n.declined;
                }))
                return Asked::already;
        }
    }
    auto wrote = write(hub, admin->relationship,
                       {rel::create_introduction(admin->identity, asked->wanted.identity,
                                                 asked->wanted.name.value_or(""), note, std::nullopt, asked->group)});
    if (!wrote) return std::unexpected(wrote.error());
    return Asked::now;
}

std::vector<Waiting> waiting(daemon::Daemon& hub) {
    const auto me = contacts::identity(hub);
    if (!me) return {};
    // The contacts are fetched before the guard is taken because all_contacts locks the core for
    // itself. The guard then covers waiting_in, which reads the open spaces through the lookup.
    const auto records = all_contacts(hub);
    auto core = hub.core();
    return waiting_in(*me, records, open_spaces(*core));
}

std::vector<velkaron_interface::table::Introduction> list(daemon::Daemon& hub) {
    std::vector<velkaron_interface::table::Introduction> out;
    for (const auto& w : waiting(hub)) {
        velkaron_interface::table::Introduction row;
        row.from = w.introducer.display_name;
        row.group = group_name(hub, w.introduction.group);
        row.id = w.introduction.id;
        // An introduction that already carries an answer has an invitation to use and is shown as
        // "introduced"; without one it is a "meet", for which `accept` makes an invitation.
        row.kind = w.introduction.answer ? "introduced" : "meet";
        row.name = w.introduction.name;
        row.note = w.introduction.note;
        out.push_back(std::move(row));
    }
    return out;
}

// Searches only what is waiting now, so an introduction that no longer waits gives the same error
// as an unknown id. A name has to be the whole hex id, with no shortening as for groups; a
// reference that yields no bytes matches nothing.
std::expected<Waiting, Error> find(daemon::Daemon& hub, const Ref& id) {
    const auto* name = std::get_if<Ref::Name>(&id.form());
    std::optional<velkaron_interface::Bytes> bytes;
    if (const auto* given = std::get_if<Ref::Id>(&id.form())) {
        bytes = velkaron_interface::IdGiven::from_bytes(given->bytes).bytes();
    } else if (const auto* hex = std::get_if<Ref::Hex>(&id.form())) {
        bytes = velkaron_interface::IdGiven::from_hex(hex->text).bytes();
    }
    for (auto& w : waiting(hub)) {
        const auto& node = w.introduction.id;
        const bool named = name ? name->text == velkaron_interface::hex(node)
                                : bytes && std::ranges::equal(*bytes, node);
        if (named) return std::move(w);
    }
    return std::unexpected(Error("there is no such introduction"));
}

// The refusal is written into the space the introduction was found in, after `find` has released
// the core lock.
std::expected<void, Error> decline(daemon::Daemon& hub, const Ref& id) {
    const auto found = find(hub, id);
    if (!found) return std::unexpected(found.error());
    return write(hub, found->space, {rel::decline_introduction(found->introduction.id)});
}

asio::awaitable<std::expected<std::optional<contacts::Accepted>, Error>> accept(std::shared_ptr<daemon::Daemon> hub,
                                                                              Ref id) {
    using Out = std::expected<std::optional<contacts::Accepted>, Error>;
    auto found = find(*hub, id);
    if (!found) co_return Out(std::unexpected(found.error()));
    // A reference into `found`, which lives in the coroutine's frame and therefore lasts across
    // the co_await below.
    const auto& n = found->introduction;
    Met met{.how = 3, .by = n.from, .group = n.group, .via = std::nullopt};
    // With an answer present, its invitation is used and the result is the accepted contact.
    // Without one, an invitation is made for the introduced person and its record written back as
    // the answer, and the empty result says that no contact exists yet.
    if (n.answer) {
        auto used = co_await use_invitation(hub, *n.answer, n.name, std::move(met));
        if (!used) co_return Out(std::unexpected(used.error()));
        co_return Out(std::move(*used));
    }
    auto made = contacts::invite_for(*hub, std::nullopt, names::my_name(*hub), true, true, n.about, std::move(met));
    if (!made) co_return Out(std::unexpected(made.error()));
    auto wrote = write(*hub, found->space, rel::answer_introduction(n.id, made->to_record(), std::nullopt));
    if (!wrote) co_return Out(std::unexpected(wrote.error()));
    co_return Out(std::nullopt);
}

asio::awaitable<std::expected<contacts::Accepted, Error>> use_invitation(std::shared_ptr<daemon::Daemon> hub,
                                                                       Record record, std::string name, Met met) {
    using Out = std::expected<contacts::Accepted, Error>;
    const auto invitation = Invitation::from_record(record);
    if (!invitation) co_return Out(std::unexpected(Error("that invitation cannot be read")));
    // Refused before anything is dialled or accepted, so a recovery invitation cannot come in by
    // way of an introduction.
    if (invitation->recovery) {
        co_return Out(
            std::unexpected(Error("that introduction carries a recovery invitation, which is never used for one")));
    }
    // The record is turned back into text because contacts::accept takes an invitation in that
    // form. Its own kind of error is then put into words for this function's Error.
    auto taken = co_await contacts::accept(std::move(hub), std::move(met), invitation->to_text(), std::move(name),
                                           true, true, false);
    if (!taken) co_return Out(std::unexpected(Error(contacts::message(taken.error()))));
    co_return Out(std::move(*taken));
}

}  // namespace velkarond::introductions
