/*
 * Works out which application spaces offered by contacts are still open to the user, and joins one
 * of them on request. The listing and the join both go through the same filter, so a space that
 * the listing leaves out cannot be joined by id or by name either. The join picks its offer under
 * the core lock, lets the lock go, and then has the hub write one op into the account space.
 */
#include "velkarond/apps/offers.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "interface/reference.hpp"
#include "space/account.hpp"
#include "velkarond/apps/approvals.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::apps {

std::vector<Offered> offers(const core::Core& core) {
    const auto declined = core.declined();
    std::vector<Offered> out;
    for (const auto& contact : core.contacts()) {
        if (contact.refused || contact.marker) continue;
        std::string who = contact.display_name;
        // The suggested name stands in only when there is no display name; with neither, who stays
        // empty and the offer is still listed.
        if (who.empty() && contact.suggested_name) who = *contact.suggested_name;
        for (const auto& offer : core.offers_from(contact.identity)) {
            const auto* space = whole(core, offer.space);
            if (!space || !space->kind().name() || core.is_joined(offer.space)) continue;
            if (std::ranges::find(declined, offer.space) != declined.end()) continue;
            // When two contacts offer the same space, the first one met gives from and name.
            // Without this, join would count that space twice and call the request ambiguous.
            if (std::ranges::any_of(out, [&](const Offered& o) { return o.space == offer.space; })) continue;
            Offered o{offer.space, who, offer.name, std::nullopt};
            for (const auto& d : velkaron_space::application::documents_in(space->state())) {
                // The name of the space's kind is the id of its application document. If no
                // document matches, the offer still goes out, with application left empty.
                if (d.id != *space->kind().name()) continue;
                o.application.emplace(d.name, d.sentence);
                break;
            }
            out.push_back(std::move(o));
        }
    }
    return out;
}

std::vector<velkaron_interface::table::AppOffer> list_offers(daemon::Daemon& hub) {
    std::vector<velkaron_interface::table::AppOffer> out;
    auto core = hub.core();
    for (auto& o : offers(*core)) {
        velkaron_interface::table::AppOffer row;
        if (o.application) {
            row.application = o.application->first;
            row.sentence = o.application->second;
        }
        row.from = std::move(o.from);
        row.name = std::move(o.name);
        row.space = o.space;
        out.push_back(std::move(row));
    }
    return out;
}

std::expected<velkaron_interface::table::AppJoinReply, Error> join(daemon::Daemon& hub,
                                                                    const velkaron_interface::typed::Reference& space) {
    std::string key;
    std::string shown;
    if (const auto* bytes = std::get_if<Bytes>(&space.v)) {
        key = velkaron_encoding::text::hex(*bytes);
        shown = std::string(velkaron_interface::shown(space.held()));
    } else {
        shown = std::get<std::string>(space.v);
        key = shown;
        // Only key is folded, for the hex comparison; shown keeps the user's letters for the name
        // and the messages. Given "AB12", ids are tested against the prefix "ab12" and names
        // against "AB12".
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<Offered> found;
    std::optional<Id> account;
    {
        auto core = hub.core();
        std::size_t matches = 0;
        for (auto& o : offers(*core)) {
            // An empty key is a prefix of any id, so it is kept from matching by id.
            const bool by_id = !key.empty() && velkaron_encoding::text::hex(o.space).starts_with(key);
            if (!by_id && o.name != shown) continue;
            ++matches;
            // A later match overwrites an earlier one, which does no harm: found is read only when
            // matches is 1.
            found = std::move(o);
        }
        if (matches == 0) return std::unexpected(Error("nothing offered to you is " + shown));
        if (matches > 1) return std::unexpected(Error("more than one offer is " + shown + ": give its id"));
        account = core->account_id();
    }
    if (!account) return std::unexpected(Error("the account space is not here yet"));
    std::vector<core::SpaceOp> ops{velkaron_space::account::create_space(found->space, found->name)};
    auto written = hub.write_and_push(*account, std::move(ops));
    if (!written) return std::unexpected(written.error());
    hub.bump();
    velkaron_interface::table::AppJoinReply reply;
    reply.space = found->space;
    reply.name = found->name;
    return reply;
}

}  // namespace velkarond::apps
