// The identity logs a peer may fetch from this device: those of the people
// in the groups that the peer and this identity offered each other.

#include <algorithm>

#include "space/group.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

// Goes from the contact to the relationship space, from its offers to the groups, and from those
// to the people they name. Without an identity, a contact that is neither refused nor a marker, or
// an open relationship space, the list is empty.
std::vector<Id> Core::offer_logs(const Id& peer) const {
    if (!identity) return {};
    const Id& me = identity->log.id();
    const auto known = contacts();
    auto contact = std::ranges::find_if(known, [&](const velkaron_space::account::ContactRecord& c) {
        return c.identity == peer && !c.refused && !c.marker;
    });
    if (contact == known.end()) return {};
    const Space* relationship = open_in(holders, contact->relationship);
    if (!relationship) return {};

    const std::vector<Id> declined_ = declined();
    std::vector<Id> spaces;
    // Keeps first-seen order and drops repeats, so an offered space that is its own current one is
    // listed once.
    auto add = [](std::vector<Id>& list, const Id& id) {
        if (std::ranges::find(list, id) == list.end()) list.push_back(id);
    };
    for (const auto& offer : velkaron_space::group::offers(relationship->state())) {
        if (offer.from != peer && offer.from != me) continue;
        if (std::ranges::find(declined_, offer.space) != declined_.end()) continue;
        const Id now = current(offer.space);
        if (offer.from == me) {
            add(spaces, offer.space);
            add(spaces, now);
        } else {
            // A space the peer offered counts only while is_joined denies it, tested separately
            // for the offered space and its current one; own offers have no such test.
            if (!is_joined(offer.space)) add(spaces, offer.space);
            if (!is_joined(now)) add(spaces, now);
        }
    }
    std::vector<Id> out;
    for (const Id& id : spaces) {
        const Space* space = open_in(holders, id);
        // Groups that are not open here add no one.
        if (!space || !space->kind().is(4)) continue;
        for (const Id& named : space->named_identities()) {
            if (named != me && named != peer) add(out, named);
        }
    }
    return out;
}

}  // namespace velkarond::core
