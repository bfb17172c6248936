// The copy checks' random source, pool of blob references and judge.

#include "velkarond/copies/sampling.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "blob/convergent.hpp"
#include "blob/index.hpp"
#include "crypto/random.hpp"

namespace velkarond::copies {

// Takes its start from the system's random source and does no mixing of its own, since next()
// mixes on every call.
Rng Rng::seeded() {
    const auto bytes = velkaron_crypto::random::random_bytes<8>();
    std::uint64_t v = 0;
    // The lowest byte comes first, so the bytes 01 02 and six zeros would give 0x0201 on any
    // machine.
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return Rng{v};
}

// The result depends on the state alone, so two equal Rng values give the same draws. A copy that
// was drawn from has to replace the original, or the same numbers come again.
std::uint64_t Rng::next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly; the largest result is (2^53 - 1) /
// 2^53, still below 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::optional<std::uint64_t> born(const std::filesystem::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return std::nullopt;
    // The call can succeed on a filesystem that keeps no creation time, so the mask is read as
    // well. A negative second count would wrap to a huge time in the cast below.
    if (!(info.stx_mask & STATX_BTIME) || info.stx_btime.tv_sec < 0) return std::nullopt;
    // 12 s and 345678901 ns become 12345 ms.
    return static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000 + info.stx_btime.tv_nsec / 1'000'000;
}

void Pool::set_refs(std::vector<BlobRef> refs, std::uint64_t now, const BornOf& born_of_id) {
    std::vector<BlobRef> kept;
    std::set<ObjectId> seen;
    for (auto& r : refs) {
        if (seen.insert(r.id).second) kept.push_back(std::move(r));
    }
    std::map<ObjectId, std::uint64_t> times;
    for (const auto& r : kept) {
        if (auto old = born_.find(r.id); old != born_.end()) {
            // Keeping the earlier time lets a blob go on ageing across rounds, even when its file
            // has been written anew since.
            times.emplace(r.id, old->second);
        } else {
            const auto at = born_of_id(r.id);
            times.emplace(r.id, at ? std::min(*at, now) : now);
        }
    }
    // Swapped in last, as the loop above still reads the old times; ids no longer referenced lose
    // theirs here. The weights hold indexes into the old references, so select must run before the
    // next sample.
    refs_ = std::move(kept);
    born_ = std::move(times);
}

void Pool::set_refs(std::vector<BlobRef> refs, std::uint64_t now, velkaron_blob::store::FsStore& store) {
    set_refs(std::move(refs), now, [&store](const ObjectId& id) { return born(store.path_of(id)); });
}

std::optional<std::uint64_t> Pool::born_of(const ObjectId& id) const {
    if (auto it = born_.find(id); it != born_.end()) return it->second;
    return std::nullopt;
}

void Pool::select(std::uint64_t now, std::uint64_t min_age) {
    weights_.clear();
    weights_.reserve(refs_.size());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < refs_.size(); ++i) {
        // Sizes of 100 and 200000 bytes weigh 1 and 4, giving the cumulative sums 1 and 5.
        sum += refs_[i].size / 65536 + 1;
        bool old_enough = false;
        // A born time ahead of now counts as age 0 instead of wrapping to a huge age.
        if (auto at = born_of(refs_[i].id)) old_enough = (now > *at ? now - *at : 0) >= min_age;
        weights_.push_back({sum, i, old_enough});
    }
}

std::size_t Pool::eligible() const {
    return static_cast<std::size_t>(std::ranges::count_if(weights_, [](const Weight& w) { return w.eligible; }));
}

namespace {

// The entry of an index node whose weight range holds w; a len of 0 weighs 1.
const velkaron_blob::index::IndexEntry& entry_at(const velkaron_blob::index::Index& node, std::uint64_t w) {
    // With lengths 0 and 5 the weights are 1 and 5: w = 0 falls in the first entry, and w = 3
    // becomes 2 and falls in the second.
    for (const auto& e : node.entries) {
        const std::uint64_t weight = e.len == 0 ? 1 : e.len;
        if (w < weight) return e;
        w -= weight;
    }
    // Reached when w is not below the sum of the weights; the caller's modulo rules that out. The
    // node must have an entry.
    return node.entries.back();
}

}  // namespace

std::vector<Asked> Pool::sample(std::size_t count, Rng& rng, ObjectStore& store) const {
    std::vector<Asked> out;
    if (weights_.empty() || count == 0) return out;
    const std::uint64_t total = weights_.back().cumulative;
    // Draws may hit a piece already taken, so the bound ends the loop when a small pool has fewer
    // than count pieces.
    for (std::size_t draw = 0; draw < 4 * count && out.size() < count; ++draw) {
        const std::uint64_t r = rng.next() % total;
        // The first sum above r: with sums 1 and 5, r = 0 picks the first blob and 1 to 4 the
        // second.
        const auto hit = std::ranges::upper_bound(weights_, r, {}, &Weight::cumulative);
        const BlobRef& blob = refs_[hit->index];
        ObjectId id = blob.id;
        velkaron_blob::convergent::ChunkKey key = blob.key;
        for (std::uint64_t step = 0; step < blob.levels; ++step) {
            auto got = store.get(id);
            // Wherever the walk down stops, id still names the node it reached, and that node
            // becomes the piece. An index node that cannot be read here is thus asked for itself.
            if (!got || !*got) break;
            auto plain = velkaron_blob::convergent::decrypt(key.bytes(), **got);
            if (!plain) break;
            auto node = velkaron_blob::index::Index::decode(*plain);
            if (!node || node->entries.empty()) break;
            // Index nodes need checking too: one with 3 entries is itself chosen 1 time in 4.
            if (rng.next() % (node->entries.size() + 1) == 0) break;
            std::uint64_t weights = 0;
            for (const auto& e : node->entries) weights += e.len == 0 ? 1 : e.len;
            const auto& child = entry_at(*node, rng.next() % weights);
            id = child.id;
            key = child.key;
        }
        if (auto it = std::ranges::find(out, id, &Asked::id); it != out.end()) {
            // Two blobs can share a piece; it must be held as soon as one of them is old enough.
            it->eligible = it->eligible || hit->eligible;
        } else {
            out.push_back({hit->eligible, id});
        }
    }
    return out;
}

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u{";
            out += digits[(c >> 4) & 0xf];
            out += digits[c & 0xf];
            out += '}';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string Outcome::debug() const {
    switch (kind) {
        case Kind::Passed:
            return "Passed";
        case Kind::Failed:
            return "Failed(" + quoted(text) + ")";
        case Kind::Copying:
            return "Copying(" + quoted(text) + ")";
        case Kind::Unanswered:
            break;
    }
    return "Unanswered(" + quoted(text) + ")";
}

// Failures outrank everything else: one eligible piece lacking or one damaged fails the check,
// however many are good. A new piece that is lacking counts as fresh, but a damaged one counts
// against the holder at any age.
Outcome judge(std::span<const Asked> asked, std::span<const BlobItem> items, bool own) {
    const auto n = std::to_string(asked.size());
    std::uint64_t lacking = 0, damaged = 0, fresh = 0, good = 0;
    bool any_eligible = false;
    for (const auto& piece : asked) {
        any_eligible = any_eligible || piece.eligible;
        const auto item = std::ranges::find(items, piece.id, &BlobItem::id);
        // A piece left out of the answer and one answered without bytes are treated alike.
        if (item == items.end() || !item->bytes) {
            (piece.eligible ? lacking : fresh) += 1;
        } else if (velkaron_blob::object_id(*item->bytes) == piece.id) {
            ++good;
        } else {
            ++damaged;
        }
    }
    if (lacking > 0 || damaged > 0) {
        std::string text;
        if (lacking > 0) {
            text = own ? "missing " + std::to_string(lacking) + " of the " + n + " pieces of your files checked"
                       : "did not have " + std::to_string(lacking) + " of the " + n +
                             " pieces of your files asked for";
        }
        if (damaged > 0) {
            if (!text.empty()) text += ", and ";
            text += own ? std::to_string(damaged) + " of the " + n + " pieces checked are damaged"
                        : "sent " + std::to_string(damaged) + " of the " + n + " pieces damaged";
        }
        return Outcome::failed(std::move(text));
    }
    if (fresh > 0) {
        // Nothing is lacking or damaged here, so the eligible pieces all arrived intact; new files
        // still on their way do not spoil that pass.
        if (good > 0 && any_eligible) return Outcome::passed();
        return Outcome::copying(own ? std::to_string(fresh) + " of the " + n +
                                          " pieces checked are of new files not here yet"
                                    : "does not have " + std::to_string(fresh) + " of the " + n +
                                          " pieces asked for yet, of new files");
    }
    // Also the result when no piece was asked for.
    return Outcome::passed();
}

}  // namespace velkarond::copies
