// The contact list with its live flags, how a contact was met, unreadable
// devices, and how a contact can be reached.

#include "velkarond/contacts/list.hpp"

#include <algorithm>

#include "link/carrier.hpp"
#include "space/group.hpp"
#include "space/numbers.hpp"
#include "velkarond/contacts/policies.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/names/pictures.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::contacts {

namespace contact_list {

std::string short_hex(std::span<const std::uint8_t, 32> key) { return velkaron_space::account::short_key(key); }

velkaron_interface::ShortId short_of(const Key32& key) { return velkaron_interface::short_id(key); }

// Goes by the address bytes alone. 10.x, 127.x, 192.168.x and 169.254.x match on fixed bytes; for
// 172.x the mask keeps the high four bits of the second byte, so 172.16 to 172.31 pass: 20 & 0xf0
// is 16, while 32 & 0xf0 is 32 and fails.
bool local_ip(const velkaron_space::grant::SocketAddress& at) {
    if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&at.ip)) {
        const auto& a = *v4;
        return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 169 && a[1] == 254);
    }
    const auto& a = std::get<std::array<std::uint8_t, 16>>(at.ip);
    // Fifteen zero bytes followed by a 1 is ::1, the IPv6 loopback address; the range stops one
    // short so that the last byte can be compared on its own.
    const bool loopback = std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
    // The masks drop the bits outside each prefix: fc00::/7 takes first bytes 0xfc and 0xfd, and
    // fe80::/10 takes 0xfe followed by 0x80 to 0xbf.
    return loopback || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// This account's reach list and the contact's in their relationship space.
std::pair<bool, bool> reach_lists(const core::Core& core, const ContactRecord& c) {
    const auto* space = core::open_in(core.holders, c.relationship);
    // A space that is not open counts as neither side naming hosts, which leaves the decision in
    // reachable to trust and refusal alone.
    if (!space) return {false, false};
    const bool mine = core.identity && !velkaron_space::relationship::reach_of(*space, core.identity->log.id()).empty();
    const bool theirs = !velkaron_space::relationship::reach_of(*space, c.identity).empty();
    return {mine, theirs};
}

}  // namespace contact_list

// Turns the stored record into display text. An introducer who is not among the contacts is still
// shown, by short id, whereas a group that is not in the list given leaves the field unset.
velkaron_interface::table::Met met_of(const velkaron_space::account::Met& met, std::span<const ContactRecord> contacts,
                                      std::span<const HeldGroup> groups) {
    velkaron_interface::table::Met row;
    switch (met.how) {
        case 1: row.how = "their invitation"; break;
        case 2: row.how = "your invitation"; break;
        case 3: row.how = "introduced"; break;
        default: row.how = "unknown"; break;
    }
    if (met.by) {
        const auto named = std::ranges::find(contacts, *met.by, &ContactRecord::identity);
        row.by = named != contacts.end() ? named->display_name : contact_list::short_hex(*met.by);
    }
    if (met.group) {
        const auto named = std::ranges::find(groups, *met.group, &HeldGroup::id);
        if (named != groups.end()) row.group = named->name;
    }
    row.via = met.via;
    return row;
}

bool nearby(daemon::Daemon& hub, const Key32& id) {
    // Without a session table nobody is near. Otherwise one session that passes all the checks
    // below is enough, and the others are not looked at.
    if (!hub.sessions) return false;
    for (const auto& s : hub.sessions->sessions_of(id)) {
        // A relayed session is passed over before its address is read, so its address never makes
        // a person near.
        if (s->is_relayed()) continue;
        const auto at = s->remote_addr();
        if (!at) continue;
        if (networks::on_local_link(velkaron_link::carrier::udp_endpoint(*at).address(),
                                    hub.environment.surroundings.env)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> unreadable(daemon::Daemon& hub, const ContactRecord& c) {
    // The keys are gathered in a scope of their own so that the core lock is released before
    // hub.unreadables is asked about each device.
    std::vector<Key32> devices;
    {
        auto core = hub.core();
        const auto it = core->others.find(c.identity);
        if (it == core->others.end()) return std::nullopt;
        const auto state = it->second.log.state();
        if (!state) return std::nullopt;
        // This comes before any device is asked about: when the identity's log uses a newer
        // protocol, its key list is not consulted at all.
        if (state->newer_protocol) return "Update to check " + c.display_name + "'s identity";
        for (const auto& [key, _] : state->keys) devices.push_back(key);
    }
    const std::string label = "One of " + c.display_name + "'s devices";
    for (const auto& device : devices) {
        // The first device with something to tell supplies the text; later ones are not asked, so
        // the label says "One of" even when several are affected.
        if (auto shown = hub.unreadables.of(device, label)) return std::move(shown->says);
    }
    return std::nullopt;
}

Live live(daemon::Daemon& hub) {
    Live out;
    // With no session table all three sets stay empty, and every flag built from them reads false.
    if (hub.sessions) {
        out.connected = hub.sessions->connected_people();
        out.relayed = hub.sessions->relayed_people();
    }
    // Only connected people are tested, which keeps near a subset of connected.
    for (const auto& id : out.connected) {
        if (nearby(hub, id)) out.near.insert(id);
    }
    return out;
}

std::vector<Contact> list(daemon::Daemon& hub, bool all) {
    // Taken before the core is locked, and a snapshot: a session that opens or closes while the
    // rows are built does not change their flags.
    const auto [connected, relayed, near] = live(hub);
    std::vector<ContactRecord> records;
    std::vector<HeldGroup> groups;
    {
        // Contacts and group names are copied out under the lock and the rows built after it is
        // released. This matters because unreadable takes the core lock itself for every row.
        auto core = hub.core();
        records = core->contacts();
        for (const auto& [id, holder] : core->holders) {
            if (!holder.space || !holder.space->kind().is(velkaron_space::numbers::space_kind::GROUP)) continue;
            auto name = velkaron_space::group::name(*holder.space);
            // Nameless groups are left out, so met_of shows no group at all instead of an empty
            // name.
            if (!name.empty()) groups.push_back(HeldGroup{id, std::move(name)});
        }
    }
    std::vector<Contact> rows;
    for (const auto& c : records) {
        // A contact with a marker is skipped even when all is asked; that flag brings back only
        // the refused ones.
        if (c.marker || (c.refused && !all)) continue;
        Contact row;
        row.category = c.category;
        row.connected = connected.contains(c.identity);
        row.identity = contact_list::short_of(c.identity);
        row.introductions = c.introductions;
        // The full records are searched, including those skipped above, so a refused contact who
        // made the introduction is still given by name.
        if (c.met) row.met = met_of(*c.met, records, groups);
        row.name = c.display_name;
        row.nearby = near.contains(c.identity);
        row.own = c.named;
        row.picture = names::picture(hub.paths.data_dir, c.picture);
        if (auto note = recovered_note(hub, c.identity, c.display_name)) {
            row.recovered = std::move(note->text);
            row.recovered_seen = note->seen;
            row.recovered_new_guardians = note->new_guardians;
            row.recovered_delay = note->delay;
        }
        row.refused = c.refused;
        row.relayed = relayed.contains(c.identity);
        row.suggested = c.suggested_name;
        row.trusted = c.trusted;
        row.unreadable = unreadable(hub, c);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool reachable(daemon::Daemon& hub, const ContactRecord& c, std::string_view text) {
    // The temporary from hub.core() lives to the end of this statement, so the core stays locked
    // while both lists are read. The result is two plain flags and holds nothing of the core
    // afterwards.
    const auto [mine, theirs] = contact_list::reach_lists(*hub.core(), c);
    const bool connects = c.trusted && !c.refused;
    // A contact who names no hosts can be reached only by connecting, whatever the length of the
    // text.
    if (!theirs) return connects;
    // The size is in bytes, not characters: 400 ASCII letters pass, but 201 letters of two bytes
    // each make 402 and then need a connection or this account's own hosts.
    return connects || text.size() <= 400 || mine;
}

ReachNames reach_names(const core::Core& core) { return ReachNames{core.device_names(), core.mailboxes()}; }

// Reads names and mailbox hosts afresh on each call, which suits a single space; for many rows,
// call reach_names once and use the overload below.
velkaron_interface::table::ContactReach reach_summary(const core::Core& core, const Key32& space) {
    return reach_summary(core, space, reach_names(core));
}

velkaron_interface::table::ContactReach reach_summary(const core::Core& core, const Key32& space,
                                                      const ReachNames& known) {
    const auto telling = core.telling(space);
    const auto& names = known.names;
    const auto& grants = known.grants;
    std::vector<velkaron_space::relationship::Reach> own;
    // Without an open space or an identity the list of hosts stays empty, yet the three flags at
    // the end are still filled in from telling.
    if (const auto* held = core::open_in(core.holders, space); held && core.identity) {
        own = velkaron_space::relationship::reach_of(*held, core.identity->log.id());
    }
    velkaron_interface::table::ContactReach row;
    for (const auto& entry : own) {
        // The name takes two steps because the keys differ: a reach entry holds the host's X25519
        // link key, the grant with that key gives host_key, and device names are looked up by
        // host_key.
        const auto grant = std::ranges::find_if(grants, [&](const core::OwnHost& h) {
            return Key32(h.grant.key.x25519()) == entry.host;
        });
        if (grant == grants.end()) {
            // With no matching grant the host key is unknown, so the short form of the link key
            // stands in. A known grant without a name shows the short host key instead.
            row.named.push_back(contact_list::short_hex(entry.host));
            continue;
        }
        const auto name = names.find(grant->host_key);
        row.named.push_back(name != names.end() && !name->second.empty() ? name->second
                                                                          : contact_list::short_hex(grant->host_key));
    }
    row.said_no = telling.said_no;
    row.shared = telling.reach_named;
    row.waiting = telling.yes_kept;
    return row;
}

std::optional<std::string> not_tried(const velkaron_space::grant::Endpoint& e) {
    // Having a socket address is the only condition for being tried; what follows just picks the
    // reason text.
    if (e.socket_addr()) return std::nullopt;
    const auto host = e.host();
    if (!host) return "an address this version cannot use";
    asio::error_code ec;
    (void)asio::ip::make_address(*host, ec);
    // A host that does not parse as an IP address is taken for a name. One that does parse but
    // still gave no socket address falls through to the last text.
    if (ec) return "a name: names are for the recovery sheet, and are not looked up";
    return "an address this version cannot use";
}

std::vector<velkaron_interface::table::ReachSeen> reach_seen(
    daemon::Daemon& hub, std::span<const velkaron_space::relationship::Reach> entries,
    std::span<const std::pair<Key32, Key32>> pairs) {
    const Key32 own_link = hub.keys->link->public_key().x25519();
    std::vector<velkaron_interface::table::ReachSeen> rows;
    for (const auto& entry : entries) {
        velkaron_interface::table::ReachSeen row;
        // The table carries the host's link key always and the paired id
        // only when one is paired.
        row.host = contact_list::short_of(entry.host);
        // The first pair with this link key wins if there are several; without one, device stays
        // unset.
        const auto paired = std::ranges::find(pairs, entry.host, &std::pair<Key32, Key32>::first);
        if (paired != pairs.end()) row.device = contact_list::short_of(paired->second);
        for (const auto& record : entry.endpoints) {
            const auto e = velkaron_space::grant::Endpoint::from_record(record);
            velkaron_interface::table::EndpointSeen seen;
            seen.endpoint = e.to_string();
            const auto at = e.socket_addr();
            // The address is tested for presence first, so an endpoint without one is not local
            // and is never dereferenced.
            seen.local = at && contact_list::local_ip(*at);
            seen.why_not = not_tried(e);
            // Derived from why_not so that the two cannot disagree: a row has a reason exactly
            // when it is not tried.
            seen.tried = !seen.why_not;
            row.endpoints.push_back(std::move(seen));
        }
        row.session = hub.sessions && hub.sessions->session_kind(entry.host).has_value();
        row.this_device = entry.host == own_link;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace velkarond::contacts
