/*
 * Makes, lists, cancels and counts invitations whose records live in the account space, and keeps
 * the link endpoint's admitted secrets in step with them. made() reads the records back and
 * is_outstanding() judges them. Whatever changes a record writes it first and then calls
 * admit_invitations(), which works from what the account space now holds. Two maps in the hub's
 * sessions are shared: one leads from a secret to its endpoint number, and so from a session back
 * to its invitation, the other counts the uses that running exchanges hold. take_a_use() holds a
 * use in memory, while invitation_used() writes one down.
 */
#include "velkarond/contacts/invitations.hpp"

#include <algorithm>

#include "contact/endpoint.hpp"
#include "interface/reference.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::contacts {

namespace account = velkaron_space::account;
using velkaron_contact::endpoint::EndpointAddr;
using velkaron_link::carrier::CarrierKind;

namespace invitations_file {

Secret16 secret_of(const Invitation& invitation) {
    Secret16 out{};
    std::ranges::copy(invitation.secret.bytes(), out.begin());
    return out;
}

// The address the invitee is to dial and the key of the device there.
std::expected<std::pair<SocketAddr, Key32>, Error> where_to_dial(daemon::Daemon& hub,
                                                                 const std::optional<std::string>& address) {
    // The sources are tried in order: the address given, the first usable endpoint of a mailbox
    // host, the bound UDP address, then the first local address. The key has to belong to
    // whichever device answers there, so it changes along with the address when a mailbox host is
    // chosen.
    Key32 device = hub.keys->link->public_key().x25519();
    const auto& udp = hub.endpoint.udp_addr();
    const std::uint16_t port = udp ? udp->port : 0;
    if (address) {
        auto parsed = parse_socket_addr(*address);
        if (!parsed) return std::unexpected(Error(*address + " is not an address; it looks like 203.0.113.9:7171"));
        return std::pair{*parsed, device};
    }
    {
        auto core = hub.core();
        for (const auto& host : core->mailboxes()) {
            for (const auto& endpoint : host.grant.endpoints) {
                // The invitee's link is to know the host by its link key, not
                // by the key that names the host device in the account.
                if (auto at = endpoint.socket_addr()) return std::pair{socket_addr_of(*at), host.grant.key.x25519()};
            }
        }
    }
    // A socket bound to the unspecified address gives nobody anything to dial. Bound that way on
    // port 7171, the result is the first local address with port 7171.
    if (udp && !ip_address_of(*udp).is_unspecified()) return std::pair{*udp, device};
    const auto ips = daemon::local_ips();
    if (ips.empty()) return std::unexpected(Error("this device has no address to give"));
    // An IPv6 scope names an interface of this machine and means nothing to the invitee.
    return std::pair{socket_addr_of(ips.front(), port, Ipv6Scope::Dropped), device};
}

std::expected<void, Error> write_account(daemon::Daemon& hub, std::vector<core::SpaceOp> ops) {
    std::optional<Key32> space;
    {
        auto core = hub.core();
        space = core->account_id();
    }
    if (!space) return std::unexpected(Error("the account space is not here yet"));
    auto written = hub.write_and_push(*space, std::move(ops));
    if (!written) return std::unexpected(written.error());
    return {};
}

// The secret number the session came in through, and that secret.
std::optional<std::pair<std::uint64_t, Secret16>> admitted_secret(daemon::Daemon& hub,
                                                                  const daemon::PeerSession& session) {
    const auto number = daemon::secret_of(session);
    if (!number) return std::nullopt;
    auto secrets = hub.sessions->admitted_invitations();
    // The map is keyed by secret while the session knows just the number, hence the search by
    // value. Once admit_invitations() has removed a secret, its sessions no longer lead to an
    // invitation. The caller gets a copy of the secret.
    for (const auto& [secret, n] : *secrets) {
        if (n == *number) return std::pair{n, secret};
    }
    return std::nullopt;
}

}  // namespace invitations_file

using namespace invitations_file;

bool is_expired(std::optional<std::uint64_t> made, std::int64_t now_ms) {
    if (!made || now_ms <= 0) return false;
    const auto now = static_cast<std::uint64_t>(now_ms);
    // A made time ahead of this clock, as another device may write, gives age 0. With made 5000
    // and now 4000 the plain unsigned subtraction would wrap to a huge age and expire the
    // invitation at once.
    const std::uint64_t age = now > *made ? now - *made : 0;
    return age > expires_after_ms;
}

bool is_outstanding(const Made& m, std::int64_t now_ms) {
    // Uses held by running exchanges are not counted here; take_a_use() takes those into account.
    return m.record.uses < m.invitation.uses && !m.record.cancelled && !is_expired(m.made, now_ms);
}

std::vector<Made> made(daemon::Daemon& hub) {
    std::vector<Made> out;
    auto core = hub.core();
    const core::Holder* holder = core->account();
    if (!holder || !holder->space) return out;
    for (auto& record : account::invitations(holder->space->state())) {
        auto invitation = Invitation::from_record(record.invitation);
        if (!invitation) continue;
        std::optional<std::uint64_t> time;
        // Without its entry the invitation has no known time and so never expires. The entry is
        // looked up before the record is moved away below.
        if (const auto* entry = holder->space->entry(record.made_by_entry)) time = entry->time();
        out.push_back(Made{time, std::move(record), std::move(*invitation)});
    }
    return out;
}

std::vector<velkaron_interface::table::Invitation> invitations(daemon::Daemon& hub) {
    // One reading of the clock serves all rows, so expired and outstanding cannot disagree within
    // a row.
    const auto now = wall_ms();
    std::vector<velkaron_interface::table::Invitation> out;
    for (const auto& m : made(hub)) {
        velkaron_interface::table::Invitation row;
        row.cancelled = m.record.cancelled;
        row.expired = is_expired(m.made, now);
        row.hosts_only = !m.record.trusted;
        row.id = m.record.node;
        row.made = m.made;
        row.name = m.invitation.name;
        row.outstanding = is_outstanding(m, now);
        row.used = m.record.uses;
        row.uses = m.invitation.uses;
        row.meant_for = m.record.meant_for;
        out.push_back(std::move(row));
    }
    return out;
}

std::expected<Invitation, Error> invite_with(daemon::Daemon& hub, const InviteArgs& args) {
    auto me = identity(hub);
    if (!me) return std::unexpected(me.error());
    auto at = where_to_dial(hub, args.address);
    if (!at) return std::unexpected(at.error());
    auto invitation = Invitation::make(*me, at->second, EndpointAddr::make(CarrierKind::Udp, at->first).record());
    if (args.name) {
        // A name given by the caller is used even when empty; the account's own name steps in when
        // none was given.
        invitation.name = args.name;
    } else if (auto mine = names::my_name(hub); !mine.empty()) {
        invitation.name = std::move(mine);
    }
    // With no holder given this stays empty, and invitation_from() then refuses the invitation as
    // an answer to an introduction. A recovery target makes it refuse as well.
    invitation.introduction = args.only_for;
    invitation.recovery = args.recovery;
    std::optional<std::string_view> meant_for;
    // trimmed() just decides whether there is a text at all; the text goes on as it was given. The
    // view points into args, which outlives the write.
    if (args.meant_for && account::trimmed(*args.meant_for)) meant_for = *args.meant_for;
    auto written = write_account(hub, {account::create_invitation_met(invitation.to_record(), args.connects,
                                                                      args.introductions, args.met, meant_for)});
    if (!written) return std::unexpected(written.error());
    // This reads the invitation back from the account space, so it has to follow the write. If the
    // write fails, the secret is never admitted.
    admit_invitations(hub);
    return invitation;
}

std::expected<std::string, Error> invite(daemon::Daemon& hub, std::optional<std::string> address,
                                         std::optional<std::string> name, bool hosts_only, bool no_introductions,
                                         std::optional<std::string> meant_for) {
    InviteArgs args;
    args.address = std::move(address);
    args.name = std::move(name);
    args.connects = !hosts_only;
    args.introductions = !no_introductions;
    args.meant_for = std::move(meant_for);
    auto invitation = invite_with(hub, args);
    if (!invitation) return std::unexpected(invitation.error());
    return invitation->to_text();
}

std::expected<Invitation, Error> invite_for(daemon::Daemon& hub, std::optional<std::string> address,
                                            std::optional<std::string> name, bool connects, bool introductions,
                                            const Key32& only_for, std::optional<Met> met) {
    InviteArgs args;
    args.address = std::move(address);
    args.name = std::move(name);
    args.connects = connects;
    args.introductions = introductions;
    args.only_for = only_for;
    args.met = std::move(met);
    return invite_with(hub, args);
}

std::expected<Invitation, Error> invite_recovery(daemon::Daemon& hub, std::optional<std::string> address,
                                                 const Key32& recovery) {
    InviteArgs args;
    args.address = std::move(address);
    args.connects = true;
    args.introductions = false;
    args.recovery = recovery;
    return invite_with(hub, args);
}

void admit_invitations(daemon::Daemon& hub) {
    const auto now = wall_ms();
    std::vector<std::pair<Secret16, std::pair<bool, bool>>> due;
    // Compares what should be admitted with what is. With A and B outstanding and B and C
    // admitted, C is removed, B keeps its number and A is added. Running it again without a change
    // does nothing.
    for (const auto& m : made(hub)) {
        if (is_outstanding(m, now)) due.emplace_back(secret_of(m.invitation), std::pair{m.record.trusted, m.record.introductions});
    }
    auto secrets = hub.sessions->admitted_invitations();
    for (auto it = secrets->begin(); it != secrets->end();) {
        const bool still = std::ranges::any_of(due, [&](const auto& d) { return d.first == it->first; });
        if (still) {
            ++it;
            continue;
        }
        // The endpoint, the sessions and the map each know the number, so all three must let go of
        // it together. erase() hands back the next position, since the old iterator is no longer
        // valid.
        hub.endpoint.remove_secret(it->second);
        hub.sessions->invitation_done(it->second);
        it = secrets->erase(it);
    }
    for (auto& [secret, regard] : due) {
        // A secret already admitted keeps its number, because running sessions and held uses are
        // known by it.
        if (secrets->contains(secret)) continue;
        velkaron_link::endpoint::SecretEntry entry{std::span<const std::uint8_t>(secret)};
        // Any number of sessions: a first try that fails must not spend it.
        entry.uses.reset();
        // The endpoint hands out the number that ties the rest together: the sessions learn under
        // it whether the invitee is trusted and may take part in introductions, and the map leads
        // from the secret to it.
        const auto number = hub.endpoint.add_secret(std::move(entry));
        hub.sessions->invitation_made(number, regard.first, regard.second);
        secrets->emplace(secret, number);
    }
    for (auto& d : due) d.first.fill(0);
}

std::expected<void, Error> cancel_invitation(daemon::Daemon& hub, const velkaron_interface::typed::Reference& id) {
    const auto given = id.is_id() ? velkaron_interface::IdGiven::from_bytes(std::get<0>(id.v))
                                  : velkaron_interface::IdGiven::from_hex(std::get<1>(id.v));
    const auto bytes = given.bytes();
    // A node id is 16 bytes, and the match below is exact, so a shortened id is refused here.
    if (!bytes || bytes->size() != 16) return std::unexpected(Error("that is not an invitation"));
    const auto all = made(hub);
    const auto found = std::ranges::find_if(all, [&](const Made& m) { return std::ranges::equal(m.record.node, *bytes); });
    if (found == all.end()) return std::unexpected(Error("there is no such invitation"));
    auto written = write_account(hub, {account::cancel_invitation(found->record.node)});
    if (!written) return written;
    admit_invitations(hub);
    return {};
}

std::expected<void, Error> cancel_outstanding(daemon::Daemon& hub) {
    const auto now = wall_ms();
    std::vector<core::SpaceOp> ops;
    for (const auto& m : made(hub)) {
        if (is_outstanding(m, now)) ops.push_back(account::cancel_invitation(m.record.node));
    }
    // All cancellations go out in one write, and none is made when nothing is outstanding. The
    // secrets are still brought in line afterwards, as an invitation can expire without any write.
    if (!ops.empty()) {
        auto written = write_account(hub, std::move(ops));
        if (!written) return written;
    }
    admit_invitations(hub);
    return {};
}

void Using::give_back() {
    // The hub is gone after a move or an earlier give_back(), so an explicit call followed by the
    // destructor returns the use once.
    if (!hub_) return;
    {
        // The block lets go of the map before hub_ is reset, as that may drop the last reference
        // to the daemon the map belongs to.
        auto uses = hub_->sessions->invitations_using();
        if (auto it = uses->find(number_); it != uses->end()) {
            // The last hold removes the entry, so the map keeps just the numbers in use: 2 becomes
            // 1, and 1 disappears.
            if (it->second <= 1) {
                uses->erase(it);
            } else {
                --it->second;
            }
        }
    }
    hub_.reset();
}

std::optional<Using> take_a_use(const std::shared_ptr<daemon::Daemon>& hub, const daemon::PeerSession& session) {
    auto admitted = admitted_secret(*hub, session);
    if (!admitted) return std::nullopt;
    const auto now = wall_ms();
    std::optional<std::uint64_t> left;
    for (const auto& m : made(*hub)) {
        if (secret_of(m.invitation) == admitted->second && is_outstanding(m, now)) {
            // Being outstanding means fewer uses recorded than allowed, so this is at least 1 and
            // cannot wrap.
            left = m.invitation.uses - m.record.uses;
            break;
        }
    }
    admitted->second.fill(0);
    if (!left) return std::nullopt;
    auto uses = hub->sessions->invitations_using();
    auto& count = (*uses)[admitted->first];
    // With 3 uses allowed and 1 recorded, 2 are left: two exchanges may hold one each and a third
    // is refused. The hold should last until invitation_used() has written, or for a moment the
    // use would count nowhere and another exchange could take it.
    if (count < *left) {
        ++count;
        return std::optional<Using>(std::in_place, hub, admitted->first);
    }
    if (count == 0) uses->erase(admitted->first);
    return std::nullopt;
}

std::expected<void, Error> invitation_used(daemon::Daemon& hub, const daemon::PeerSession& session,
                                           const Key32& user) {
    auto admitted = admitted_secret(hub, session);
    if (!admitted) return {};
    std::optional<account::NodeId> node;
    std::optional<Key32> space;
    {
        // The node and the space id are read under one core handle, which ends before the write
        // below.
        auto core = hub.core();
        const core::Holder* holder = core->account();
        if (holder && holder->space) {
            for (const auto& record : account::invitations(holder->space->state())) {
                auto invitation = Invitation::from_record(record.invitation);
                if (invitation && secret_of(*invitation) == admitted->second) {
                    node = record.node;
                    break;
                }
            }
            space = core->account_id();
        }
    }
    admitted->second.fill(0);
    if (!node || !space) return {};
    auto written = hub.write_and_push(*space, {account::create_invitation_use(*node, user)});
    if (!written) return std::unexpected(written.error());
    // After the last use this removes the secret, and the session can no longer be traced to its
    // invitation. Whatever is needed from invitation_of_session() or record_of_session() has to be
    // read before.
    admit_invitations(hub);
    return {};
}

namespace invitations_file {

std::optional<Made> made_of_session(daemon::Daemon& hub, const daemon::PeerSession& session) {
    auto admitted = admitted_secret(hub, session);
    if (!admitted) return std::nullopt;
    std::optional<Made> out;
    for (auto& m : made(hub)) {
        if (secret_of(m.invitation) == admitted->second) {
            // Moving out of the element is fine because the list is a temporary of this loop and
            // the search ends here.
            out = std::move(m);
            break;
        }
    }
    admitted->second.fill(0);
    return out;
}

}  // namespace invitations_file

std::optional<Invitation> invitation_of_session(daemon::Daemon& hub, const daemon::PeerSession& session) {
    auto m = made_of_session(hub, session);
    if (!m) return std::nullopt;
    return std::move(m->invitation);
}

std::optional<InvitationRecord> record_of_session(daemon::Daemon& hub, const daemon::PeerSession& session) {
    auto m = made_of_session(hub, session);
    if (!m) return std::nullopt;
    return std::move(m->record);
}

std::vector<Secret16> advertised(daemon::Daemon& hub) {
    const Key32 device = hub.keys->link->public_key().x25519();
    const auto now = wall_ms();
    std::vector<Secret16> out;
    for (const auto& m : made(hub)) {
        // The account space also holds invitations made on other devices, and those made here may
        // name a mailbox host's key. Neither kind can be answered by this device's key, so they
        // are left out.
        if (m.invitation.device_key == device && is_outstanding(m, now)) out.push_back(secret_of(m.invitation));
    }
    return out;
}

}  // namespace velkarond::contacts
