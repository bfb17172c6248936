// Taking in objects received from peers: stored first, then offered to the
// space, one at a time for small batches and all together for large ones.

#include "crypto/derive.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/ingest.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace {

using SpaceErrorKind = velkaron_space::error::Error::Kind;
using velkaron_space::space::Insertion;
using velkaron_space::space::Opening;

// Only a placed insertion counts, by the number of ids it put in place; an insertion of another
// kind adds nothing to the total that ingest reports.
std::uint64_t placed_count(const Insertion& taken) {
    return taken.kind == Insertion::Kind::Placed ? taken.ids.size() : 0;
}

}  // namespace

// Reads the objects without touching the holder's fields: every object gets a record id, the hash
// of its bytes, while only those that decode get an entry in openings. The two lists therefore
// differ in length when an object is bad, and ingest pairs them up by order. With a ring the
// entries are also opened ahead; without one they stay sealed and are marked with no key.
Checked Holder::check(const Id& space_id, std::span<const Bytes> objects,
                      const velkaron_space::space::Keyring* ring, KeyPairs key_pairs) {
    Checked out;
    out.objects.reserve(objects.size());
    std::vector<SealedEntry> read;
    read.reserve(objects.size());
    for (const Bytes& bytes : objects) {
        Checked::Object o{velkaron_crypto::derive::hash(bytes), std::nullopt};
        if (auto sealed = SealedEntry::decode(bytes)) {
            read.push_back(std::move(*sealed));
        } else {
            o.bad = sealed.error().message();
        }
        out.objects.push_back(std::move(o));
    }
    if (ring) {
        out.openings = Space::open_ahead(space_id, *ring, std::move(read), key_pairs);
        out.opened = true;
    } else {
        for (SealedEntry& s : read) out.openings.entries.push_back({std::move(s), std::nullopt, Opening::Key::None});
    }
    return out;
}

// The space is asked only when ids answers false; without a space the answer is that of ids alone.
bool Holder::grow_for(std::size_t more) {
    return ids.grow_for(more) || (space && space->grow_for(more));
}

Result<Ingested> Holder::ingest(std::span<const Bytes> objects, KeyPairs key_pairs, States states) {
    return ingest(objects, check(id, objects, nullptr, key_pairs), key_pairs, states);
}

// Filters the objects, stores what is new, then hands it to the space. The check must come from
// the same objects in the same order, since results are matched by position.
Result<Ingested> Holder::ingest(std::span<const Bytes> objects, Checked checked, KeyPairs key_pairs,
                                States states) {
    // A check of other objects counts for nothing: they are read here.
    if (checked.objects.size() != objects.size()) checked = check(id, objects, nullptr, key_pairs);
    Ingested out;
    std::vector<Opening> kept;
    std::vector<std::pair<Id, Bytes>> records;
    HashIds seen;
    std::size_t next_read = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Bytes& bytes = objects[i];
        const Checked::Object& object = checked.objects[i];
        // The index moves on for every readable object, before any skip below, or later objects
        // would get the wrong entry. With good, bad, good, the openings hold two entries: the
        // first object takes 0, the second none, the third 1.
        Opening* sealed = object.bad ? nullptr : &checked.openings.entries[next_read++];
        const Id& record_id = object.record_id;
        // Ids held already need no second copy. fetch_whole takes the ids held without their
        // entries out of this set, which lets those entries in again here.
        if (ids.contains(record_id) || refused.contains(record_id)) continue;
        // A repeat within this batch is dropped, as ids does not change until persist.
        if (!seen.insert(record_id).second) continue;
        if (!sealed) {
            core_log().warn("space {}: ignoring a bad object: {}", short_id(id), *object.bad);
            continue;
        }
        kept.push_back(std::move(*sealed));
        records.emplace_back(record_id, bytes);
    }
    // Opened ahead with other key pairs: the keys found through wraps are looked for again.
    const bool same_pairs = checked.opened && checked.openings.pairs == velkaron_space::space::fingerprints(key_pairs);

    // Without a space, any stored record means that what opens it has not come yet; with one,
    // entries waiting in its graph mean that others are lacking.
    const auto still_missing = [&] {
        return (!space && ids.size() > 0) || (space && !space->graph().waiting().empty());
    };
    if (kept.empty()) {
        out.more = still_missing();
        return out;
    }
    {
        // Storing comes before the space sees anything, so a failed append ends here with no entry
        // offered.
        if (auto stored = persist(records); !stored) return std::unexpected(stored.error());
        out.decoded = kept.size();
        if (!space) {
            std::vector<SealedEntry> entries;
            entries.reserve(kept.size());
            for (Opening& o : kept) entries.push_back(std::move(o.sealed));
            rebuild(std::move(entries), key_pairs, states);
            out.taken = out.decoded;
        } else {
            // Sorts one outcome; true when the space took the entry.
            auto sort = [&](velkaron_space::error::Result<Insertion> taken, SealedEntry& s) {
                if (taken) return true;
                switch (taken.error().kind()) {
                    case SpaceErrorKind::NoEpochKey:
                        keep_waiting(std::move(s));
                        break;
                    case SpaceErrorKind::WrongSpace:
                        keep_foreign(std::move(s));
                        break;
                    default:
                        core_log().warn("space {}: entry rejected: {}", short_id(id), taken.error().message());
                        refuse(s.sealed_id());
                        break;
                }
                return false;
            };
            if (kept.size() > ONE_BY_ONE) {
                // Keeps the outcome of a rebuild (nothing listed as taken at
                // once, every new entry counted) without receiving again what
                // the space holds.
                // An entry not taken keeps its sealed form, for sorting it.
                auto results = space->receive_all(std::span(kept), key_pairs, same_pairs);
                for (std::size_t i = 0; i < results.size(); ++i) sort(std::move(results[i]), kept[i].sealed);
                (void)open_pending(key_pairs);
                whole_again();
                out.taken = out.decoded;
            } else {
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    auto taken = space->receive(kept[i], key_pairs, same_pairs);
                    // Counted before taken is moved into sort, which must run on failures too and
                    // so stands first in the condition below.
                    const std::uint64_t count = taken ? placed_count(*taken) : 0;
                    if (sort(std::move(taken), kept[i].sealed) && count > 0) {
                        out.taken += count;
                        out.added.push_back(records[i].second);
                    }
                }
                // Entries that were waiting get another try now that this batch is in, and those
                // that open add to the count.
                out.taken += open_pending(key_pairs);
            }
            changes += 1;
        }
    }

    let_go_stored();
    if (fetching_whole) {
        whole_again();
    } else if (space) {
        // A stale light space needs its older entries in full, so fetching starts and the caller
        // is told to expect more.
        if (auto light = space->light(); light && light->stale) {
            fetch_whole();
            out.more = true;
        }
    }
    // Only ever sets the flag, so a true from the stale case above stays.
    if (still_missing()) out.more = true;
    return out;
}

}  // namespace velkarond::core
