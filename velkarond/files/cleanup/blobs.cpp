// What the held spaces name, the objects of a blob that the store holds, and
// the plan of a pass: what to free now and what may be emptied.

#include <algorithm>
#include <utility>

#include "blob/convergent.hpp"
#include "blob/index.hpp"
#include "space/files.hpp"
#include "velkarond/fetch/wanted.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::cleanup {

namespace cleanup_blobs {

using velkaron_space::entry::SpaceOpBody;

// Every operation of the space's readable entries, in the space's order.
template <class F>
void each_op(const core::Holder& holder, F&& f) {
    // The space is dereferenced without a test, so callers must return early for a holder that has
    // none.
    const auto& space = *holder.space;
    for (const auto& entry_id : space.graph().sequence()) {
        const auto* entry = space.entry(entry_id);
        // The sequence can name an entry that is not readable here; its operations are left out
        // and the walk goes on.
        if (!entry) continue;
        for (const auto& op : entry->ops()) f(op);
    }
}

// One object still to visit: the key opens it, and `index` tells whether it lists further objects
// or is plain content.
struct Item {
    Id32 id{};
    velkaron_blob::convergent::ChunkKey key;
    bool index = false;
};

Error store_error(const velkaron_blob::store::IoError& e) { return Error(e.message()); }

// The objects a reference names, each id held once, into `set`.
std::expected<void, Error> walk_held(ObjectStore& store, const BlobRef& ref, IdSet& set) {
    std::vector<Item> stack;
    // With zero levels the root is itself the content, so it is counted but not opened.
    stack.push_back(Item{ref.id, ref.key, ref.levels > 0});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        // `set` is both the result and the record of visits. Since callers reuse it across
        // references, a subtree shared by two blobs is read once.
        if (set.contains(item.id)) continue;
        auto has = store.has(item.id);
        if (!has) return std::unexpected(store_error(has.error()));
        // What lies below an object can be learnt only by reading it, so the branch ends at one
        // the store lacks.
        if (!*has) continue;
        set.insert(item.id);
        if (!item.index) continue;
        auto got = store.get(item.id);
        if (!got) return std::unexpected(store_error(got.error()));
        // The object can vanish between the two calls; its id stays in the set but it leads no
        // further.
        if (!*got) continue;
        auto plain = velkaron_blob::convergent::decrypt(item.key.bytes(), **got);
        // An index that does not open or decode still counts as held, and only its children are
        // unknown. Store errors, by contrast, end the walk.
        if (!plain) continue;
        auto index = velkaron_blob::index::Index::decode(*plain);
        if (!index) continue;
        // An index of level 1 lists further indexes, one of level 0 lists chunks, which are
        // counted without being read.
        for (auto& e : index->entries) stack.push_back(Item{e.id, e.key, index->level > 0});
    }
    return {};
}

// `set` is taken by value, so a caller can start from an earlier result and keep that one
// unchanged.
std::expected<IdSet, Error> held_of(ObjectStore& store, std::span<const BlobRef> refs, IdSet set = {}) {
    for (const auto& ref : refs) {
        if (auto walked = walk_held(store, ref, set); !walked) return std::unexpected(walked.error());
    }
    return set;
}

}  // namespace cleanup_blobs

std::map<Id32, BlobRef> known_blobs(const core::Holder& holder) {
    namespace files = velkaron_space::files;
    std::map<Id32, BlobRef> out;
    if (!holder.space) return out;
    const auto take = [&](const velkaron_encoding::value::Value& value) {
        const auto content = files::Content::from_value(value);
        if (!content || !content->as_blob()) return;
        auto ref = velkaron_blob::reference::from_space(*content->as_blob());
        // When several operations name the same root, the reference from the latest in the
        // sequence wins.
        if (ref) out.insert_or_assign(ref->id, std::move(*ref));
    };
    cleanup_blobs::each_op(holder, [&](const velkaron_space::entry::SpaceOp& op) {
        if (const auto* create = op.get_if<cleanup_blobs::SpaceOpBody::Create>()) {
            // Field 1 is the one read as file content; history_blobs looks at the other fields
            // too.
            if (const auto* v = create->fields.get(1)) take(*v);
        } else if (const auto* set = op.get_if<cleanup_blobs::SpaceOpBody::Set>()) {
            if (set->field == 1 && set->value) take(*set->value);
        }
    });
    return out;
}

std::map<Id32, BlobRef> history_blobs(const core::Holder& holder) {
    std::map<Id32, BlobRef> out;
    if (!holder.space) return out;
    BlobRefs refs;
    cleanup_blobs::each_op(holder, [&](const velkaron_space::entry::SpaceOp& op) {
        if (const auto* create = op.get_if<cleanup_blobs::SpaceOpBody::Create>()) {
            for (const auto& [field, value] : create->fields.fields()) refs_in(value, refs);
        } else if (const auto* set = op.get_if<cleanup_blobs::SpaceOpBody::Set>()) {
            if (set->value) refs_in(*set->value, refs);
        }
    });
    // emplace keeps what is already there, so a reference found by the search through all fields
    // wins over one from known_blobs with the same root.
    for (const auto& ref : refs.list()) out.emplace(ref.id, ref);
    for (auto& [root, ref] : known_blobs(holder)) out.emplace(root, std::move(ref));
    return out;
}

std::vector<SpaceBlobs> space_blobs(const core::Core& core) {
    std::vector<SpaceBlobs> out;
    for (const auto& [id, holder] : core.holders) {
        if (!holder.space) continue;
        out.push_back(SpaceBlobs{id, fetch::current_refs(*holder.space), history_blobs(holder)});
    }
    return out;
}

std::vector<BlobRef> all_live(std::span<const SpaceBlobs> spaces) {
    std::vector<BlobRef> out;
    std::set<Id32> seen;
    for (const auto& s : spaces) {
        for (const auto& ref : s.current) {
            if (seen.insert(ref.id).second) out.push_back(ref);
        }
    }
    return out;
}

std::expected<void, Error> held_objects(ObjectStore& store, const BlobRef& ref, IdSet& set) {
    return cleanup_blobs::walk_held(store, ref, set);
}

std::expected<Plan, Error> plan(ObjectStore& store, std::span<const BlobRef> live, std::span<const BlobRef> kept,
                                std::span<const BlobRef> dropped, const std::optional<OnDemand>& on_demand,
                                std::uint64_t now_ms, std::chrono::milliseconds min_age) {
    using cleanup_blobs::held_of;
    // S1 is what current files need, S2 adds the old versions still kept, S3 is what the dropped
    // versions name. The three may overlap, because blobs can share chunks.
    auto s1 = held_of(store, live);
    if (!s1) return std::unexpected(s1.error());
    // Starting from a copy of S1 makes S2 a superset of it, which the test for dropped objects
    // relies on.
    auto s2 = held_of(store, kept, *s1);
    if (!s2) return std::unexpected(s2.error());
    auto s3 = held_of(store, dropped);
    if (!s3) return std::unexpected(s3.error());
    IdSet files;
    IdSet pinned;
    if (on_demand) {
        auto f = held_of(store, on_demand->files);
        if (!f) return std::unexpected(f.error());
        files = std::move(*f);
        auto p = held_of(store, on_demand->pinned);
        if (!p) return std::unexpected(p.error());
        pinned = std::move(*p);
    }
    // Listed after the walks, so an object that arrives in between is in none of the sets and is
    // left alone.
    auto listed = store.list();
    if (!listed) return std::unexpected(cleanup_blobs::store_error(listed.error()));

    Plan out;
    struct Candidate {
        Sized item;
        std::int64_t modified_ns = 0;
    };
    std::vector<Candidate> candidates;
    std::uint64_t candidate_bytes = 0;
    for (const auto& info : *listed) {
        const bool in1 = s1->contains(info.id);
        const bool in2 = s2->contains(info.id);
        const bool in3 = s3->contains(info.id);
        const bool dropped_only = in3 && !in2;  // S2 holds S1
        // Counted before the age test, so the figure covers young objects too. With 100 bytes
        // live, 40 only kept and 30 only dropped, it is 70, of which 30 can be freed.
        if ((in2 && !in1) || dropped_only) out.old_bytes += info.size;
        // A young object may belong to a write whose reference is not in the space yet, so it is
        // neither freed nor emptied.
        if (!old_enough(info.modified_ns, now_ms, min_age)) continue;
        if (dropped_only) {
            out.free.push_back(Sized{info.id, info.size});
            out.free_bytes += info.size;
        } else if (in1 && on_demand && files.contains(info.id) && !pinned.contains(info.id)) {
            candidates.push_back(Candidate{Sized{info.id, info.size}, info.modified_ns});
            candidate_bytes += info.size;
        }
    }
    // Candidates of 10, 7 and 5 bytes against a budget of 15 give an excess of 7. The plan then
    // lists all three, oldest first, and not just enough to cover the excess. A total equal to the
    // budget empties nothing.
    if (on_demand && candidate_bytes > on_demand->budget) {
        out.excess = candidate_bytes - on_demand->budget;
        std::ranges::stable_sort(candidates, {}, &Candidate::modified_ns);
        for (const auto& c : candidates) out.empty.push_back(c.item);
    }
    return out;
}

}  // namespace velkarond::cleanup
