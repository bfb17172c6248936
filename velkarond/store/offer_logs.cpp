// The identity logs a peer may fetch from this device because of the group
// offers between the two of them.

#include "space/group.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

std::vector<Id> Core::offer_logs(const Id& peer) const {
    if (!identity) return {};
    const Id& me = identity->log.id();
    std::optional<velkaron_space::account::ContactRecord> contact;
    for (const auto& c : contacts()) {
        if (c.identity == peer && !c.refused && !c.marker) {
            contact = c;
            break;
        }
    }
    if (!contact) return {};
    const Space* relationship = open_in(holders, contact->relationship);
    if (!relationship) return {};
    const auto refused = declined();
    std::vector<Id> spaces;
    for (const auto& offer : velkaron_space::group::offers(relationship->state())) {
        if (offer.from != peer && offer.from != me) continue;
        if (std::ranges::find(refused, offer.space) != refused.end()) continue;
        const Id last = current(offer.space);
        if (offer.from == me) {
            spaces.push_back(offer.space);
            spaces.push_back(last);
        } else {
            if (!is_joined(offer.space)) spaces.push_back(offer.space);
            if (!is_joined(last)) spaces.push_back(last);
        }
    }
    std::vector<Id> out;
    for (const Id& id : spaces) {
        const Space* space = open_in(holders, id);
        if (!space || !space->kind().is(4)) continue;
        for (const Id& named : space->named_identities()) {
            if (named == me || named == peer) continue;
            if (std::ranges::find(out, named) == out.end()) out.push_back(named);
        }
    }
    return out;
}

}  // namespace velkarond::core
