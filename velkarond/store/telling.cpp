// What a space tells: the facts from which this device decides whether to
// write, rewrite or withdraw its identity's reach in a shared space.

#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;

namespace {

// Plain linear search; an empty service list offers nothing, so a grant without services counts as
// lacking whichever one is asked for.
bool offers(const std::vector<std::uint64_t>& services, std::uint64_t n) {
    return std::ranges::find(services, n) != services.end();
}

// A mailbox's host as reach records and the account's not-this records name
// it: the X25519 part of the serving device's key in the grant.
Id host_of(const OwnHost& mailbox) { return mailbox.grant.key.x25519(); }

bool named_by(std::span<const Reach> reach, const Id& host) {
    return std::ranges::any_of(reach, [&](const Reach& r) { return r.host == host; });
}

}  // namespace

// The first check bars every later yes: not joined, a stranger in the space or a kept no. With no
// reach set yet, the answer is then yes. Once one is set, another write is called for only when a
// host served here is missing from it and was not refused, and a served host without proofs also
// needs the members to be trusted.
bool Telling::sets_unasked() const {
    if (!joined || !strangers.empty() || said_no) return false;
    if (!reach_set) return true;
    if (!served_unnamed || served_refused) return false;
    if (!served_without_proofs) return true;
    return among_trusted;
}

// The space is looked up before the account is read, so a space that is not open costs no account
// read and gives a default Telling.
Telling Core::telling(const Id& space_id) const {
    if (!identity || !open_in(holders, space_id)) return {};
    return telling(space_id, account_reads());
}

Telling Core::telling(const Id& space_id, const AccountReads& account) const {
    if (!identity) return {};
    auto it = holders.find(space_id);
    if (it == holders.end() || !it->second.space) return {};
    const Holder& holder = it->second;
    const Space& space = *holder.space;
    const Id& me = identity->log.id();
    // Grants carry no signer when built from the account's device records:
    // the serving device is the host key kept beside each.
    const Id device = keys->device.signing.public_key();

    Telling t;
    const auto no = account.holder ? account::hosts_no_in(account.holder->space->state(),
                                                           chain_in(account.spaces, space_id))
                                   : account::HostsNo{};
    for (const auto& [node, host] : no.not_this_list) t.refused_hosts.push_back(host);
    t.said_no = no.said_no;
    t.strangers = not_contacts_in(space_id, account.contacts);
    for (const Id& stranger : t.strangers) {
        // The due arrivals hold identities as hex text in the map's values, so the id is turned to
        // text once and then compared with each value.
        const std::string text = velkaron_encoding::text::hex(stranger);
        const bool due = std::ranges::any_of(holder.arrivals.due, [&](const auto& kv) { return kv.second == text; });
        if (due) t.strangers_due.push_back(stranger);
    }
    const auto reach = relationship::reach_of(space, me);
    const auto& boxes = account.mailboxes;
    for (const auto& box : boxes) {
        for (const auto& endpoint : box.grant.endpoints) t.mailbox_hosts.push_back(endpoint.to_string());
        const Id host = host_of(box);
        // Counted for each mailbox, whichever device serves it; the three flags below are reached
        // only for mailboxes whose host key is this device. With two mailboxes missing from the
        // reach and one of them served here, the count is 2 and `served_unnamed` is true.
        if (!named_by(reach, host)) ++t.mailboxes_unnamed;
        if (box.host_key != device) continue;
        if (!named_by(reach, host)) t.served_unnamed = true;
        // The flags are set and never cleared in this loop: one served mailbox without service 6
        // is enough, even if another served one has it.
        if (!offers(box.grant.services, 6)) t.served_without_proofs = true;
        if (no.not_this(host)) t.served_refused = true;
    }
    t.reach_named = !reach.empty();
    // Whether a value is set is kept apart from whether the reach names a host. Two or more values
    // standing at once are a conflict.
    const auto values = space.state().reach_values(me, 1);
    t.reach_set = !values.empty();
    t.reach_conflict = values.size() >= 2;
    t.joined = is_joined(space_id, account);
    // Reads `reach_named` and `joined`, so it must stay below their assignments. A kept yes counts
    // only while the reach names no host and the list was last set by the same one as when the yes
    // was kept.
    t.yes_kept = !t.reach_named && holder.kept_yes && holder.kept_yes->list_set_by == list_set_by(space_id) &&
                 t.joined;
    t.has_mailboxes = !boxes.empty();
    t.among_trusted = among_trusted(space_id, account.contacts);
    t.left = space.has_left(me);
    t.relationship = space.kind().is(3);
    return t;
}

bool Core::among_trusted(const Id& space_id) const {
    if (!open_in(holders, space_id)) return false;
    return among_trusted(space_id, contacts());
}

// One present member without a trusted, unrefused contact record makes this false; a contact both
// trusted and refused does not count. This identity is skipped, so a space where it is alone gives
// true.
bool Core::among_trusted(const Id& space_id, std::span<const account::ContactRecord> all) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    for (const Id& member : space->present()) {
        if (identity && member == identity->log.id()) continue;
        const bool trusted = std::ranges::any_of(all, [&](const account::ContactRecord& c) {
            return c.identity == member && c.trusted && !c.refused;
        });
        if (!trusted) return false;
    }
    return true;
}

account::HostsNo Core::hosts_no(const Id& space_id) const {
    const Holder* holder = account();
    if (!holder) return {};
    return account::hosts_no_in(holder->space->state(), chain(space_id));
}

// Nothing returned means no entry is due, while an empty list is a real answer: a reach that names
// no host. If the reach names A and B, A is this device's host and nothing is served any more, the
// result is B alone.
std::optional<std::vector<Reach>> Core::own_entry_due(const Id& space_id, bool serving,
                                                      const KeptCurrent& kept_current) const {
    if (!identity) return std::nullopt;
    const Space* space = open_in(holders, space_id);
    if (!space || space->ended()) return std::nullopt;
    const Telling t = telling(space_id);
    if (!t.reach_named || !t.joined) return std::nullopt;
    const Id host = own_host_key();
    auto reach = relationship::reach_of(*space, identity->log.id());
    if (!named_by(reach, host)) return std::nullopt;
    std::vector<Reach> others_only;
    for (const Reach& r : reach) {
        if (r.host != host) others_only.push_back(r);
    }
    if (!serving) {
        // Not serving is no ground for withdrawing the host while `hosts_here` still holds.
        if (hosts_here()) return std::nullopt;
        return others_only;
    }
    const auto tokens = carried_tokens_to_replace(space_id, identity->log.id());
    // An unset callback counts as a no, so nothing is due then, whatever tokens were found.
    if (!kept_current || !kept_current(reach, host, tokens)) return std::nullopt;
    // A host without proofs is named only among trusted members.
    if (!t.served_without_proofs || t.among_trusted) return reach;
    return others_only;
}

std::vector<Id> Core::groups_naming_hosts_to(const Id& person) const {
    std::vector<Id> out;
    for (const auto& [id, holder] : holders) {
        if (!holder.space || !holder.space->kind().is(4)) continue;
        const auto present = holder.space->present();
        if (std::ranges::find(present, person) == present.end()) continue;
        // Kind and presence are tested first because this call reads the account anew for each
        // space that gets this far.
        const Telling t = telling(id);
        if (t.reach_named && t.joined) out.push_back(id);
    }
    return out;
}

}  // namespace velkarond::core
