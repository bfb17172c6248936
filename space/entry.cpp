// Space entries: reading a signed object through the checks in their order, the skeleton, the
// wraps hash and the entry builder.

#include "space/entry.hpp"

#include <algorithm>
#include <set>

#include "crypto/derive.hpp"
#include "space/entry_text.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::entry {

namespace derive = velkaron_crypto::derive;
namespace field = numbers::entry_field;
namespace op_number = numbers::op;
using velkaron_encoding::value::List;

namespace {

// Lets a failed check return the same way from functions with different Result types.
std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

// Used both when writing a body and when deciding whether a read one can be written again; the two
// uses must agree, or an entry's bytes would change.
constexpr std::uint64_t MAX_INT = (std::uint64_t{1} << 60) - 1;

// The body record in field order (field 6 only below 2^60): what a builder signs, and what a
// held entry writes again when its signed object is asked for.
Record body_of(const std::optional<Id32>& space, std::span<const Id32> parents,
               const Id32& author, const Id32& cites, std::span<const SpaceOp> ops,
               const std::optional<std::uint64_t>& time, const EpochId& epoch,
               const std::optional<Id32>& wraps_hash) {
    Record r = Record().with(field::KIND, numbers::SPACE_ENTRY_KIND);
    // A genesis entry has no space field; its absence is how from_signed() tells one.
    if (space) r.insert(field::SPACE, *space);
    // Left out rather than written empty, since from_signed() refuses an empty parents field with
    // or without a space.
    if (!parents.empty()) {
        List list;
        list.reserve(parents.size());
        for (const Id32& p : parents) list.emplace_back(p);
        r.insert(field::PARENTS, Value(std::move(list)));
    }
    r.insert(field::AUTHOR, author);
    r.insert(field::CITES, cites);
    // The ops field is written even with no ops, so a body signed without that field cannot be
    // reproduced here and is kept whole instead.
    List list;
    list.reserve(ops.size());
    for (const SpaceOp& op : ops) list.emplace_back(op.record());
    r.insert(field::OPS, Value(std::move(list)));
    // A larger time is dropped without an error: 2^60 - 1 is written, 2^60 is not.
    if (time && *time <= MAX_INT) r.insert(field::TIME, *time);
    r.insert(field::EPOCH, epoch);
    if (wraps_hash) r.insert(field::WRAPS_HASH, *wraps_hash);
    return r;
}

}  // namespace

// The body is held in a local because the record goes on by reference while the object itself is
// moved away.
Result<SpaceEntry> SpaceEntry::from_signed(SignedObject signed_object) {
    const auto body = signed_object.body();
    return from_signed(std::move(signed_object), body.record());
}

// `body` has to be the record of this very object: the id and signature come from the object, the
// fields from the record. The checks run in a fixed order and the first to fail decides the error,
// so moving one changes what a caller sees for an entry with several faults.
Result<SpaceEntry> SpaceEntry::from_signed(SignedObject signed_object, const Record& body) {

    auto kind = body.kind();
    if (!kind) return fail(kind.error());
    if (kind->as_number() != numbers::SPACE_ENTRY_KIND)
        return fail(Error::malformed("not a space entry"));

    // Has to come before front() below, which needs a signature to be there.
    if (signed_object.signatures().size() != 1)
        return fail(Error::malformed("an entry has exactly one signature"));
    // The object id is both what the signature covers and the entry id: hash the body once.
    const Id32 id = signed_object.id();
    const auto& signature = signed_object.signatures().front();
    if (!velkaron_crypto::sign::verify(
            signature.key, velkaron_encoding::signed_::signing_message(id), signature.signature))
        return fail(Error::bad_signature());

    SpaceEntry entry;
    Origin origin;
    auto space = body.opt_bytes_n<32>(field::SPACE);
    if (!space) return fail(space.error());
    origin.space = *space;

    // Presence is noted apart from the contents: a genesis entry with an empty parents list is
    // refused, though its parents_ would look the same as with no field.
    const bool has_parent_field = body.contains(field::PARENTS);
    if (has_parent_field) {
        auto list = body.list(field::PARENTS);
        if (!list) return fail(list.error());
        entry.parents_.reserve(list->size());
        for (const Value& item : *list) {
            const auto* b = item.as_bytes();
            if (!b || b->size() != 32) return fail(Error::malformed("parent"));
            Id32 id;
            std::copy(b->begin(), b->end(), id.begin());
            entry.parents_.push_back(id);
        }
    }
    if (origin.space) {
        if (entry.parents_.empty())
            return fail(Error::malformed("a non-genesis entry has parents"));
    } else if (has_parent_field) {
        return fail(Error::malformed("genesis has no parents"));
    }
    // Sorts a copy, because parents_ must keep the signed order for body_of() to give the same
    // bytes again.
    if (entry.parents_.size() > 1) {
        std::vector<Id32> sorted = entry.parents_;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return fail(Error::malformed("repeated parent"));
    }

    // Set before the ops are read, as the resolver derives node ids from it.
    entry.id_ = id;

    auto ops = body.opt_list(field::OPS);
    if (!ops) return fail(ops.error());
    if (*ops) {
        entry.ops_.reserve((*ops)->size());
        for (const Value& item : **ops) {
            const Record* op = item.as_record();
            if (!op) return fail(Error::malformed("an op is a record"));
            // The index of the op being read. For k = 2 the resolver accepts 0 or 1, and only
            // where that op is a create; the op itself and later ones give nothing.
            const std::size_t k = entry.ops_.size();
            // Only an earlier create of this entry names a node by its index.
            auto resolve = [&entry, k](std::uint64_t n) -> std::optional<NodeId> {
                if (n < k && entry.ops_[n].is<SpaceOpBody::Create>())
                    return derived_id(entry.id_, n);
                return std::nullopt;
            };
            entry.ops_.push_back(SpaceOp::read(*op, resolve));
        }
    }

    auto author = body.bytes_n<32>(field::AUTHOR);
    if (!author) return fail(author.error());
    origin.author = *author;
    auto cites = body.bytes_n<32>(field::CITES);
    if (!cites) return fail(cites.error());
    origin.cites = *cites;
    auto time = body.opt_uint(field::TIME);
    if (!time) return fail(time.error());
    entry.time_ = *time;
    auto epoch = body.bytes_n<16>(field::EPOCH);
    if (!epoch) return fail(epoch.error());
    origin.epoch = *epoch;
    auto wraps_hash = body.opt_bytes_n<32>(field::WRAPS_HASH);
    if (!wraps_hash) return fail(wraps_hash.error());

    // The signer comes from the signature and the author from the body: two separate fields that
    // may differ.
    origin.signer = signature.key;
    entry.set_origin(origin);
    entry.signature_ = signature.signature;
    // body_of gives these bytes back exactly when the body holds only the fields read above,
    // in the forms it writes them (the encoding is canonical, so each op's record is its
    // bytes here). Anything else is kept as signed.
    const std::size_t written = 5 + (origin.space ? 1 : 0) + (has_parent_field ? 1 : 0) +
                                (entry.time_ ? 1 : 0) + (*wraps_hash ? 1 : 0);
    // The 5 stands for kind, author, cites, ops and epoch. With a space, parents and a time but no
    // wraps hash, 8 fields are expected; a body of 9 holds something not read above and is kept
    // whole.
    const bool written_again = *ops && body.size() == written && !(entry.time_ && *entry.time_ > MAX_INT);
    // The object is moved only here, after the key and signature have been copied out of it.
    entry.set_rare(*wraps_hash, written_again ? std::nullopt : std::optional(std::move(signed_object)));
    return entry;
}

// The body decoded along with the object is passed on, so it is not decoded a second time.
Result<SpaceEntry> SpaceEntry::decode(std::span<const std::uint8_t> bytes) {
    auto read = SignedObject::decode_with_body(bytes);
    if (!read) return fail(read.error());
    return from_signed(std::move(read->object), read->body.record());
}

// Gives the kept object if there is one and otherwise writes the body again from the fields,
// putting the stored signature on it without a new check. Calling it on a skeleton breaks an
// invariant; signed_object() is the form that answers with nothing.
SignedObject SpaceEntry::signed_() const {
    if (!signature_) error::broken_invariant("a skeleton has no signed object");
    if (const SignedObject* whole = kept()) return *whole;
    SignedObject object(body_of(space(), parents_, author(), cites(), ops_, time_, epoch(), wraps_hash()));
    object.add_signature({signer(), *signature_});
    return object;
}

std::optional<SignedObject> SpaceEntry::signed_object() const {
    if (!signature_) return std::nullopt;
    return signed_();
}

// When one side is kept whole and the other is not, the second is written out for the comparison.
// That happens only once fields and signatures are equal.
bool operator==(const SpaceEntry& a, const SpaceEntry& b) {
    if (a.fields_tie() != b.fields_tie() || a.signature_ != b.signature_) return false;
    // Equal fields write equal bodies; only a body kept whole can differ.
    return (!a.kept() && !b.kept()) || a.signed_object() == b.signed_object();
}

// The static gives entries without a Rare something to refer to, so the returned reference never
// points at a temporary.
const std::optional<Id32>& SpaceEntry::wraps_hash() const noexcept {
    static const std::optional<Id32> none;
    return rare_ ? rare_->wraps_hash : none;
}

void SpaceEntry::set_origin(const Origin& origin) {
    // The origins made last on this thread, shared with entries of the same origin. Entries
    // are opened in runs by few writers, so a few recent ones serve nearly every entry; the
    // cache holds at most these few origins for good.
    constexpr std::size_t recent = 8;
    // One set per thread, so no lock is needed; the origins are const and may be shared between
    // entries.
    thread_local std::array<std::shared_ptr<const Origin>, recent> made;
    thread_local std::size_t next = 0;
    // A hit does not move `next`, so origins are replaced in the order they were made, not by last
    // use: the ninth distinct one takes the place of the first.
    for (const auto& m : made) {
        if (m && *m == origin) {
            origin_ = m;
            return;
        }
    }
    origin_ = std::make_shared<const Origin>(origin);
    made[next] = origin_;
    next = (next + 1) % recent;
}

// Entries with neither part hold only an empty pointer. The two are always replaced together, so a
// caller passes again whatever it wants to keep.
void SpaceEntry::set_rare(std::optional<Id32> wraps_hash, std::optional<SignedObject> kept) {
    if (!wraps_hash && !kept) {
        rare_.reset();
        return;
    }
    rare_ = std::make_shared<const Rare>(Rare{wraps_hash, std::move(kept)});
}

std::vector<std::uint8_t> SpaceEntry::encode() const {
    return signed_().encode();
}

velkaron_encoding::signed_::Body SpaceEntry::record() const {
    return signed_().body();
}

// Also answers for what skeleton() returns, which keeps Rotate ops whole.
bool SpaceEntry::starts_epoch() const noexcept {
    if (is_genesis()) return true;
    return std::any_of(ops_.begin(), ops_.end(),
                       [](const SpaceOp& op) { return op.is<SpaceOpBody::Rotate>(); });
}

// The first Start op decides; later ones are not looked at.
std::optional<Profile> SpaceEntry::profile() const {
    for (const SpaceOp& op : ops_) {
        if (const auto* start = op.get_if<SpaceOpBody::Start>()) return start->profile;
    }
    return std::nullopt;
}

// Takes everything as given: the id is not checked against the fields and the ops are not reduced
// here. With no signature set, the result has no signed object.
SpaceEntry SpaceEntry::make_skeleton(const Id32& space, std::vector<Id32> parents,
                                     const Id32& author, const Id32& cites,
                                     std::vector<SpaceOp> ops, std::optional<std::uint64_t> time,
                                     const EpochId& epoch, const Id32& id, const Id32& signer) {
    SpaceEntry out;
    out.set_origin(Origin{space, author, cites, signer, epoch});
    out.parents_ = std::move(parents);
    out.ops_ = std::move(ops);
    out.time_ = time;
    out.id_ = id;
    return out;
}

// Copies the id, since it could not be computed again from the reduced ops. The signature and any
// kept object are left behind, while the wraps hash stays.
SpaceEntry SpaceEntry::skeleton() const {
    SpaceEntry out;
    out.origin_ = origin_;
    out.parents_ = parents_;
    out.time_ = time_;
    out.set_rare(wraps_hash(), std::nullopt);
    out.id_ = id_;

    const NodeId own_reach = reach_node_id(author());
    std::set<std::uint64_t> placeholders;
    for (const SpaceOp& op : ops_) {
        bool whole = false;
        if (op.is<SpaceOpBody::Start>() || op.is<SpaceOpBody::Add>() ||
            op.is<SpaceOpBody::Leave>() || op.is<SpaceOpBody::Rotate>() ||
            op.is<SpaceOpBody::Keep>() || op.is<SpaceOpBody::Succeed>()) {
            whole = true;
        } else if (const auto* set = op.get_if<SpaceOpBody::Set>()) {
            // A Set stays whole only when it writes the author's own reach node.
            whole = set->node == own_reach;
        } else if (const auto* unparsed = op.get_if<SpaceOpBody::Unparsed>()) {
            // An op without a number must stay whole, because the reduction below reads the number
            // without testing for it.
            whole = !unparsed->number || *unparsed->number < op_number::FIRST_NODE_OP;
        }
        if (whole) {
            out.ops_.push_back(op);
            continue;
        }
        // A reduced op leaves only its number, once per number.
        const std::uint64_t n = *op.number();
        // An Add, two Creates and a Set on another node become the Add and two placeholders.
        // Positions shift, so an index into a skeleton's ops need not match the signed entry's.
        if (!placeholders.insert(n).second) continue;
        out.ops_.push_back(SpaceOp::from_record(Record().with(0, n)));
    }
    return out;
}

// Ids are printed in short form, so different ones may look alike.
std::string SpaceEntry::debug() const {
    std::string out = "SpaceEntry { id: " + text::short_hex(id_);
    out += ", space: " + (space() ? text::short_hex(*space()) : std::string("genesis"));
    out += ", parents: " + text::hex_list(parents_);
    out += ", author: " + text::short_hex(author());
    out += ", signer: " + text::short_hex(signer());
    out += ", cites: " + text::short_hex(cites());
    out += ", epoch: " + text::short_hex(epoch());
    if (time_) out += ", time: " + std::to_string(*time_);
    if (wraps_hash()) out += ", wraps_hash: " + text::short_hex(*wraps_hash());
    out += ", ops: [";
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        if (i) out += ", ";
        out += ops_[i].debug();
    }
    out += "]";
    if (is_skeleton()) out += ", skeleton";
    return out + " }";
}

// The order of the wraps is part of the hash. An empty list still has a hash, which is not the
// same as an entry with no wraps hash.
Id32 wraps_hash(std::span<const Sealed> wraps) {
    List items;
    items.reserve(wraps.size());
    for (const Sealed& wrap : wraps) items.emplace_back(wrap.to_record());
    return derive::hash(Value(std::move(items)).encode());
}

// ---- builder ----

SpaceEntryBuilder::SpaceEntryBuilder(std::optional<Id32> space_id, std::span<const Id32> parent_ids,
                                     const Id32& author_id, const Id32& cited,
                                     const EpochId& epoch_id)
    : space(space_id),
      parents(parent_ids.begin(), parent_ids.end()),
      author(author_id),
      cites(cited),
      epoch(epoch_id) {
    // Parents b, a, b become a, b, so a repeated parent never reaches the check in from_signed()
    // and the order given by the caller does not affect the id.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
}

// Ops keep the order in which they are added; a later op can name a node by the index of an
// earlier create.
SpaceEntryBuilder& SpaceEntryBuilder::op(SpaceOp one) {
    ops.push_back(std::move(one));
    return *this;
}

SpaceEntryBuilder& SpaceEntryBuilder::with_ops(std::vector<SpaceOp> more) {
    ops.reserve(ops.size() + more.size());
    for (SpaceOp& op : more) ops.push_back(std::move(op));
    return *this;
}

// Keeps only the hash, not the wraps; a second call replaces the first.
SpaceEntryBuilder& SpaceEntryBuilder::wraps(std::span<const Sealed> list) {
    wraps_hash = entry::wraps_hash(list);
    return *this;
}

Record SpaceEntryBuilder::body() const {
    return body_of(space, parents, author, cites, ops, time, epoch, wraps_hash);
}

// The new entry goes through the same checks as one read from bytes, so a builder with a space but
// no parents, or parents but no space, fails here and not earlier. The body is built once and
// serves both the signing and the reading.
Result<SpaceEntry> SpaceEntryBuilder::sign(const SigningKey& key) const {
    const velkaron_encoding::signed_::Body held(body());
    SignedObject object(held.record());
    key.sign_object(object);
    return SpaceEntry::from_signed(std::move(object), held.record());
}

}  // namespace velkaron_space::entry
