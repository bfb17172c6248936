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

std::uint64_t placed_count(const Insertion& taken) {
    return taken.kind == Insertion::Kind::Placed ? taken.ids.size() : 0;
}

}  // namespace

Result<Ingested> Holder::ingest(std::span<const Bytes> objects, KeyPairs key_pairs, States states) {
    Ingested out;
    std::vector<SealedEntry> kept;
    std::vector<std::pair<Id, Bytes>> records;
    HashIds seen;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Bytes& bytes = objects[i];
        const Id record_id = velkaron_crypto::derive::hash(bytes);
        if (ids.contains(record_id) || refused.contains(record_id)) continue;
        if (!seen.insert(record_id).second) continue;
        auto sealed = SealedEntry::decode(bytes);
        if (!sealed) {
            core_log().warn("space {}: ignoring a bad object: {}", short_id(id), sealed.error().message());
            continue;
        }
        kept.push_back(std::move(*sealed));
        records.emplace_back(record_id, bytes);
    }

    const auto still_missing = [&] {
        return (!space && ids.size() > 0) || (space && !space->graph().waiting().empty());
    };
    if (kept.empty()) {
        out.more = still_missing();
        return out;
    }
    {
        if (auto stored = persist(records); !stored) return std::unexpected(stored.error());
        out.decoded = kept.size();
        if (!space) {
            rebuild(std::move(kept), key_pairs, states);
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
                std::vector<SealedEntry> copies = kept;
                auto results = space->receive_all(std::move(copies), key_pairs);
                for (std::size_t i = 0; i < results.size(); ++i) sort(std::move(results[i]), kept[i]);
                (void)open_pending(key_pairs);
                whole_again();
                out.taken = out.decoded;
            } else {
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    auto taken = space->receive(kept[i], key_pairs);
                    const std::uint64_t count = taken ? placed_count(*taken) : 0;
                    if (sort(std::move(taken), kept[i]) && count > 0) {
                        out.taken += count;
                        out.added.push_back(records[i].second);
                    }
                }
                out.taken += open_pending(key_pairs);
            }
            changes += 1;
        }
    }

    if (fetching_whole) {
        whole_again();
    } else if (space) {
        if (auto light = space->light(); light && light->stale) {
            fetch_whole();
            out.more = true;
        }
    }
    if (still_missing()) out.more = true;
    return out;
}

}  // namespace velkarond::core
