// Objects that no entry of a held space names: found on request, deleted
// only when nothing leaves doubt about what the entries name.

#include <algorithm>

#include "blob/convergent.hpp"
#include "blob/index.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::cleanup {

namespace cleanup_unnamed {

using Visited = std::set<std::pair<Id32, Id32>>;

// One step of the walk. `index` says whether the object lists further objects and has to be
// opened; for others the id is all that is needed.
struct Item {
    Id32 id{};
    velkaron_blob::convergent::ChunkKey key;
    bool index = false;
};

// The references named now, without the old versions a pass dropped whose
// root is gone, and the core's reasons of doubt.
std::expected<std::pair<std::vector<BlobRef>, std::vector<std::string>>, Error> gather(daemon::Daemon& hub,
                                                                                      ObjectStore& store) {
    core::NamedBlobs named;
    std::set<Id32> live;
    {
        auto core = hub.core();
        named = core->named_blobs();
        // The live roots come from the same look at the core as the references, so the two agree.
        // The block ends before the ledger and the store are used.
        for (const auto& ref : all_live(space_blobs(*core))) live.insert(ref.id);
    }
    std::vector<BlobRef> refs;
    std::set<Id32> freed;
    {
        std::lock_guard g(hub.cleaner->ledger_mutex);
        freed = hub.cleaner->ledger.freed;
    }
    for (auto& ref : named.refs) {
        // A reference is left out when a pass dropped it, nothing live has the same root and the
        // store says for certain that it is gone. If the store cannot answer, the reference stays,
        // and a missing index then shows up as doubt.
        if (freed.contains(ref.id) && !live.contains(ref.id)) {
            auto has = store.has(ref.id);
            if (has && !*has) continue;
        }
        refs.push_back(std::move(ref));
    }
    return std::pair{std::move(refs), std::move(named.notes)};
}

}  // namespace cleanup_unnamed

// Walks from the references down through the indexes with its own stack, so depth costs no
// recursion. `into` and `visited` add up over calls, so a second call opens just what is new. An
// index counts as visited together with its key: the same id under another key is tried again.
// Missing and unreadable indexes are counted, not returned as errors; a failing store is an error.
std::expected<void, Error> named_into(ObjectStore& store, std::span<const BlobRef> refs, Named& into,
                                      std::set<std::pair<Id32, Id32>>& visited) {
    using cleanup_unnamed::Item;
    std::vector<Item> stack;
    for (const auto& ref : refs) stack.push_back(Item{ref.id, ref.key, ref.levels > 0});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        // Noted before the object is opened, so an index that is missing or unreadable is itself
        // still named.
        into.ids.insert(item.id);
        if (!item.index) continue;
        // The key is remembered by its hash only.
        if (!visited.emplace(item.id, velkaron_blob::object_id(item.key.bytes())).second) continue;
        auto got = store.get(item.id);
        if (!got) return std::unexpected(Error(got.error().message()));
        if (!*got) {
            ++into.missing;
            continue;
        }
        // A failed decryption and a failed decoding end in the same result and are both counted as
        // unreadable.
        auto plain = velkaron_blob::convergent::decrypt(item.key.bytes(), **got);
        auto index = plain ? velkaron_blob::index::Index::decode(*plain)
                           : std::expected<velkaron_blob::index::Index, velkaron_blob::error::BlobError>(
                                 std::unexpected(plain.error()));
        if (!index) {
            ++into.unreadable;
            continue;
        }
        // The level of the index tells what its entries are: above 0 they are indexes again, at 0
        // they are plain objects that end the walk.
        for (auto& e : index->entries) stack.push_back(Item{e.id, e.key, index->level > 0});
    }
    return {};
}

// A single walk with a fresh `visited`. The set is complete only if `missing` and `unreadable` are
// both 0, so a caller has to look at them.
std::expected<Named, Error> named_objects(ObjectStore& store, std::span<const BlobRef> refs) {
    Named out;
    std::set<std::pair<Id32, Id32>> visited;
    if (auto walked = named_into(store, refs, out, visited); !walked) return std::unexpected(walked.error());
    return out;
}

// An object younger than `min_age` is left out even though nothing names it, which gives an entry
// that is still to come time to name it.
std::expected<std::vector<Sized>, Error> unnamed_objects(ObjectStore& store, const IdSet& named, std::uint64_t now_ms,
                                                         std::chrono::milliseconds min_age) {
    auto listed = store.list();
    if (!listed) return std::unexpected(Error(listed.error().message()));
    std::vector<Sized> out;
    for (const auto& info : *listed) {
        if (named.contains(info.id) || !old_enough(info.modified_ns, now_ms, min_age)) continue;
        out.push_back(Sized{info.id, info.size});
    }
    return out;
}

// Finds the candidates, looks a second time if they are to be deleted, and deletes when no doubt
// is left. `judged` is not called, so all the locks stay held to the end and no clean-up pass or
// commit that takes them runs in between.
std::expected<Unnamed, Error> unnamed(daemon::Daemon& hub, bool delete_them) {
    auto locks = pass_locks(hub);
    if (!locks) return std::unexpected(locks.error());
    Cleaner& cleaner = (*locks)->cleaner;
    ObjectStore& store = (*locks)->store;

    auto first = cleanup_unnamed::gather(hub, store);
    if (!first) return std::unexpected(first.error());
    Named named;
    std::set<std::pair<Id32, Id32>> visited;
    if (auto walked = named_into(store, first->first, named, visited); !walked) return std::unexpected(walked.error());
    auto candidates = unnamed_objects(store, named.ids, core::now_ms(), cleaner.min_age);
    if (!candidates) return std::unexpected(candidates.error());

    std::vector<std::string> notes = std::move(first->second);
    // The walk and the listing take time, and the core can learn new entries meanwhile. A second
    // look just before the deletion takes out what they name.
    if (delete_them && !candidates->empty()) {
        auto second = cleanup_unnamed::gather(hub, store);
        if (!second) return std::unexpected(second.error());
        std::set<std::vector<std::uint8_t>> had;
        // Compared by the full encoding and not by id, so a known id with another key counts as
        // added and is walked too.
        for (const auto& ref : first->first) had.insert(ref.encode());
        std::vector<BlobRef> added;
        for (auto& ref : second->first) {
            if (!had.contains(ref.encode())) added.push_back(std::move(ref));
        }
        // With the same `named` and `visited` the new names join the old ones, and indexes already
        // opened are not read again. Their missing and unreadable counts add up as well.
        if (auto walked = named_into(store, added, named, visited); !walked) return std::unexpected(walked.error());
        std::erase_if(*candidates, [&](const Sized& c) { return named.ids.contains(c.id); });
        notes = std::move(second->second);
    }

    Unnamed out;
    out.unsure = std::move(notes);
    const std::string tail = " so what they name cannot be told from what nothing names";
    // An index that cannot be opened may name some of the candidates, so a single one is enough to
    // stop the deletion of them all.
    if (named.missing > 0) {
        out.unsure.push_back(std::to_string(named.missing) + " indexes that entries name are not on this device," + tail);
    }
    if (named.unreadable > 0) {
        out.unsure.push_back(std::to_string(named.unreadable) + " indexes that entries name cannot be read here," + tail);
    }
    // What could be deleted. These figures stand when no deletion was asked for or a doubt
    // prevents it.
    for (const auto& c : *candidates) {
        ++out.objects;
        out.bytes += c.size;
    }
    if (delete_them && out.unsure.empty()) {
        out.deleted = true;
        // Counted again from zero, so the reply gives what was really removed and not what was
        // planned.
        out.objects = 0;
        out.bytes = 0;
        for (const auto& c : *candidates) {
            auto removed = store.remove(c.id);
            if (!removed) return std::unexpected(Error(removed.error().message()));
            if (*removed) {
                ++out.objects;
                out.bytes += c.size;
            }
        }
        if (out.objects > 0) log().info("deleted {} objects ({} bytes) that nothing named", out.objects, out.bytes);
    }
    return out;
}

}  // namespace velkarond::cleanup
