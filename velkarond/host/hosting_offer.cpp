/*
 * Carries the hosting agreement between two people from offer through acceptance to end, and lists
 * how it stands. Changes are ops in the relationship's space: offer and accept find the latest
 * open row with open_offer, build ops and hand them to write, and end does so for the rows still
 * open. An offer carries signed grants, which hold a device's services, endpoints and quota, and
 * list reads the same rows and grants back for display. Nothing is cached here, so every call
 * reads the hub anew.
 */
#include "velkarond/host/hosting_offer.hpp"

#include <algorithm>
#include <map>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/host/hosting_records.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/mailbox.hpp"

namespace velkarond::hosting {

namespace rel = velkaron_space::relationship;
namespace table = velkaron_interface::table;

namespace hosting_offer {

constexpr std::string_view host_sees_mailbox =
    "The host's devices see who leaves you envelopes, when, and how big, and whom you reach through them; when "
    "your devices are online, the public addresses they come from, and the local addresses they give; never "
    "what anything says.";
constexpr std::string_view host_sees_no_mailbox =
    "The host's devices keep no mail for you. They see whom you reach through them, and when; when your devices "
    "are online, the public addresses they come from, and the local addresses they give; never what anything "
    "says.";
constexpr std::string_view none_can_host =
    "None of your devices can host anyone now: none is plugged in on a network that is not metered, and none is "
    "a host. Leave one plugged in at home, or set up a host.";
constexpr Quota default_quota{256, 256, 50'000'000};

std::optional<Id32> own_id(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::nullopt;
    return core->identity->log.id();
}

std::string sees(bool mailbox) { return std::string(mailbox ? host_sees_mailbox : host_sees_no_mailbox); }

bool ascii_equal(std::string_view a, std::string_view b) {
    // Only A to Z are folded, whatever the locale: 'L' is 76, and 76 - 65 + 97 is 108, 'l'. Other
    // bytes, such as those of an umlaut in UTF-8, have to match exactly.
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::vector<std::uint8_t> signed_grant(daemon::Daemon& hub, const Id32& me, const Id32& hosted,
                                       std::vector<std::uint64_t> codes, std::vector<Endpoint> endpoints,
                                       const HybridPublicKey& link, const Quota& quota) {
    // The signer goes in empty and the grant is signed with the hub's signing key; the result is
    // the bytes an op carries.
    const Grant grant{
        .field5 = 0,
        .field6 = std::nullopt,
        .quota = quota,
        .services = std::move(codes),
        .endpoints = std::move(endpoints),
        .key = link,
        .host_id = me,
        .hosted_id = hosted,
        .signer = {},
    };
    return grant.sign(*hub.keys->signing);
}

// The latest row with the person whose hosting `by` offered and which has
// not ended.
const Row* open_offer(const std::vector<Row>& rows, const Id32& person, const Id32& by) {
    // Walking backwards finds the latest as long as rows come oldest first. The result points into
    // rows, so the caller has to keep the vector alive while using it.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (it->person == person && it->hosting.offered_by == by && !it->hosting.ended) return &*it;
    return nullptr;
}

std::expected<velkaron_space::account::ContactRecord, Error> trusted(daemon::Daemon& hub,
                                                                     const velkaron_interface::Ref& who,
                                                                     std::string_view refusal) {
    auto contact = contacts::find_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    if (!contact->trusted || contact->refused) return std::unexpected(Error(std::string(refusal) + held(who)));
    return contact;
}

std::expected<void, Error> write(daemon::Daemon& hub, const Id32& space, std::vector<core::SpaceOp> ops) {
    // No ops is a success without a write, which lets offer and end be repeated when nothing is
    // left to change.
    if (ops.empty()) return {};
    auto written = hub.write_and_push(space, std::move(ops));
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace hosting_offer

std::expected<table::HostOfferReply, Error> offer(daemon::Daemon& hub, const velkaron_interface::Ref& who,
                                                  const std::vector<std::string>& devices,
                                                  std::optional<std::uint64_t> envelopes,
                                                  std::optional<std::uint64_t> relay_mb) {
    using namespace hosting_offer;
    auto contact = contacts::find_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    const auto name = held(who);
    if (!contact->trusted || contact->refused)
        return std::unexpected(Error("only a trusted contact can be hosted: trust " + name + " first"));
    const auto me = own_id(hub);
    if (!me) return std::unexpected(Error("this device does not belong to anyone"));
    // chosen points into ables, which therefore must stay unchanged until the reply is built.
    const auto ables = can_host(hub);
    if (ables.empty()) return std::unexpected(Error(std::string(none_can_host)));

    std::vector<const Able*> chosen;
    std::vector<std::string> names;
    if (devices.empty()) {
        for (const auto& a : ables) {
            chosen.push_back(&a);
            names.push_back(device_name(hub, a.device));
        }
    } else {
        std::vector<std::string> able_names;
        // able_names runs parallel to ables, so the index of a found name is the index of its
        // device. If two devices bear equal names, the first is taken.
        for (const auto& a : ables) able_names.push_back(device_name(hub, a.device));
        for (const auto& wanted : devices) {
            const auto found = std::ranges::find_if(able_names, [&](const std::string& n) { return ascii_equal(n, wanted); });
            // One name that matches no able device refuses the whole request before anything is
            // written.
            if (found == able_names.end()) {
                return std::unexpected(Error(wanted + " cannot host anyone now: it is not plugged in on a network "
                                                      "that is not metered, and it is not a host"));
            }
            const auto i = static_cast<std::size_t>(found - able_names.begin());
            chosen.push_back(&ables[i]);
            names.push_back(*found);
        }
    }

    const auto rows = all(hub);
    const Row* open = open_offer(rows, contact->identity, *me);
    std::vector<std::pair<NodeId, Grant>> valid;
    if (open) valid = grants(hub, *me, contact->identity, open->hosting.servings);
    // The quota comes from three layers: the default, then the first valid grant of the open
    // offer, then the arguments. With no open offer, 100 envelopes and 20 MB give waiting 100,
    // daily 100 and relay_bytes 20000000; an argument left out keeps the value from the layer
    // before.
    Quota quota = default_quota;
    if (!valid.empty() && valid.front().second.quota) quota = *valid.front().second.quota;
    if (envelopes) quota.waiting = quota.daily = *envelopes;
    if (relay_mb) {
        // The limit is tested on the megabytes, before a huge number could wrap round in the
        // multiplication.
        if (*relay_mb > relay_mb_most)
            return std::unexpected(Error(std::to_string(*relay_mb) + " MB a day is more than a quota can say"));
        quota.relay_bytes = *relay_mb * 1'000'000;
    }

    std::vector<core::SpaceOp> ops;
    // A first offer packs the grants of the chosen devices into one create_host_offer.
    if (!open) {
        std::vector<std::vector<std::uint8_t>> signed_grants;
        for (const auto* a : chosen)
            signed_grants.push_back(signed_grant(hub, *me, contact->identity, services(*a), a->endpoints, a->link, quota));
        ops = rel::create_host_offer(signed_grants);
    } else {
        // A changed quota reaches all valid grants, chosen or not, so the devices of one offer
        // keep one quota. The quota is part of what is signed, so the grant is signed again, with
        // its services, endpoints and key taken over. A grant without a quota counts as different
        // too.
        for (const auto& [node, grant] : valid) {
            if (grant.quota == quota) continue;
            ops.push_back(rel::set_host_serving(
                node, signed_grant(hub, *me, contact->identity, grant.services, grant.endpoints, grant.key, quota)));
        }
        std::vector<HybridPublicKey> added;
        // Devices are told apart by link key. One that already serves gets no second serving, and
        // added catches a device named twice in one request. A device left out of the request
        // keeps its serving.
        for (const auto* a : chosen) {
            const auto same = [&](const HybridPublicKey& k) { return k == a->link; };
            if (std::ranges::any_of(valid, [&](const auto& v) { return same(v.second.key); })) continue;
            if (std::ranges::any_of(added, same)) continue;
            added.push_back(a->link);
            ops.push_back(rel::create_host_serving(
                open->hosting.offer,
                signed_grant(hub, *me, contact->identity, services(*a), a->endpoints, a->link, quota)));
        }
    }
    if (auto written = write(hub, contact->relationship, std::move(ops)); !written)
        return std::unexpected(written.error());

    table::HostOfferReply reply;
    reply.devices = names;
    bool mailbox = false;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        mailbox = mailbox || chosen[i]->mailbox;
        const auto codes = services(*chosen[i]);
        reply.on.push_back(hostable(names[i], codes, chosen[i]->endpoints));
    }
    reply.sees = sees(mailbox);
    return reply;
}

std::expected<std::string, Error> accept(daemon::Daemon& hub, const velkaron_interface::Ref& who) {
    using namespace hosting_offer;
    auto contact = trusted(hub, who, "you do not trust ");
    if (!contact) return std::unexpected(contact.error());
    const auto rows = all(hub);
    // The contact has to be the one who offered; an offer made by this person to the contact is
    // not found here.
    const Row* open = open_offer(rows, contact->identity, contact->identity);
    if (!open) return std::unexpected(Error(held(who) + " has not offered to host you"));
    // Accepting again writes nothing and still returns the text.
    if (!open->hosting.accepted) {
        std::vector<core::SpaceOp> ops{rel::create_host_accept(open->hosting.offer)};
        if (auto written = write(hub, contact->relationship, std::move(ops)); !written)
            return std::unexpected(written.error());
    }
    const auto me = own_id(hub);
    std::vector<std::pair<NodeId, Grant>> valid;
    if (me) valid = grants(hub, contact->identity, *me, open->hosting.servings);
    // With no valid grant to judge by, the text with the mailbox is chosen, which tells more
    // rather than less of what a host sees.
    const bool mailbox =
        valid.empty() || std::ranges::any_of(valid, [](const auto& v) { return has_service(v.second, service::mailbox); });
    return sees(mailbox);
}

std::expected<bool, Error> end(daemon::Daemon& hub, const velkaron_interface::Ref& who) {
    using namespace hosting_offer;
    // Trust is not asked for, so a hosting can be ended after the contact has lost it.
    auto contact = contacts::find_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    const auto me = own_id(hub);
    if (!me) return std::unexpected(Error("this device does not belong to anyone"));
    std::vector<core::SpaceOp> ops;
    for (const auto& row : all(hub)) {
        const auto& h = row.hosting;
        if (row.person != contact->identity || h.ended) continue;
        // Hostings in both directions end in one write: those this person offered and those the
        // contact did.
        if (h.offered_by != *me && h.offered_by != contact->identity) continue;
        ops.push_back(rel::create_host_end(h.offer));
    }
    if (auto written = write(hub, contact->relationship, std::move(ops)); !written)
        return std::unexpected(written.error());
    return true;
}

table::HostingReply list(daemon::Daemon& hub) {
    using namespace hosting_offer;
    const auto me = own_id(hub);
    const auto contact_records = hub.core()->contacts();
    const Id32 link = hub.keys->link->public_key().x25519();
    // Grants name a device by its link key while device_name takes the key from the identity's
    // log, so this maps the one to the other.
    std::map<Id32, Id32> own_links;
    if (me) {
        auto core = hub.core();
        if (core->identity) {
            for (const auto& [key, info] : core->identity->log.state()->keys)
                if (info.link) own_links.try_emplace(info.link->x25519(), key);
        }
    }
    table::HostingReply reply;
    for (const auto& row : all(hub)) {
        const auto& h = row.hosting;
        const bool mine = me && h.offered_by == *me;
        std::vector<std::pair<NodeId, Grant>> valid;
        // The host comes first and the hosted person second, so the order turns with the direction
        // of the offer.
        if (me) valid = mine ? grants(hub, *me, row.person, h.servings) : grants(hub, row.person, *me, h.servings);
        table::Hosting out;
        out.accepted = h.accepted;
        out.ended = h.ended;
        out.mine = mine;
        const auto named = std::ranges::find(contact_records, row.person, &velkaron_space::account::ContactRecord::identity);
        out.name = named != contact_records.end() ? named->display_name : tag(row.person);
        out.who = row.person;
        bool any_mailbox = valid.empty();
        bool serves_here = false;
        for (const auto& [node, grant] : valid) {
            const auto device = device_of(grant);
            std::string device_label = tag(device);
            // Names are looked up for this person's devices; a contact's device is shown by its
            // tag, and so is an own one whose link key is not in the log.
            if (mine) {
                if (const auto own = own_links.find(device); own != own_links.end())
                    device_label = device_name(hub, own->second);
                out.devices.push_back(device_label);
            }
            out.serving.push_back(hostable(device_label, grant.services, grant.endpoints));
            any_mailbox = any_mailbox || has_service(grant, service::mailbox);
            serves_here = serves_here || device == link;
        }
        // The first grant speaks for the row, since offer gives the grants of one offer the same
        // quota.
        if (!valid.empty() && valid.front().second.quota) {
            out.envelopes = valid.front().second.quota->waiting;
            out.relay_bytes = valid.front().second.quota->relay_bytes;
        }
        out.sees = sees(any_mailbox);
        // The count is set just when this device is among the serving ones, as it reads its own
        // stores: 0 means nothing held or no store here, while unset means this device does not
        // serve the person.
        if (mine && serves_here) {
            std::uint64_t waiting = 0;
            if (auto* hosted = state(hub)) {
                std::lock_guard lock(hosted->mutex);
                if (const auto store = hosted->stores.find(row.person); store != hosted->stores.end())
                    waiting = store->second.held().size();
            }
            out.waiting = waiting;
        }
        out.offered_at = h.offered_at;
        if (h.place) {
            auto core = hub.core();
            const auto held_space = core->holders.find(row.space);
            if (held_space != core->holders.end() && held_space->second.space) {
                const auto& space = *held_space->second.space;
                const auto messages = rel::messages(space);
                const auto index = rel::before_place(space, messages, *h.place);
                // index counts from one: 3 means after messages[2]. At 0 no message comes before
                // the place, and after stays unset.
                if (index > 0 && index <= messages.size()) out.after = messages[index - 1].id;
            }
        }
        if (h.accepted) out.accepted_at = h.accepted_at;
        out.ended_at = h.ended_at;
        out.ended_by = h.ended_by;
        const auto hosted_person = mine || !me ? row.person : *me;
        // Declined means the hosted person ended an offer that was not accepted. If the one who
        // offered ends it first, this stays false.
        out.declined = h.ended && !h.accepted && h.ended_by && *h.ended_by == hosted_person;
        reply.hosting.push_back(std::move(out));
    }
    for (const auto& a : can_host(hub)) {
        auto name = device_name(hub, a.device);
        reply.devices.push_back(hostable(name, services(a), a.endpoints));
        reply.can.push_back(std::move(name));
    }
    if (reply.can.empty()) reply.why_not = std::string(none_can_host);
    return reply;
}

}  // namespace velkarond::hosting
