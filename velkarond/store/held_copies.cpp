// Group offers and held copies named in the relationship space of a
// contact, and dropping a held copy.

#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace account = velkaron_space::account;
namespace group = velkaron_space::group;
namespace relationship = velkaron_space::relationship;

namespace {

std::optional<account::ContactRecord> first_record(const std::vector<account::ContactRecord>& contacts,
                                                   const Id& person) {
    for (const auto& c : contacts) {
        if (c.identity == person) return c;
    }
    return std::nullopt;
}

}  // namespace

std::vector<group::Offer> Core::offers_from(const Id& person) const {
    const auto contact = first_record(contacts(), person);
    if (!contact) return {};
    const Space* space = open_in(holders, contact->relationship);
    if (!space) return {};
    const auto refused = declined();
    std::vector<group::Offer> out;
    for (auto& offer : group::offers(space->state())) {
        if (offer.from != person || std::ranges::find(refused, offer.space) != refused.end()) continue;
        out.push_back(std::move(offer));
    }
    return out;
}

bool Core::offered_here(const Id& person, const Id& space_id) const {
    if (open_in(holders, space_id)) return false;
    return std::ranges::any_of(offers_from(person), [&](const group::Offer& o) { return o.space == space_id; });
}

std::vector<Id> Core::own_unheld_with(const Id& person) const {
    std::optional<account::ContactRecord> contact;
    for (const auto& c : contacts()) {
        if (c.identity == person && !c.refused && !c.marker) {
            contact = c;
            break;
        }
    }
    if (!contact) return {};
    const Space* space = open_in(holders, contact->relationship);
    // Its offers cannot be read: the relationship space itself is what lacks.
    if (!space) return {contact->relationship};
    if (!identity) return {};
    const Id& me = identity->log.id();
    std::vector<Id> out;
    for (const auto& offer : group::offers(space->state())) {
        if (offer.from != me || open_in(holders, offer.space)) continue;
        if (std::ranges::find(out, offer.space) == out.end()) out.push_back(offer.space);
    }
    return out;
}

HeldNodes Core::held_nodes(const Id& person) const {
    const auto contact = first_record(contacts(), person);
    if (!contact) return {};
    const Space* space = open_in(holders, contact->relationship);
    if (!space) return {};
    HeldNodes out;
    for (const auto& [holder, held] : relationship::held(*space)) {
        if (identity && holder == identity->log.id()) out.mine.push_back(held);
        if (holder == person) out.theirs.push_back(held);
    }
    return out;
}

std::vector<Id> Core::held_given(const Id& person) const {
    const auto all = contacts();
    const auto records = account::nodes_of(all, person);
    if (records.empty()) return {};
    for (const auto* record : records) {
        if (record->refused || (!record->account_given && !record->marker)) return {};
    }
    std::vector<Id> out;
    for (const Id& space_id : held_nodes(person).mine) {
        if (holders.contains(space_id)) out.push_back(space_id);
    }
    return out;
}

std::vector<Id> Core::held_taken(const Id& person) const {
    const auto contact = first_record(contacts(), person);
    if (!contact) return {};
    // A record naming a person to recover is a recovery helper's guardian:
    // the helper exists to be given back every copy it keeps, the account
    // among them, so its pushes are taken and the finish finds them.
    if (contact->marker) return every_copy(person);
    if (!guards_through_persona(person)) return {};
    // A kept recovery helper clears the flag to find every copy it was
    // given back, full or not.
    if (!held_one) return every_copy(person);
    const auto theirs = held_nodes(person).theirs;
    // Only the first copy is handed over; one grown too large is not, and
    // no other is tried in its place.
    if (theirs.empty() || held_full(theirs.front())) return {};
    return {theirs.front()};
}

std::vector<Id> Core::every_copy(const Id& person) const {
    std::vector<Id> out;
    for (const Id& space_id : held_nodes(person).theirs) {
        if (std::ranges::find(out, space_id) == out.end()) out.push_back(space_id);
    }
    return out;
}

bool Core::guards_through_persona(const Id& person) const {
    const Holder* holder = account();
    if (!holder) return false;
    return std::ranges::any_of(account::personas(holder->space->state()), [&](const account::PersonaRecord& p) {
        return p.name == "guardian" && p.third == person && !p.flag;
    });
}

bool Core::held_full(const Id& space_id) const {
    auto meta = ops->stat(Holder::dir(paths, space_id) / "entries.log", true);
    return meta && meta->size > HELD_COPY_LIMIT;
}

void Core::drop_held(const Id& space_id) {
    if (!holders.contains(space_id)) return;
    // Removed the way a forgotten space is, but the synced set stays as it was.
    const bool was_synced = synced.contains(space_id);
    forget_space(space_id);
    if (was_synced) synced.insert(space_id);
}

}  // namespace velkarond::core
