// The core as the set store behind reconciliation: a label names the own
// identity log, another person's log or a held space; the labels offered to
// the person's own devices and to another person's.

#include <algorithm>

#include "crypto/derive.hpp"
#include "sync/set.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace {

// What a label resolves to, in the order tried: the own log, another
// person's log in ascending id, a held space.
struct Resolved {
    // At most one of these is set, and none when the label names nothing here. They point into the
    // core, so they hold only while it is unchanged.
    const Identity* own = nullptr;
    const OtherLog* other = nullptr;
    const Holder* holder = nullptr;
};

// Identity logs go by a label derived from the person's id, so the other logs are compared one by
// one. A space's label is its own id and needs just a map lookup.
Resolved resolve(const Core& core, const Id& label) {
    if (core.identity && label == velkaron_sync::identity_log_label(core.identity->log.id())) {
        return {&*core.identity, nullptr, nullptr};
    }
    for (const auto& [person, other] : core.others) {
        if (velkaron_sync::identity_log_label(person) == label) return {nullptr, &other, nullptr};
    }
    if (auto it = core.holders.find(label); it != core.holders.end()) return {nullptr, nullptr, &it->second};
    return {};
}

// Keeps the order of first insertion, which a set would lose.
void add_once(std::vector<Id>& list, const Id& id) {
    if (std::ranges::find(list, id) == list.end()) list.push_back(id);
}

}  // namespace

std::optional<Bytes> Core::get(const Id& label, const Id& id) const {
    const Resolved r = resolve(*this, label);
    if (r.own) return r.own->get(id);
    if (r.other) {
        auto it = r.other->locs.find(id);
        if (it == r.other->locs.end()) return std::nullopt;
        // A failed read looks to the caller like an absent entry, although has answers from the
        // ids alone and can still say true.
        auto bytes = r.other->file.read(it->second);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    }
    if (r.holder) return r.holder->get(id);
    return std::nullopt;
}

bool Core::has(const Id& label, const Id& id) const {
    const Resolved r = resolve(*this, label);
    if (r.own) return r.own->ids.contains(id);
    if (r.other) return r.other->ids.contains(id);
    return r.holder && r.holder->ids.contains(id);
}

// Hands out a copy, so the caller's set does not follow later changes. An unknown label gives an
// empty set.
IdSet Core::set(const Id& label) const {
    const Resolved r = resolve(*this, label);
    if (r.own) return r.own->ids;
    if (r.other) return r.other->ids;
    if (r.holder) return r.holder->ids.set();
    return {};
}

std::vector<Id> Core::heads(const Id& label) const {
    const Resolved r = resolve(*this, label);
    if (r.own) return r.own->log.all_heads();
    if (r.other) return r.other->log.all_heads();
    if (r.holder) return r.holder->head_ids();
    return {};
}

std::vector<Id> Core::labels() const {
    if (!identity) return {};
    const Id& me = identity->log.id();
    std::vector<Id> out{velkaron_sync::identity_log_label(me)};
    // A person with two contact records is listed twice, as the account says.
    for (const auto& contact : contacts()) out.push_back(velkaron_sync::identity_log_label(contact.identity));
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        for (const Id& member : holder.space->validity().identities()) {
            // Members are added once, so a member who is also a contact, or who is in several
            // spaces, adds no further label.
            if (member != me) add_once(out, velkaron_sync::identity_log_label(member));
        }
    }
    // Held ids are listed whether or not their space is open, unlike in the loop above.
    for (const auto& [id, holder] : holders) out.push_back(id);
    return out;
}

// The order is the order of the steps: the own log, spaces given and taken, the person's log,
// shared spaces, then fallen spaces, offers and the logs of others. Later steps check what is
// already listed.
std::vector<Id> Core::labels_with(const Id& person) const {
    std::vector<Id> out;
    if (identity) out.push_back(velkaron_sync::identity_log_label(identity->log.id()));
    for (const Id& id : held_given(person)) add_once(out, id);
    for (const Id& id : held_taken(person)) add_once(out, id);
    out.push_back(velkaron_sync::identity_log_label(person));
    for (const auto& [id, holder] : holders) {
        if (shares(person, id)) out.push_back(id);
    }
    for (const auto& [id, holder] : holders) {
        // Looks for the id first, so own_fallen_with is asked only about spaces not yet listed.
        if (std::ranges::find(out, id) != out.end()) continue;
        const auto fallen = own_fallen_with(id);
        if (std::ranges::find(fallen, person) != fallen.end()) out.push_back(id);
    }
    for (const auto& offer : offers_from(person)) {
        if (std::ranges::find(out, offer.space) == out.end() && offered_here(person, offer.space)) {
            out.push_back(offer.space);
        }
    }
    for (const Id& other : members_shared_with(person)) add_once(out, velkaron_sync::identity_log_label(other));
    for (const Id& other : offer_logs(person)) add_once(out, velkaron_sync::identity_log_label(other));
    return out;
}

// A label cannot be turned back into an id, so the label of each known person is derived and
// compared: contacts first, then held logs, then members of open spaces.
std::optional<Id> Core::other_of_label(const Id& label) const {
    const std::optional<Id> me = identity ? std::optional<Id>(identity->log.id()) : std::nullopt;
    // The own id never matches. Without an identity, me is empty and differs from every id, so
    // nobody is excluded.
    auto match = [&](const Id& id) { return id != me && velkaron_sync::identity_log_label(id) == label; };
    for (const auto& contact : contacts()) {
        if (match(contact.identity)) return contact.identity;
    }
    for (const auto& [person, other] : others) {
        if (match(person)) return person;
    }
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        for (const Id& member : holder.space->validity().identities()) {
            if (match(member)) return member;
        }
    }
    return std::nullopt;
}

bool Core::entry_counts(const Id& space_id, std::span<const std::uint8_t> bytes) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    // The bytes are matched by the hash of their sealed form, which differs from the entry id that
    // validity is asked about. Bytes that match no held form give false.
    const Id sealed_id = velkaron_crypto::derive::hash(bytes);
    bool valid = false;
    (void)space->any_sealed_id([&](const Id& held, const Id& entry) {
        if (held != sealed_id) return false;
        valid = space->validity().is_valid(entry);
        return true;
    });
    return valid;
}


// A null among means all entries signed by the device; otherwise only those in the set are taken.
std::vector<WrittenEntry> Core::entries_by(const Id& space_id, const Id& device, const std::set<Id>* among) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return {};
    // The held forms are read from entries.log together, in the order they
    // lie there; the forms received again are in memory.
    std::vector<WrittenEntry> out;
    std::vector<Id> held;
    std::vector<std::size_t> held_at;
    const auto take = [&](const Id& id, const velkaron_space::space::SealedEntry* again) {
        if (!again) {
            // A held form gets an empty place in out, and held_at remembers where. If x and z are
            // held and y was received again, out is x, y, z, held is x, z and held_at is 0, 2; y
            // has its bytes at once.
            held.push_back(id);
            held_at.push_back(out.size());
        }
        out.push_back(WrittenEntry{id, again ? again->encode() : Bytes{}});
    };
    if (among) {
        each_signed_among(*space, device, *among, take);
    } else {
        each_signed_with(*space, device, take);
    }
    auto read = space->read_sealed(held);
    std::vector<bool> unread(out.size(), false);
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (read[i]) {
            out[held_at[i]].bytes = read[i]->encode();
        } else {
            core_log().warn("space {}: entry {} is left out: {}", short_id(space_id), short_id(held[i]),
                            read[i].error().message());
            // Only marked here: erasing now would shift the places that held_at still points to.
            unread[held_at[i]] = true;
        }
    }
    std::size_t i = 0;
    // The counter pairs each element with its flag, which relies on the elements being tested once
    // each, front to back. It is captured by reference, so copies of the predicate share it.
    std::erase_if(out, [&](const WrittenEntry&) { return unread[i++]; });
    return out;
}

std::vector<Id> Core::ids_by(const Id& space_id, const Id& device) const {
    // Starting from 0 gives the whole list, whatever the generation.
    return ids_by_from(space_id, device, 0, 0).ids;
}

WrittenFrom Core::ids_by_from(const Id& space_id, const Id& device, std::uint64_t generation,
                              std::uint64_t from) const {
    const auto it = holders.find(space_id);
    if (it == holders.end() || !it->second.space) return {};
    const Holder& holder = it->second;
    const Space& space = *holder.space;
    // The update runs before the generation is read below, so that number belongs to the list
    // handed out.
    const auto& list = holder.written.update(space, device);
    WrittenFrom out;
    // With no index kept for this space, the ids come from a full walk, and the caller's
    // generation and from are not used.
    if (!WrittenIndex::kept_for(space)) {
        out.ids = WrittenIndex::walk(space, device);
        out.end = out.ids.size();
        return out;
    }
    out.generation = holder.written.generation();
    out.end = list.size();
    // With 10 ids, from 7 under the same generation gives the last 3, and from 10 gives none.
    // Another generation, or from 11, starts again at 0 with all 10.
    out.from = generation == out.generation && from <= out.end ? from : 0;
    out.ids.reserve(out.end - out.from);
    const auto& graph = space.graph();
    for (auto n = list.begin() + static_cast<std::ptrdiff_t>(out.from); n != list.end(); ++n) out.ids.push_back(graph.id_at(*n));
    return out;
}

std::optional<velkaron_sync::riblt::Kept> Core::kept(const Id& label) const {
    const Resolved r = resolve(*this, label);
    // Identity logs have no kept form here, so their labels give none, as unknown labels do.
    if (!r.holder) return std::nullopt;
    return r.holder->ids.kept(label);
}

}  // namespace velkarond::core
