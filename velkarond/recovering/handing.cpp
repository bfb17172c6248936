/*
 * Works out, from records and a log handed in as arguments, whose log each relationship space
 * carries, who confirmed a recovery and still has to hear of it, and which device keys have a link
 * key. guardian_in names the person behind one space, and logs_from groups records by that answer.
 * confirmed_of yields the set of guardians that not_heard_in filters contacts by. Nothing is kept
 * between calls, and input without a match gives an empty result.
 */
#include "velkarond/recovering/handing.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "identity/guardians.hpp"

namespace velkarond::recovering {

namespace ig = velkaron_identity::guardians;

std::optional<Key32> guardian_in(std::span<const Carried> records, const Key32& contact, const Key32& person) {
    for (const auto& r : records) {
        if (r.author == contact && r.identity != person) return r.identity;
    }
    return std::nullopt;
}

std::vector<std::pair<Key32, std::vector<Bytes>>> logs_from(std::span<const CarriedBy> spaces, const Key32& person) {
    std::map<Key32, std::vector<Bytes>> by_person;
    for (const auto& space : spaces) {
        // The first record about someone else fixes whose log the space
        // carries; a guardian's records about a third person are not its own.
        const auto guardian = guardian_in(space.records, space.contact, person);
        if (!guardian) continue;
        // The record that fixed the guardian also passes the filter below, so a list created here
        // never stays empty.
        auto& list = by_person[*guardian];
        for (const auto& r : space.records) {
            if (r.author == space.contact && r.identity == *guardian) list.push_back(r.entry);
        }
    }
    // The map gives the ascending order; its keys are const and are copied, while the lists of
    // entries are moved out.
    return {std::make_move_iterator(by_person.begin()), std::make_move_iterator(by_person.end())};
}

bool helps_recover(const ContactRecord& contact, const Key32& person) {
    return contact.marker && (*contact.marker == person || *contact.marker == Key32{});
}

std::set<Key32> confirmed_of(const IdentityLog& log, const IdentityEntry& recover) {
    const auto recovery = ig::recovery(log, recover.id());
    if (!recovery) return {};
    const auto policy = ig::policy(log, recovery->policy);
    if (!policy) return {};
    return ig::confirmed_by(log, recovery->entry, *policy);
}

std::vector<NotHeard> not_heard_in(std::span<const ContactRecord> contacts, const std::set<Key32>& confirmed,
                                   const Key32& person,
                                   const std::function<std::optional<Key32>(const ContactRecord&)>& guardian) {
    using velkaron_encoding::text::hex;
    std::vector<NotHeard> out;
    for (const auto& c : contacts) {
        if (!helps_recover(c, person) || !confirmed.contains(c.identity)) continue;
        NotHeard one{.persona = hex(c.identity), .space = hex(c.relationship), .person = std::nullopt};
        // A guardian whose person cannot be named is still listed, only with person left empty.
        if (const auto g = guardian(c)) one.person = hex(*g);
        out.push_back(std::move(one));
    }
    return out;
}

std::vector<std::pair<Key32, Key32>> device_pairs(const IdentityLog& log) {
    std::vector<std::pair<Key32, Key32>> out;
    for (const auto& e : log.entries()) {
        for (const auto& op : e.ops()) {
            const auto* add = op.get_if<velkaron_identity::entry::OpBody::AddKey>();
            // Keys without a link key are skipped, and a later removal of a key is not looked at
            // here.
            if (add && add->link) out.emplace_back(add->key, add->link->x25519());
        }
    }
    return out;
}

}  // namespace velkarond::recovering
