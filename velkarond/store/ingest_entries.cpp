// Taking in batches of entries from peers: the own identity log (or the one
// this device is joining), other people's logs, and held spaces; and what
// the hub should fetch.

#include <algorithm>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/identity_records.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace {

using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;

// Powers other than 3 and 2 share the last wording, so 0 also reads as "a device".
std::string_view power_name(std::uint8_t power) {
    if (power == 3) return "its root";
    if (power == 2) return "an admin device";
    return "a device";
}

// Bytes that do not decode give false. A genesis is matched by its own id, which is the id of the
// identity it starts.
bool is_genesis_of(std::span<const std::uint8_t> raw, const Id& identity) {
    auto entry = IdentityEntry::decode(raw);
    return entry && entry->is_genesis() && entry->id() == identity;
}

// An entry of that identity: its genesis or one that names it.
bool is_entry_of(std::span<const std::uint8_t> raw, const Id& identity) {
    auto entry = IdentityEntry::decode(raw);
    return entry && entry->identity() == identity;
}

std::size_t bytes_of(std::span<const Bytes> list) {
    std::size_t n = 0;
    for (const Bytes& b : list) n += b.size();
    return n;
}

}  // namespace

// Without an identity the batch goes to join_with. Otherwise each entry is tried on the log in
// memory, and what belongs on disk is collected and appended once after the loop. A malformed or
// refused entry is logged and skipped, so the rest of the batch still counts; only a failed store
// makes the call an error.
Result<IdentityIngested> Core::ingest_identity(std::span<const Bytes> batch, std::optional<Id> joining) {
    if (!identity) return join_with(batch, joining);
    const Id& me = identity->log.id();
    std::vector<Bytes> to_store;
    std::vector<Id> to_index;
    bool changed = false;
    auto keep = [&](const Id& id, Bytes bytes) {
        // Ids enter identity->ids only after the write, so to_index is searched as well: an entry
        // that comes twice in one batch would otherwise be stored twice.
        if (identity->ids.contains(id) || std::ranges::find(to_index, id) != to_index.end()) return;
        to_index.push_back(id);
        to_store.push_back(std::move(bytes));
    };
    for (const Bytes& raw : batch) {
        auto entry = IdentityEntry::decode(raw);
        if (!entry) {
            core_log().warn("ignoring a malformed identity entry: {}", entry.error().message());
            continue;
        }
        const Id id = entry->id();
        if (identity->ids.contains(id)) continue;
        // Read now, because the entry is moved into the log on the next line.
        const bool own = entry->identity() == me;
        auto inserted = identity->log.insert_any(std::move(*entry));
        if (!inserted) {
            core_log().warn("rejected identity entry {}: {}", short_(id), inserted.error().message());
            continue;
        }
        // A known entry of the own log whose id is missing was taken in
        // before while its store failed: store it now.
        if (inserted->kind == velkaron_identity::dag::Inserted::Kind::Placed) changed = true;
        // Kept for whatever kind of insertion was reported, not just Placed, so a batch can write
        // to disk and still leave changed false.
        if (own) keep(id, raw);
        // One entry can let others attach that were waiting in the log. Their received bytes are
        // not at hand here, so they are encoded again, and keep passes over those already stored.
        for (IdentityEntry& attached : identity->log.take_attached()) {
            keep(attached.id(), attached.encode());
            changed = true;
        }
    }
    if (!to_store.empty()) {
        // When this fails no id is entered although the log in memory has the entries. Sent again,
        // they pass the ids check above and reach keep once more.
        if (auto stored = identity->store(to_store); !stored) return std::unexpected(stored.error());
        // Ids are offered only once their entries are on disk.
        for (const Id& id : to_index) identity->ids.insert(id);
    }
    if (changed) identity_updated();
    return IdentityIngested{changed, false};
}

// Gathers raw entries over many calls until they form a log that names this device, then installs
// it. Each call builds the log anew from everything held, so the genesis may come after other
// entries. Until the install both flags of the result stay false.
Result<IdentityIngested> Core::join_with(std::span<const Bytes> batch, std::optional<Id> joining) {
    if (!joining) return IdentityIngested{};
    std::size_t held_bytes = bytes_of(joining_entries);
    const auto full = [&](std::size_t more) {
        // The byte bound may be reached exactly but not passed: with 16,777,000 of 16,777,216
        // bytes held, an entry of 216 bytes fits and one of 217 does not. At the entry bound the
        // size no longer matters.
        return joining_entries.size() >= JOINING_LIMITS.max_entries || held_bytes + more > JOINING_LIMITS.max_bytes;
    };
    bool dropped = false;
    for (const Bytes& raw : batch) {
        // Hashes the raw bytes rather than asking for an entry id, so repeats are caught even
        // among bytes that do not decode.
        if (joining_seen.contains(velkaron_crypto::derive::hash(raw))) continue;
        if (full(raw.size())) {
            // Whatever a peer sends fills the list only until an entry of the
            // identity being joined needs its room: what does not decode
            // goes first, and the genesis gets in even then, as in the stash.
            if (!is_entry_of(raw, *joining)) {
                dropped = true;
                continue;
            }
            // Goes from the oldest on and stops as soon as the new entry fits. Entries that decode
            // stay, even those of another identity. A removed one leaves joining_seen too, so that
            // the set matches the list.
            for (auto it = joining_entries.begin(); it != joining_entries.end() && full(raw.size());) {
                if (IdentityEntry::decode(*it)) {
                    ++it;
                    continue;
                }
                held_bytes -= it->size();
                joining_seen.erase(velkaron_crypto::derive::hash(*it));
                it = joining_entries.erase(it);
            }
            // The genesis alone may take the list past its bounds, since no log can be started
            // without it.
            if (full(raw.size()) && !is_genesis_of(raw, *joining)) {
                dropped = true;
                continue;
            }
        }
        // Noted only for entries that are held, so a dropped one is not mistaken for a repeat when
        // it is fetched again.
        joining_seen.insert(velkaron_crypto::derive::hash(raw));
        held_bytes += raw.size();
        joining_entries.push_back(raw);
    }
    if (dropped) core_log().warn("dropping identity entries of the identity being joined: too many are held");
    auto log = joining_log(*joining);
    if (!log) return IdentityIngested{};
    const auto state = log->state();
    const Id device = keys->signing->public_key();
    // A log that can be built is not enough: the install waits until its state knows this device's
    // signing key. The entries stay held, and the next batch tries again.
    if (!state->find_key(device)) return IdentityIngested{};
    // The bytes come from the built log, not from the held list, so entries the log refused are
    // not installed.
    if (auto installed = install_identity(log_bytes(*log)); !installed) {
        return std::unexpected(installed.error());
    }
    // Cleared only after a successful install; after a failure the entries remain for another try.
    joining_entries.clear();
    joining_seen.clear();
    const std::uint8_t power = identity ? identity->log.state()->power(device) : 0;
    core_log().info("joined identity {} as {}", short_(*joining), power_name(power));
    return IdentityIngested{true, true};
}

// Gives none both when the genesis has not come and when the log refuses it. Held bytes that do
// not decode are passed over.
std::optional<IdentityLog> Core::joining_log(const Id& joining) const {
    std::vector<IdentityEntry> entries;
    for (const Bytes& raw : joining_entries) {
        if (auto e = IdentityEntry::decode(raw)) entries.push_back(std::move(*e));
    }
    auto genesis = std::ranges::find_if(entries, [&](const IdentityEntry& e) { return e.is_genesis() && e.id() == joining; });
    if (genesis == entries.end()) return std::nullopt;
    // Taken as an index before entries is moved away, as start_log finds the genesis by position.
    const auto at = static_cast<std::size_t>(genesis - entries.begin());
    auto log = start_log(std::move(entries), at);
    if (!log) return std::nullopt;
    return std::move(*log);
}

// A person whose log is held gets the batch directly. For anyone else it is stashed until the
// genesis is there; then the file is opened, the genesis written and the stash replayed. False
// means nothing new was taken into a log, even if entries were stashed.
Result<bool> Core::ingest_other(const Id& person, std::span<const Bytes> batch) {
    if (auto it = others.find(person); it != others.end()) {
        auto took = it->second.ingest(batch);
        if (!took) return std::unexpected(took.error());
        if (*took) {
            read_logs();
            judge_all();
        }
        return *took;
    }
    // This creates an empty list for an unknown person, which is erased again below if nothing
    // gets in.
    std::vector<Bytes>& list = stashed[person];
    std::size_t total = 0;
    for (const auto& [who, held] : stashed) total += bytes_of(held);
    std::size_t mine = bytes_of(list);
    for (const Bytes& raw : batch) {
        // The genesis always gets in: without it nothing stashed is ever used.
        const bool full = list.size() >= STASH_LIMITS.max_entries || mine + raw.size() > STASH_LIMITS.max_bytes ||
                          total + raw.size() > STASH_TOTAL_BYTES;
        // Skips one entry without ending the loop, so a smaller one may still fit: with 4,194,000
        // of 4,194,304 bytes held, 400 bytes are passed over and a later 300 are taken.
        if (full && !is_genesis_of(raw, person)) continue;
        total += raw.size();
        mine += raw.size();
        list.push_back(raw);
    }
    if (list.empty()) {
        stashed.erase(person);
        return false;
    }
    auto genesis_raw = std::ranges::find_if(list, [&](const Bytes& raw) { return is_genesis_of(raw, person); });
    if (genesis_raw == list.end()) return false;
    // Not checked again, since is_genesis_of has just decoded the same bytes.
    auto genesis = IdentityEntry::decode(*genesis_raw);

    // Opening the log makes the folder, with any missing parents.
    auto file = applog::AppendLog::open(paths.others() / velkaron_encoding::text::hex(person), *ops);
    if (!file) return std::unexpected(file.error());
    if (!file->records.empty()) {
        // A file that already holds records belongs to a log this core did
        // not take: starting another on it would cut the first one's records.
        return std::unexpected(Error("the log of " + short_(person) + " is already stored"));
    }
    auto log = IdentityLog::from_genesis(*genesis);
    if (!log) return std::unexpected(Error(log.error().message()));
    OtherLog other{std::move(*log), std::move(file->log), {}, {}};
    // Written before the log enters others and before the stash is emptied, so a failure here
    // leaves both as they were.
    if (auto kept = other.keep(person, genesis->encode()); !kept) return std::unexpected(kept.error());
    auto& placed = others.emplace(person, std::move(other)).first->second;
    // The entries are moved out first because list refers into stashed and would dangle after the
    // erase.
    std::vector<Bytes> taken = std::move(list);
    stashed.erase(person);
    if (auto took = placed.ingest(taken); !took) return std::unexpected(took.error());
    read_logs();
    judge_all();
    return true;
}

Result<Ingested> Core::ingest_space(const Id& space_id, std::span<const Bytes> batch) {
    return ingest_space(space_id, batch, Checked{});
}

// The checked results may come from work done ahead; when their number differs from the batch's
// and the space has no holder yet, the check is made here. After ingest, note_kind and settle run
// even if it returned an error.
Result<Ingested> Core::ingest_space(const Id& space_id, std::span<const Bytes> batch, Checked checked) {
    if (!identity) return std::unexpected(Error("no identity"));
    const std::vector<velkaron_identity::log::HybridKeyPair> pairs = identity->key_pairs;
    if (!holders.contains(space_id)) {
        // A space is held from its first entry: a batch of which nothing
        // reads as one (another person's log sent ahead of the record that
        // names them, say) makes no holder of its own.
        if (checked.objects.size() != batch.size()) checked = Holder::check(space_id, batch, nullptr, pairs);
        // Also true for an empty batch, which therefore makes no holder either.
        if (std::ranges::all_of(checked.objects, [](const Checked::Object& o) { return o.bad.has_value(); })) {
            return Ingested{};
        }
    }
    auto holder = open_space(space_id);
    if (!holder) return std::unexpected(holder.error());
    auto in = (*holder)->ingest(batch, std::move(checked), pairs, states);
    note_kind(space_id);
    settle(space_id);
    return in;
}

bool Core::grow_for(const Id& space_id, std::size_t more) {
    auto it = holders.find(space_id);
    return it != holders.end() && it->second.grow_for(more);
}

// None only without an identity. When the space is not held or not open, the key pairs come with
// an empty ring.
std::optional<SpaceKeys> Core::space_keys(const Id& space_id) const {
    if (!identity) return std::nullopt;
    SpaceKeys out{{}, identity->key_pairs};
    if (auto it = holders.find(space_id); it != holders.end() && it->second.space) {
        out.ring = it->second.space->keyring();
    }
    return out;
}

// Contacts and members of open spaces may name the same person many times; seen keeps the first.
// The result holds log labels to fetch by, not the identity ids themselves.
std::vector<Id> Core::missing_logs() const {
    std::vector<Id> candidates;
    for (const auto& contact : contacts()) candidates.push_back(contact.identity);
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        for (const Id& member : holder.space->validity().identities()) candidates.push_back(member);
    }
    std::vector<Id> out;
    HashIds seen;
    for (const Id& c : candidates) {
        if ((identity && c == identity->log.id()) || others.contains(c)) continue;
        const Id label = velkaron_sync::identity_log_label(c);
        if (seen.insert(label).second) out.push_back(label);
    }
    return out;
}

// The answer is read back from the holder after the request, so it tells whether the holder is in
// fact fetching whole.
bool Core::fetch_whole(const Id& space_id) {
    auto it = holders.find(space_id);
    if (it == holders.end()) return false;
    it->second.fetch_whole();
    return it->second.fetching_whole;
}

}  // namespace velkarond::core
