/*
 * Turns the hosting entries of the relationship spaces into rows, and rows into the grants that
 * count. all() walks the contacts and reads each held space through rows_of(); serving() and
 * my_hosts() then hand the servings of accepted rows to grants(), which checks them against the
 * host's identity log. serving() takes hostings this person offered, my_hosts() those a contact
 * offered. Nothing is kept between calls, so two calls may see different states. can_host() works
 * apart from the rows, from the account's devices, the mailboxes and the link keys.
 */
#include "velkarond/host/hosting_records.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::hosting {

namespace account = velkaron_space::account;
namespace rel = velkaron_space::relationship;

namespace hosting_records {

constexpr std::string_view sees_mailbox =
    "It keeps a mailbox for you. It sees who leaves you envelopes, when, and how big, and whom you reach "
    "through it; when your devices are online, the public addresses they come from, and the local addresses "
    "they give; never what anything says.";
constexpr std::string_view sees_no_mailbox =
    "It keeps no mail for you, and introduces and relays you only among those in touch with it. It sees whom "
    "you reach through it, and when; when your devices are online, the public addresses they come from, and "
    "the local addresses they give; never what anything says.";

std::optional<Id32> own_id(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::nullopt;
    return core->identity->log.id();
}

}  // namespace hosting_records

bool has_service(const Grant& grant, std::uint64_t code) {
    return std::ranges::find(grant.services, code) != grant.services.end();
}

Id32 device_of(const Grant& grant) { return grant.key.x25519(); }

std::string tag(std::span<const std::uint8_t, 32> id) { return velkaron_encoding::text::hex(id.first(4)); }

// Cuts the two lists at opposite ends: of 70 hostings the first 6 go and the last 64 stay, while
// of 20 servings in one hosting the first 16 stay.
std::vector<Row> rows_of(const velkaron_space::space::Space& space, const Id32& person, const Id32& space_id,
                         bool connects) {
    auto found = rel::hostings(space);
    // The latest ones: a contact who writes offers without end is read
    // within a bound.
    if (found.size() > bound::hostings)
        found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(bound::hostings));
    std::vector<Row> rows;
    rows.reserve(found.size());
    for (auto& h : found) {
        if (h.servings.size() > bound::grants) h.servings.erase(h.servings.begin() + bound::grants, h.servings.end());
        rows.push_back(Row{person, space_id, connects, std::move(h)});
    }
    return rows;
}

std::vector<Row> all(daemon::Daemon& hub) {
    auto core = hub.core();
    const auto contacts = core->contacts();
    std::set<Id32> seen;
    std::vector<Row> rows;
    for (const auto& c : contacts) {
        if (c.marker) continue;
        // Contacts that share a relationship would yield the same hostings twice, so the first one
        // names the person for the whole space.
        if (!seen.insert(c.relationship).second) continue;
        const auto held = core->holders.find(c.relationship);
        if (held == core->holders.end() || !held->second.space) continue;
        const bool connects = account::connects(contacts, c.identity);
        for (auto& row : rows_of(*held->second.space, c.identity, c.relationship, connects))
            rows.push_back(std::move(row));
    }
    return rows;
}

// Keeps a grant when it opens, its signer is a key in the host's log, and its two ids name this
// host and this hosted person. The id check stops a grant made for one person from counting in
// another's hosting. With no log, no state or a frozen one the result is empty, since no signer
// can be checked.
std::vector<std::pair<NodeId, Grant>> grants(daemon::Daemon& hub, const Id32& host, const Id32& hosted,
                                             std::span<const std::pair<NodeId, std::vector<std::uint8_t>>> serving) {
    std::vector<std::pair<NodeId, Grant>> out;
    auto core = hub.core();
    const velkaron_identity::log::IdentityLog* log = nullptr;
    if (core->identity && core->identity->log.id() == host) {
        log = &core->identity->log;
    } else {
        log = core->log_of(host);
    }
    if (!log) return out;
    const auto state = log->state();
    if (!state || state->frozen) return out;
    for (const auto& [node, bytes] : serving.first(std::min(serving.size(), bound::grants))) {
        auto grant = Grant::open(bytes);
        if (!grant || !state->find_key(grant->signer)) continue;
        if (grant->host_id != host || grant->hosted_id != hosted) continue;
        if (grant->endpoints.size() > bound::endpoints)
            grant->endpoints.erase(grant->endpoints.begin() + bound::endpoints, grant->endpoints.end());
        out.emplace_back(node, std::move(*grant));
    }
    return out;
}

// Copies the grant's fields before the grant itself is moved in at the end; reading it after that
// move would find a moved-from object. An ended hosting, or a contact that does not connect, still
// gives a record with live false, so callers must test live. A grant without a quota takes the
// default Quota.
Serving serving_of(const Row& row, const NodeId& node, Grant grant) {
    Serving s;
    s.person = row.person;
    s.live = row.connects && !row.hosting.ended;
    s.rendezvous = has_service(grant, service::rendezvous);
    s.services = grant.services;
    s.limits = grant.quota.value_or(Quota{});
    s.waiting = s.limits.waiting;
    s.daily = s.limits.daily;
    s.mailbox_open = s.live;
    s.space = row.space;
    s.node = node;
    s.grant = std::move(grant);
    return s;
}

std::vector<Serving> serving(daemon::Daemon& hub) {
    const auto me = hosting_records::own_id(hub);
    if (!me) return {};
    const Id32 link = hub.keys->link->public_key().x25519();
    std::vector<Serving> out;
    for (const auto& row : all(hub)) {
        const auto& h = row.hosting;
        if (h.offered_by != *me || !h.accepted) continue;
        for (auto& [node, grant] : grants(hub, *me, row.person, h.servings)) {
            // Another device of this person may serve the same contact under its own grant; that
            // grant is left to it.
            if (device_of(grant) != link) continue;
            auto record = serving_of(row, node, std::move(grant));
            // A live record stays, while a dead one gives way to whatever comes next: ended, live,
            // live yields the second, and ended, ended yields the last.
            auto same = std::ranges::find(out, record.person, &Serving::person);
            if (same == out.end()) {
                out.push_back(std::move(record));
            } else if (!same->live) {
                *same = std::move(record);
            }
        }
    }
    return out;
}

// The contact is the host here and this person the hosted one, so the ids go to grants() the other
// way round from serving(). One host may appear several times, once for each grant that passes.
std::vector<MyHost> my_hosts(daemon::Daemon& hub) {
    const auto me = hosting_records::own_id(hub);
    if (!me) return {};
    std::vector<MyHost> out;
    for (const auto& row : all(hub)) {
        const auto& h = row.hosting;
        if (h.offered_by != row.person || !h.accepted || h.ended || !row.connects) continue;
        for (auto& [node, grant] : grants(hub, row.person, *me, h.servings))
            out.push_back(MyHost{row.person, device_of(grant), std::move(grant)});
    }
    return out;
}

// Lists the account's devices that have a link key in the identity log and either carry a mailbox
// of this person or are marked always_on or own_host. The second kind gets no endpoints and
// mailbox false, which services() turns into rendezvous and relay alone.
std::vector<Able> can_host(daemon::Daemon& hub) {
    const Id32 me = hub.keys->signing->public_key();
    const bool helps = hub.sessions && hub.sessions->conditions.helps();
    auto core = hub.core();
    const core::Holder* holder = core->account();
    if (!holder || !holder->space) return {};
    std::map<Id32, std::pair<std::vector<Endpoint>, HybridPublicKey>> own_hosts;
    for (auto& m : core->mailboxes()) own_hosts.try_emplace(m.host_key, m.grant.endpoints, m.grant.key);
    std::map<Id32, HybridPublicKey> links;
    if (core->identity) {
        const auto state = core->identity->log.state();
        for (const auto& [key, info] : state->keys)
            if (info.link) links.try_emplace(key, *info.link);
    }
    std::vector<Able> out;
    std::set<Id32> taken;
    for (const auto& d : account::devices(holder->space->state())) {
        const auto link = links.find(d.key);
        if (link == links.end() || taken.contains(d.key)) continue;
        // For this device the present conditions count, since its record may lag until
        // say_always_on() writes it.
        const bool always_on = d.key == me ? helps : d.always_on;
        if (const auto own = own_hosts.find(d.key); own != own_hosts.end()) {
            auto endpoints = own->second.first;
            if (endpoints.size() > bound::endpoints)
                endpoints.erase(endpoints.begin() + bound::endpoints, endpoints.end());
            out.push_back(Able{std::move(endpoints), own->second.second, d.key, true});
        } else if (always_on || d.own_host) {
            out.push_back(Able{{}, link->second, d.key, false});
        } else {
            continue;
        }
        // Marked after the entry is made, so a record that did not qualify does not hide a later
        // one with the same key.
        taken.insert(d.key);
    }
    return out;
}

velkaron_interface::table::Hostable hostable(std::string name, std::span<const std::uint64_t> codes,
                                             std::span<const Endpoint> endpoints) {
    const auto has = [&](std::uint64_t c) { return std::ranges::find(codes, c) != codes.end(); };
    velkaron_interface::table::Hostable out;
    out.name = std::move(name);
    // Needs both the code and a usable endpoint: codes 3, 4 and 5 without endpoints name all three
    // services but leave outside false.
    out.outside = has(service::mailbox) && std::ranges::any_of(endpoints, [](const Endpoint& e) { return e.usable(); });
    out.sees = device_sees(codes);
    if (has(service::mailbox)) out.services.emplace_back("mailbox");
    if (has(service::rendezvous)) out.services.emplace_back("rendezvous");
    if (has(service::relay)) out.services.emplace_back("relay");
    return out;
}

std::string device_sees(std::span<const std::uint64_t> codes) {
    const bool mailbox = std::ranges::find(codes, service::mailbox) != codes.end();
    return std::string(mailbox ? hosting_records::sees_mailbox : hosting_records::sees_no_mailbox);
}

// keep_as_host() compares a grant's services with lists in this same order, so changing the order
// here would make it sign such grants again.
std::vector<std::uint64_t> services(bool mailbox) {
    if (mailbox) return {service::mailbox, service::rendezvous, service::relay};
    return {service::rendezvous, service::relay};
}

bool named_in_reach(const Grant& grant) {
    return has_service(grant, service::mailbox) &&
           std::ranges::any_of(grant.endpoints, [](const Endpoint& e) { return e.usable(); });
}

std::string device_name(daemon::Daemon& hub, const Id32& device) {
    const auto names = hub.core()->device_names();
    if (const auto found = names.find(device); found != names.end()) return found->second;
    return account::short_key(device);
}

std::string held(const velkaron_interface::Ref& r) { return contacts::held(r); }

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0; the cast alone would turn -1 into 18446744073709551615.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace velkarond::hosting
