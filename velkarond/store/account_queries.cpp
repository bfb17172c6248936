// The core's questions about the account space, the held spaces and the
// identity logs, and forgetting a space.

#include <algorithm>
#include <iterator>

#include "sync/set.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/joined.hpp"

namespace velkarond::core {

namespace account = velkaron_space::account;
namespace fops = velkaron_platform::file_ops;

namespace {

// The holder must have an open space, since only the holder pointer is tested before the state is
// taken. Results of account() meet this, and a null holder simply gives a null state.
const velkaron_space::state::State* state_of(const Holder* holder) {
    return holder ? &holder->space->state() : nullptr;
}

}  // namespace

// Tries the ids in account_kind in order and returns the first usable space, or the usable space
// that took its place. While none is usable, the first open, own-alone one is returned although it
// still awaits its initial state, so a caller gets null only when there is no such space at all.
const Holder* Core::account() const {
    const auto usable = [&](const Holder& holder) {
        return holder.space && holder.space->kind().is(1) && own_alone(holder) && !awaits_initial(holder.id);
    };
    const Holder* first = nullptr;
    for (const Id& id : account_kind) {
        const auto it = holders.find(id);
        if (it == holders.end()) continue;
        const Holder& holder = it->second;
        if (!holder.space || !holder.space->kind().is(1) || !own_alone(holder)) continue;
        if (!first) first = &holder;
        // An unusable candidate is passed over here but stays remembered in first as the fallback.
        if (!usable(holder)) continue;
        // Once the account is handed on, the old space has ended and takes
        // no more writes: the space that took its place is the account,
        // whichever of the two comes first by id. A successor still without
        // the state it starts from is not.
        const Id live = current(id);
        if (live != id) {
            const Holder& next = holders.at(live);
            if (usable(next)) return &next;
        }
        return &holder;
    }
    return first;
}

// account() looks only at the ids noted here, so a space of kind 1 has to be noted once it is
// open. A call for a space that is not open does nothing, and noting the same id twice changes
// nothing.
void Core::note_kind(const Id& space_id) {
    const Space* space = open_in(holders, space_id);
    if (space && space->kind().is(1)) account_kind.insert(space_id);
}

std::optional<Id> Core::account_id() const {
    const Holder* holder = account();
    if (!holder) return std::nullopt;
    return holder->id;
}

// An empty result can mean either no account or an account without contacts.
std::vector<account::ContactRecord> Core::contacts() const {
    const Holder* holder = account();
    if (!holder) return {};
    return account::contacts(holder->space->state());
}

// Only builds the operations from the account's present state. Nothing is written here, so the
// caller has to write them for the change to take effect.
std::vector<SpaceOp> Core::contact_ops(const Id& person, std::span<const account::Change> changes) const {
    const Holder* holder = account();
    if (!holder) return {};
    return account::contact_change(*holder->space, person, changes);
}

std::map<Id, std::string> Core::device_names() const {
    const Holder* holder = account();
    if (!holder) return {};
    std::map<Id, std::string> out;
    // Should two records carry the same key, emplace keeps the name that came first.
    for (auto& device : account::devices(holder->space->state())) out.emplace(device.key, std::move(device.name));
    return out;
}

// A space listed in the account wins over one merely held, and it need not be own-alone. The
// search through the holders covers the time before an account exists or before it lists an open
// space of kind 2; there own_alone is required, so that a space shared with others is not picked.
std::optional<Id> Core::files_id() const {
    if (const Holder* holder = account()) {
        for (const auto& record : account::spaces(holder->space->state())) {
            const Space* space = open_in(holders, record.space);
            if (space && space->kind().is(2)) return record.space;
        }
    }
    for (const auto& [id, holder] : holders) {
        if (holder.space && holder.space->kind().is(2) && own_alone(holder)) return id;
    }
    return std::nullopt;
}

// Needs both an identity and an open space; without either the answer is false, whatever the
// account's records say.
bool Core::is_joined(const Id& space_id) const {
    if (!identity) return false;
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    return joined_in(state_of(account()), *space, space_id, identity->log.id());
}

std::vector<account::SpaceRecord> Core::account_spaces() const {
    const Holder* holder = account();
    if (!holder) return {};
    return account::spaces(holder->space->state());
}

// Gathers the account's records once, so that a caller asking about many spaces can hand them to
// the is_joined overload below instead of having the account read again each time. The holder
// pointer leads into holders and must not be used after that space is forgotten. Without an
// account the other fields keep their defaults.
AccountReads Core::account_reads() const {
    AccountReads out;
    out.holder = account();
    if (!out.holder) return out;
    const auto& state = out.holder->space->state();
    out.spaces = account::spaces(state);
    out.contacts = account::contacts(state);
    out.mailboxes = mailboxes();
    return out;
}

bool Core::is_joined(const Id& space_id, const AccountReads& account) const {
    if (!identity) return false;
    const Space* space = open_in(holders, space_id);
    if (!space) return false;
    // A null pointer says that there is no account, which an empty list of records would not: that
    // is an account with nothing in it.
    return joined_among(account.holder ? &account.spaces : nullptr, *space, space_id, identity->log.id());
}

namespace {

std::vector<Id> declined_in(std::span<const account::SpaceRecord> records) {
    std::vector<Id> out;
    for (const auto& record : records) {
        if (record.declined) out.push_back(record.space);
    }
    return out;
}

}  // namespace

std::vector<Id> Core::declined_by_hand() const {
    const Holder* holder = account();
    if (!holder) return {};
    return declined_in(account::spaces(holder->space->state()));
}

// Lists the spaces declined by hand first, then the held ones that have such a space in their
// chain and are not joined. For example, with A declined by hand and a held space B whose chain
// holds A, the result is A, B; once B is joined it is A alone.
std::vector<Id> Core::declined() const {
    const Holder* holder = account();
    if (!holder) return {};
    // The account's records read once for every held space's chain.
    const auto records = account::spaces(holder->space->state());
    std::vector<Id> out = declined_in(records);
    // Nothing declined by hand, nothing in a chain of it.
    if (out.empty()) return out;
    const std::set<Id> by_hand(out.begin(), out.end());
    // A chain reads only the records that name a space followed from.
    std::vector<account::SpaceRecord> followed;
    std::ranges::copy_if(records, std::back_inserter(followed), [](const account::SpaceRecord& r) {
        return r.followed_from.has_value();
    });
    for (const auto& [id, held] : holders) {
        // Already in the result, so going on would list it twice.
        if (by_hand.contains(id)) continue;
        const auto ids = chain_in(followed, id);
        const bool in_chain = std::ranges::any_of(ids, [&](const Id& c) { return by_hand.contains(c); });
        // is_joined looks up the account again, so it is asked only for spaces whose chain has
        // matched.
        if (in_chain && !is_joined(id)) out.push_back(id);
    }
    return out;
}

// Being joined outweighs a decline anywhere in the chain, so a joined space is not reported as
// declined.
bool Core::is_declined(const Id& space_id) const {
    const auto by_hand = declined_by_hand();
    const auto ids = chain(space_id);
    const bool in_chain = std::ranges::any_of(ids, [&](const Id& c) { return std::ranges::find(by_hand, c) != by_hand.end(); });
    return in_chain && !is_joined(space_id);
}

// This device counts as removed when its signing key has no power in the identity log. A log
// marked as of a newer protocol gives no verdict, and the answer then stays false.
bool Core::removed() const {
    if (!identity) return false;
    const auto state = identity->log.state();
    if (state->newer_protocol) return false;
    return state->power(keys->device.signing.public_key()) == 0;
}

// The label is either that of the own identity log, shared with everyone whose log is in others,
// or the id of a space. In a space the test is for having a role at all, so a person with role 0
// still counts until they have left.
bool Core::shares(const Id& person, const Id& label) const {
    if (identity && label == velkaron_sync::identity_log_label(identity->log.id())) return others.contains(person);
    const Space* space = open_in(holders, label);
    return space && space->role_of(person) && !space->has_left(person);
}

// Someone who never had a role is not a member who left, so both tests are needed.
bool Core::left_member(const Id& person, const Id& space_id) const {
    const Space* space = open_in(holders, space_id);
    return space && space->role_of(person) && space->has_left(person);
}

// The space is checked first so that contacts are not read for a space that is not open.
std::vector<Id> Core::not_contacts_in(const Id& space_id) const {
    if (!open_in(holders, space_id)) return {};
    return not_contacts_in(space_id, contacts());
}

// A refused contact counts as no contact. With the own identity, A and B present, A a contact and
// B refused, the result is B.
std::vector<Id> Core::not_contacts_in(const Id& space_id, std::span<const account::ContactRecord> known) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return {};
    std::vector<Id> out;
    for (const Id& member : space->present()) {
        if (identity && member == identity->log.id()) continue;
        const bool contact = std::ranges::any_of(known, [&](const account::ContactRecord& c) {
            return c.identity == member && !c.refused;
        });
        if (!contact) out.push_back(member);
    }
    return out;
}

// A contact whose identity log is not held in others is left out, since there is no state to give.
std::vector<IdentityRef> Core::connectable_states() const {
    std::vector<IdentityRef> out;
    for (const auto& contact : contacts()) {
        if (!contact.trusted || contact.refused) continue;
        if (auto it = others.find(contact.identity); it != others.end()) out.push_back(it->second.log.state());
    }
    return out;
}

// Looks only in others; an unknown person and a log without a key give the same error.
Result<HybridPublicKey> Core::encryption_key_of(const Id& person) const {
    if (auto it = others.find(person); it != others.end()) {
        const auto state = it->second.log.state();
        if (state->encryption_key) return state->encryption_key->key;
    }
    return std::unexpected(Error("their identity log has no encryption key"));
}

// A frozen log yields no link for any of its devices, which also makes has_device and
// has_device_at false for that person.
std::optional<HybridPublicKey> Core::device_link(const Id& person, const Id& device_key) const {
    auto it = others.find(person);
    if (it == others.end()) return std::nullopt;
    const auto state = it->second.log.state();
    if (state->frozen) return std::nullopt;
    const auto* key = state->find_key(device_key);
    if (!key || !key->link) return std::nullopt;
    return *key->link;
}

bool Core::has_device(const Id& person, const Id& device_key, const Id& link_fingerprint) const {
    const auto link = device_link(person, device_key);
    return link && link->fingerprint() == link_fingerprint;
}

// Compares only the x25519 part of the link, where has_device compares the fingerprint of the
// link.
bool Core::has_device_at(const Id& person, const Id& device_key, const Id& x25519) const {
    const auto link = device_link(person, device_key);
    return link && link->x25519() == x25519;
}

std::optional<Id> Core::is_own_device(const Id& link_fingerprint) const {
    if (!identity) return std::nullopt;
    const auto state = identity->log.state();
    for (const auto& [key, info] : state->keys) {
        if (!info.link || info.link->fingerprint() != link_fingerprint) continue;
        // The device running this is not reported as another own device, so its own link gives the
        // same empty answer as an unknown one.
        if (key == keys->device.signing.public_key()) return std::nullopt;
        return key;
    }
    return std::nullopt;
}

// Opens the genesis entry just to learn the id and drops the space again; bytes that do not decode
// or do not open give nothing.
std::optional<Id> Core::space_of_genesis(std::span<const std::uint8_t> bytes) const {
    if (!identity) return std::nullopt;
    auto sealed = SealedEntry::decode(bytes);
    if (!sealed) return std::nullopt;
    auto space = Space::open_genesis(*sealed, identity->key_pairs, states.empty() ? nullptr : states.front());
    if (!space) return std::nullopt;
    return space->id();
}

void Core::forget_space(const Id& space_id) {
    synced.erase(space_id);
    auto it = holders.find(space_id);
    if (it == holders.end()) return;
    // Read before the erase ends the holder. A sum of holders_moved and the changes of the held
    // spaces therefore still grows: with 5 changes, 5 leave the sum and 6 are added.
    holders_moved += it->second.changes + 1;
    holders.erase(it);
    account_kind.erase(space_id);
    // First out of the way under a name that load does not open, and that
    // rename made durable; then removed. A crash between the two leaves
    // only a leftover that the next load clears.
    const auto folder = Holder::dir(paths, space_id);
    auto aside = folder;
    aside += forgotten_suffix;
    auto warn = [](const std::filesystem::path& path, std::error_code code) {
        logger("velkarond::core").warn("cannot remove {}: {}", path.string(), code.message());
    };
    // A leftover of an earlier removal would make the rename fail, as a folder cannot be renamed
    // onto one that is not empty.
    if (auto old = fops::remove_all(*ops, aside); !old) warn(aside, old.error());
    if (auto moved = ops->rename(folder, aside); !moved) {
        // The space had no folder on disk, so there is nothing left to remove.
        if (moved.error() == std::errc::no_such_file_or_directory) return;
        // Removed in place then, as well as it goes.
        if (auto gone = fops::remove_all(*ops, folder); !gone) warn(folder, gone.error());
        return;
    }
    (void)fops::flush_directory(*ops, paths.spaces());
    if (auto gone = fops::remove_all(*ops, aside); !gone) warn(aside, gone.error());
}

}  // namespace velkarond::core
