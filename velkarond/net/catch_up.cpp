// The catch-up run of one session.

#include "velkarond/net/catch_up.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/recovering/asking.hpp"

namespace velkarond::net {

std::vector<Key32> labels_for(daemon::Daemon& hub, const daemon::PeerKind& kind) {
    auto core = hub.core();
    const auto* contact = std::get_if<daemon::peer::Contact>(&kind);
    if (!contact) return core->labels();
    auto labels = core->labels_with(contact->person);
    for (const auto& [id, holder] : core->holders) {
        if (std::find(labels.begin(), labels.end(), id) != labels.end()) continue;
        if (core->recovered_owns(contact->person, contact->device, id)) labels.push_back(id);
    }
    return labels;
}

asio::awaitable<void> sync_all(HubRef hub, daemon::SessionRef session) {
    if (!hub->sessions || !hub->sync) co_return;
    const auto first = hub->sessions->classify(*session);
    // Someone with an invitation shares nothing yet: the exchange reconciles
    // what it settles, and the session catches up once it is a contact's.
    if (daemon::is<daemon::peer::Token>(first) || daemon::is<daemon::peer::Stranger>(first) ||
        daemon::is<daemon::peer::Inviting>(first))
        co_return;
    const auto labels = labels_for(*hub, first);
    const auto kind = hub->sessions->classify(*session);
    std::optional<Key32> device;
    if (const auto* own = std::get_if<daemon::peer::Own>(&kind)) device = own->device;
    if (const auto* c = std::get_if<daemon::peer::Contact>(&kind)) device = c->device;
    const auto* contact = std::get_if<daemon::peer::Contact>(&kind);
    bool cleared = false;
    for (const auto& label : labels) {
        // Only entries that existed when the exchange began count as delivered.
        core::WrittenFrom written;
        if (contact && hub->mailbox) written = mailbox::written_unmarked(*hub, label, contact->person);
        auto done = co_await reconcile(hub, session, label);
        if (!done) {
            log().debug("reconcile {} with {}: {}", short_id(label), short_id(session->peer_key()),
                        done.error().message());
            continue;
        }
        if (contact && hub->mailbox) hub->mailbox->mark_written(label, contact->person, written);
        if (!device || cleared) continue;
        const auto reason = session->close_reason();
        if (reason && velkarond::unreadable::classify(*reason)) continue;
        cleared = true;
        if (hub->unreadables.synced(*device)) log().info("{} reads this device again", short_id(session->peer_key()));
    }
    if (!contact) co_return;
    // A recovered device asks the people it meets for its own spaces they
    // still hold; they may push them here, not read anything by it.
    const Key32 person = contact->person;
    if (auto asks = recovering::asks_of(*hub, person)) {
        bool all_agreed = true;
        for (const auto& label : *asks) {
            auto done = co_await reconcile_as(hub, session, label, Access::push_only());
            if (done) continue;
            log().debug("asking {} for {}: {}", short_id(session->peer_key()), short_id(label),
                        done.error().message());
            all_agreed = false;
        }
        recovering::asked(*hub, person, *asks, all_agreed);
    }
    recovering::offer_owed(*hub, person);
}

}  // namespace velkarond::net
