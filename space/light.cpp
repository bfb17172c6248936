// The light holder's file: skeletons stored against tables of their repeated values, and the
// reader that checks every field before anything is built from it.

#include "space/light.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "identity/dag.hpp"

namespace velkaron_space::space {

namespace {

using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

std::unexpected<error::Error> malformed() {
    return std::unexpected(error::Error::malformed(light::FILE_DETAIL));
}

template <class E>
std::unexpected<error::Error> fail(E e) {
    return std::unexpected(error::Error(std::move(e)));
}

// A table position: present as an unsigned integer and below the table's length.
Result<std::uint64_t> position(const Record& record, std::uint64_t field, std::size_t length) {
    auto n = record.opt_uint(field);
    if (!n) return fail(std::move(n.error()));
    // A missing position and one past the table's end both fail here, so callers may index the
    // table with the result unchecked.
    if (!*n || **n >= length) return malformed();
    return **n;
}

}  // namespace

std::string_view Stale::shown() const noexcept {
    switch (kind) {
        case Kind::NotAfter:
            return "not after";
        case Kind::ValidityChanged:
            return "validity";
        case Kind::Succeeded:
            break;
    }
    // Succeeded leaves the switch to reach this line, which also gives the function a return value
    // after the switch.
    return "succeeded";
}

// The tables fill up while the skeletons are turned into records, so they go into the top record
// only after that loop. The order of the skeletons matters, because parents are written as indexes
// into it.
std::vector<std::uint8_t> LightParts::encode() const {
    light::Table<32> authors;
    light::Table<32> signers;
    light::Table<32> cites;
    light::Table<16> epochs;
    std::unordered_map<Id32, std::uint64_t, state::IdHash> placed;
    placed.reserve(skeletons.size());

    List records;
    records.reserve(skeletons.size());
    for (std::size_t i = 0; i < skeletons.size(); ++i) {
        const SpaceEntry& s = skeletons[i];
        List parents;
        parents.reserve(s.parents().size());
        for (const Id32& p : s.parents()) {
            // A parent already written becomes its index, and any other keeps its full 32-byte id.
            // If A is skeleton 0 and B has the parents A and X, with X not written before it, B
            // stores 0 and then the bytes of X.
            auto at = placed.find(p);
            if (at != placed.end())
                parents.emplace_back(at->second);
            else
                parents.emplace_back(p);
        }
        Record r;
        r.insert(1, s.id());
        r.insert(2, Value(std::move(parents)));
        // Each distinct value is stored once and named by position: the authors X, Y, X are
        // written as 0, 1, 0 beside the table [X, Y].
        r.insert(3, authors.place(s.author()));
        r.insert(4, signers.place(s.signer()));
        r.insert(5, cites.place(s.cites()));
        r.insert(6, epochs.place(s.epoch()));
        // Time and ops are left out when there are none, and decode() reads both as optional
        // fields.
        if (s.time()) r.insert(7, *s.time());
        if (!s.ops().empty()) {
            List ops;
            ops.reserve(s.ops().size());
            for (const auto& op : s.ops()) ops.emplace_back(op.record());
            r.insert(8, Value(std::move(ops)));
        }
        records.emplace_back(std::move(r));
        // Entered after this skeleton's own parents were looked up, so an index always points to
        // an earlier record, which is what decode() demands.
        placed[s.id()] = i;
    }

    List front;
    front.reserve(frontier.size());
    for (const Id32& id : frontier) front.emplace_back(id);
    std::vector<std::uint8_t> sealed;
    sealed.reserve(by_id.size() * 32);
    // The ids are joined into one byte string without separators; decode() cuts it every 32 bytes,
    // so their order is kept.
    for (const Id32& id : by_id) sealed.insert(sealed.end(), id.begin(), id.end());

    Record top;
    top.insert(1, Value(std::move(front)));
    if (checkpoint) top.insert(2, *checkpoint);
    top.insert(3, state);
    top.insert(4, Value(std::move(records)));
    top.insert(5, Value(std::move(sealed)));
    top.insert(6, valid_before);
    top.insert(7, authors.value());
    top.insert(8, signers.value());
    top.insert(9, cites.value());
    top.insert(10, epochs.value());
    return top.encode();
}

// Returns either the complete parts or the first error, so a caller does not get a half-read file.
// The space id comes from the caller because the encoded form does not hold it.
Result<LightParts> LightParts::decode(std::span<const std::uint8_t> bytes, const Id32& space) {
    auto decoded = Record::decode(bytes);
    if (!decoded) return malformed();
    const Record& top = *decoded;

    // The four tables are read before the skeletons, since each position in a skeleton is checked
    // against the length of its table.
    auto authors = light::ids<32>(top, 7);
    if (!authors) return std::unexpected(std::move(authors.error()));
    auto signers = light::ids<32>(top, 8);
    if (!signers) return std::unexpected(std::move(signers.error()));
    auto cites = light::ids<32>(top, 9);
    if (!cites) return std::unexpected(std::move(cites.error()));
    auto epochs = light::ids<16>(top, 10);
    if (!epochs) return std::unexpected(std::move(epochs.error()));

    LightParts parts;
    auto items = top.opt_list(4);
    if (!items) return fail(std::move(items.error()));
    if (*items) {
        parts.skeletons.reserve((*items)->size());
        for (const Value& item : **items) {
            const Record* r = item.as_record();
            if (!r) return malformed();

            auto parent_items = r->list(2);
            if (!parent_items) return fail(std::move(parent_items.error()));
            std::vector<Id32> parents;
            parents.reserve(parent_items->size());
            for (const Value& p : *parent_items) {
                if (const auto* n = p.as_int()) {
                    // The bound is the number of skeletons read so far, so a parent can point only
                    // backwards: in the third record 0 and 1 pass, while 2, the record itself, is
                    // malformed.
                    if (n->is_negative() ||
                        static_cast<std::uint64_t>(n->get()) >= parts.skeletons.size())
                        return malformed();
                    parents.push_back(parts.skeletons[static_cast<std::size_t>(n->get())].id());
                } else if (const auto* b = p.as_bytes(); b && b->size() == 32) {
                    Id32 id;
                    std::memcpy(id.data(), b->data(), 32);
                    parents.push_back(id);
                } else {
                    return malformed();
                }
            }

            auto epoch = r->uint(6);
            if (!epoch) return fail(std::move(epoch.error()));
            // The epoch is checked here by hand, with the same bound that position() applies to
            // the other three tables.
            if (*epoch >= epochs->size()) return malformed();

            std::vector<entry::SpaceOp> ops;
            auto op_items = r->opt_list(8);
            // A missing list leaves ops empty, matching encode(), which omits an empty one.
            if (!op_items) return fail(std::move(op_items.error()));
            if (*op_items) {
                ops.reserve((*op_items)->size());
                for (const Value& op : **op_items) {
                    const Record* op_record = op.as_record();
                    if (!op_record) return malformed();
                    ops.push_back(entry::SpaceOp::read(*op_record));
                }
            }

            auto id = r->bytes_n<32>(1);
            if (!id) return fail(std::move(id.error()));
            auto signer = position(*r, 4, signers->size());
            if (!signer) return std::unexpected(std::move(signer.error()));
            auto author = position(*r, 3, authors->size());
            if (!author) return std::unexpected(std::move(author.error()));
            auto cited = position(*r, 5, cites->size());
            if (!cited) return std::unexpected(std::move(cited.error()));
            auto time = r->opt_uint(7);
            if (!time) return fail(std::move(time.error()));

            // All four positions are in range by now, so the table lookups need no further test.
            // The id is the one stored in field 1, and once the skeleton is pushed, later records
            // can name it by index.
            parts.skeletons.push_back(SpaceEntry::make_skeleton(
                space, std::move(parents), (*authors)[*author], (*cites)[*cited], std::move(ops),
                *time, (*epochs)[*epoch], *id, (*signers)[*signer]));
        }
    }

    auto sealed = top.bytes(5);
    if (!sealed) return fail(std::move(sealed.error()));
    // The string must hold whole ids: 64 bytes make two, and 40 bytes are malformed.
    if (sealed->size() % 32 != 0) return malformed();
    parts.by_id.resize(sealed->size() / 32);
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!sealed->empty()) std::memcpy(parts.by_id.data(), sealed->data(), sealed->size());

    // An absent frontier reads as an empty one, as ids() treats any absent list, whereas the
    // fields 3, 5 and 6 must be present.
    auto frontier = light::ids<32>(top, 1);
    if (!frontier) return std::unexpected(std::move(frontier.error()));
    parts.frontier = std::move(*frontier);

    auto checkpoint = top.opt_bytes_n<32>(2);
    if (!checkpoint) return fail(std::move(checkpoint.error()));
    parts.checkpoint = *checkpoint;

    const Value* state = top.get(3);
    // Only checked to be a record; what it holds is copied without a look inside.
    if (!state || !state->is_record()) return malformed();
    parts.state = *state->as_record();

    auto valid_before = top.bytes_n<32>(6);
    if (!valid_before) return fail(std::move(valid_before.error()));
    parts.valid_before = *valid_before;
    return parts;
}

}  // namespace velkaron_space::space

namespace velkaron_space::light {

using velkaron_encoding::value::List;

template <std::size_t N>
std::size_t Table<N>::ItemHash::operator()(const Item& item) const noexcept {
    // Seeded like the entry graph's id hash: peers choose these values.
    std::uint64_t h = velkaron_identity::dag::id_hash_seed();
    // Takes eight bytes a round, two rounds for N = 16 and four for N = 32. N must be a multiple
    // of 8, or the last memcpy would read past the item.
    for (std::size_t i = 0; i < N; i += 8) {
        std::uint64_t w;
        // The word is in the machine's own byte order, which does no harm because the hash is not
        // written out; positions come from items_.
        std::memcpy(&w, item.data() + i, sizeof w);
        h ^= w;
        h *= 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

template <std::size_t N>
std::uint64_t Table<N>::place(const Item& item) {
    // The position offered is the current length of items_, taken before the push. For a known
    // item try_emplace changes nothing and the old position is returned, so index_ and items_ stay
    // in step.
    auto [at, added] = index_.try_emplace(item, items_.size());
    if (added) items_.push_back(item);
    return at->second;
}

// Lists the items in order of first appearance, so an item's index in the list is the position
// place() gave out.
template <std::size_t N>
Value Table<N>::value() const {
    List out;
    out.reserve(items_.size());
    for (const Item& item : items_) out.emplace_back(item);
    return Value(std::move(out));
}

template <std::size_t N>
error::Result<std::vector<std::array<std::uint8_t, N>>> ids(const Record& record,
                                                            std::uint64_t field) {
    auto list = record.opt_list(field);
    if (!list) return std::unexpected(error::Error(std::move(list.error())));
    std::vector<std::array<std::uint8_t, N>> out;
    // An absent field is not an error and gives an empty table; a position into that table then
    // fails in position().
    if (!*list) return out;
    out.reserve((*list)->size());
    for (const Value& item : **list) {
        const auto* b = item.as_bytes();
        // One item of the wrong type or length fails the whole list, since dropping it would shift
        // the positions of those after it.
        if (!b || b->size() != N) return std::unexpected(error::Error::malformed(FILE_DETAIL));
        auto& id = out.emplace_back();
        std::memcpy(id.data(), b->data(), N);
    }
    return out;
}

// The template bodies are in this source file, so other files can link only to the sizes
// instantiated here. A table of another size needs its own lines.
template class Table<16>;
template class Table<32>;
template error::Result<std::vector<std::array<std::uint8_t, 16>>> ids<16>(const Record&,
                                                                          std::uint64_t);
template error::Result<std::vector<std::array<std::uint8_t, 32>>> ids<32>(const Record&,
                                                                          std::uint64_t);

}  // namespace velkaron_space::light
