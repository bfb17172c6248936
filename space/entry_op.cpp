// Space operations: reading an op record into its body, the parent and id readers, the op
// builders, node kinds and the debug forms.

#include <algorithm>
#include <cstring>
#include <functional>

#include "crypto/derive.hpp"
#include "crypto/secret.hpp"
#include "encoding/varint.hpp"
#include "identity/entry.hpp"
#include "space/entry.hpp"
#include "space/entry_text.hpp"
#include "space/files.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::entry {

namespace derive = velkaron_crypto::derive;
namespace op_number = numbers::op;
using velkaron_encoding::value::List;
using velkaron_encoding::value::SchemaError;

namespace {

// The largest integer a numeric kind is written as: to_value lowers anything above it, so 2^60 is
// written as 2^60 - 1. writes_exactly compares against the same cap, and the two have to change
// together.
constexpr std::uint64_t OP_MAX_INT = (std::uint64_t{1} << 60) - 1;

template <class T>
using R = Result<T>;

// The error is wrapped without naming a value type, so one helper serves the early returns of
// readers with different results.
std::unexpected<Error> op_fail(Error e) {
    return std::unexpected(std::move(e));
}

// Field `field` as a kind: a non-negative integer or exactly 32 bytes.
R<NodeKind> read_kind(const Record& record, std::uint64_t field) {
    const Value* v = record.get(field);
    // An absent field and a field of the wrong shape give different errors, so the null check has
    // to come before from_value, which takes a reference.
    if (!v) return op_fail(SchemaError::missing(field));
    auto kind = NodeKind::from_value(*v);
    if (!kind) return op_fail(SchemaError::wrong_type(field, "kind (uint or bytes(32))", "other"));
    return *kind;
}

// Turns a pointer to an optional nested record into a copy the body owns, with null standing for
// an absent field. The body outlives the record it was read from, so it must not keep the pointer.
std::optional<Record> copy_of(const Record* r) {
    if (!r) return std::nullopt;
    return *r;
}

// Only the kind in field 1 is required; the other fields fall back to empty or false. The first
// malformed field ends the read and with it the whole body. Fields this reader does not look at
// cause no failure and survive in the encoded bytes that read keeps for a start.
R<SpaceOpBody::Start> read_start(const Record& r) {
    SpaceOpBody::Start out;
    auto kind = read_kind(r, 1);
    if (!kind) return op_fail(kind.error());
    out.profile = *kind;
    auto protocol = r.opt_record(5);
    if (!protocol) return op_fail(protocol.error());
    if (*protocol) {
        // The protocol is parsed only to refuse a malformed one. The parsed form is dropped and
        // the record itself goes into the body, so the body holds what was written.
        auto p = velkaron_identity::entry::Protocol::from_record(**protocol);
        if (!p) return op_fail(Error(p.error()));
        out.protocol = **protocol;
    }
    auto predecessor = r.opt_bytes_n<32>(3);
    if (!predecessor) return op_fail(predecessor.error());
    out.succession.predecessor = *predecessor;
    auto initial = r.opt_record(4);
    if (!initial) return op_fail(initial.error());
    out.succession.initial = copy_of(*initial);
    auto cut = ids(r, 6, "cut");
    if (!cut) return op_fail(cut.error());
    out.succession.cut = std::move(*cut);
    auto judged = r.opt_list(8);
    if (!judged) return op_fail(judged.error());
    // An absent list leaves judged_with empty, as an empty list does. The pairs keep their written
    // order, and a repeated identity stays as a second pair.
    if (*judged) {
        for (const Value& item : **judged) {
            const Record* pair = item.as_record();
            if (!pair) return op_fail(Error::malformed("judged with"));
            auto identity = pair->bytes_n<32>(1);
            if (!identity) return op_fail(identity.error());
            // Field 2 of a pair may be absent, which gives an identity with no entries, while a
            // missing or misshapen identity fails the whole start.
            auto entries = ids(*pair, 2, "judged with");
            if (!entries) return op_fail(entries.error());
            out.succession.judged_with.emplace_back(*identity, std::move(*entries));
        }
    }
    auto flag = r.opt_bool(9);
    if (!flag) return op_fail(flag.error());
    // An absent flag reads as false, which is why start_with can leave the field out when the flag
    // is not set.
    out.succession.flag = flag->value_or(false);
    return out;
}

// Serves both add builders: what add_agent writes beyond add_member is field 3, and without it the
// agent is empty.
R<SpaceOpBody::Add> read_add(const Record& r) {
    auto identity = r.bytes_n<32>(1);
    if (!identity) return op_fail(identity.error());
    auto role = r.uint(2);
    if (!role) return op_fail(role.error());
    auto agent = r.opt_bytes_n<32>(3);
    if (!agent) return op_fail(agent.error());
    return SpaceOpBody::Add{*identity, *role, *agent};
}

// The device is required but the list is not: an absent field 2 gives an empty keep list, the same
// body as an empty list written out.
R<SpaceOpBody::Keep> read_keep(const Record& r) {
    auto device = r.bytes_n<32>(1);
    if (!device) return op_fail(device.error());
    auto keep = ids(r, 2, "keep");
    if (!keep) return op_fail(keep.error());
    return SpaceOpBody::Keep{*device, std::move(*keep)};
}

// An absent field 2 reads as an empty left_out, which is the form succeed writes.
R<SpaceOpBody::Succeed> read_succeed(const Record& r) {
    auto successor = r.bytes_n<32>(1);
    if (!successor) return op_fail(successor.error());
    auto left_out = ids(r, 2, "left out");
    if (!left_out) return op_fail(left_out.error());
    return SpaceOpBody::Succeed{*successor, std::move(*left_out)};
}

// Reads the name shared by create and move, both of which hold it in field 3. An absent name
// becomes the empty string, so the body alone cannot tell the two apart; writes_exactly can, since
// it wants the field present.
R<std::string> read_name(const Record& r) {
    auto name = r.opt_text(3);
    if (!name) return op_fail(name.error());
    return std::string(name->value_or(std::string_view{}));
}

// The body holds the resolved node id even when the record names its parent by an index. Such a
// record differs from what the body would write, so read keeps its bytes.
R<SpaceOpBody::Create> read_create(const Record& r, OpResolver resolve) {
    auto kind = read_kind(r, 1);
    if (!kind) return op_fail(kind.error());
    auto parent = parent_of(r, resolve);
    if (!parent) return op_fail(parent.error());
    auto name = read_name(r);
    if (!name) return op_fail(name.error());
    auto fields = r.opt_record(4);
    if (!fields) return op_fail(fields.error());
    // An absent field 4 becomes an empty record, so users of the body need no separate case for
    // it.
    return SpaceOpBody::Create{*kind, *parent, std::move(*name), *fields ? **fields : Record()};
}

// A set with no field 3 is valid and gives an empty value, kept distinct from a value that is
// present. The node and field number are required, and beside defaults to false.
R<SpaceOpBody::Set> read_set(const Record& r) {
    auto node = id16(r);
    if (!node) return op_fail(node.error());
    auto field = r.uint(2);
    if (!field) return op_fail(field.error());
    auto beside = r.opt_bool(4);
    if (!beside) return op_fail(beside.error());
    const Value* value = r.get(3);
    return SpaceOpBody::Set{*node, *field, value ? std::optional<Value>(*value) : std::nullopt,
                            beside->value_or(false)};
}

R<SpaceOpBody::Move> read_move(const Record& r, OpResolver resolve) {
    auto node = id16(r);
    if (!node) return op_fail(node.error());
    auto parent = parent_of(r, resolve);
    if (!parent) return op_fail(parent.error());
    auto name = read_name(r);
    if (!name) return op_fail(name.error());
    return SpaceOpBody::Move{*node, *parent, std::move(*name)};
}

// The beside mark is in field 2 here but in field 4 of a set; the numbers are particular to each
// op.
R<SpaceOpBody::Delete> read_delete(const Record& r) {
    auto node = id16(r);
    if (!node) return op_fail(node.error());
    auto beside = r.opt_bool(2);
    if (!beside) return op_fail(beside.error());
    return SpaceOpBody::Delete{*node, beside->value_or(false)};
}

R<SpaceOpBody::Checkpoint> read_checkpoint(const Record& r) {
    auto frontier = ids(r, 1, "frontier");
    if (!frontier) return op_fail(frontier.error());
    auto root = r.opt_bytes_n<32>(2);
    if (!root) return op_fail(root.error());
    auto blob = r.opt_record(3);
    if (!blob) return op_fail(blob.error());
    // The blob reference is parsed as a check and dropped, and the record is what the body keeps.
    // The dereference is guarded by the null test before it, because the blob is optional.
    if (*blob && !files::BlobRef::from_record(**blob)) return op_fail(Error::malformed("blob"));
    return SpaceOpBody::Checkpoint{std::move(*frontier), *root, copy_of(*blob)};
}

// Drops the reader's error, since the caller only needs to know whether there is a body.
// read_body_of turns the empty result into Unparsed.
template <class T>
std::optional<SpaceOpBody::Variant> body_of(R<T> read) {
    if (!read) return std::nullopt;
    return SpaceOpBody::Variant(std::move(*read));
}

// Gives nothing both for an unknown number and for a known op whose fields are malformed;
// read_body_of treats the two alike. A new op needs a case here, or its records stay Unparsed.
std::optional<SpaceOpBody::Variant> read_body(std::uint64_t n, const Record& r,
                                              OpResolver resolve) {
    switch (n) {
        case op_number::START:
            return body_of(read_start(r));
        case op_number::ADD:
            return body_of(read_add(r));
        case op_number::LEAVE:
            // No field is read, so a leave with extra fields is still a leave, and those fields
            // remain in its encoded bytes.
            return SpaceOpBody::Variant(SpaceOpBody::Leave{});
        case op_number::ROTATE: {
            auto keys = epoch_keys(r);
            if (!keys) return std::nullopt;
            return SpaceOpBody::Variant(SpaceOpBody::Rotate{std::move(*keys)});
        }
        case op_number::KEEP:
            return body_of(read_keep(r));
        case op_number::SUCCEED:
            return body_of(read_succeed(r));
        case op_number::CREATE:
            return body_of(read_create(r, resolve));
        case op_number::SET:
            return body_of(read_set(r));
        case op_number::MOVE:
            return body_of(read_move(r, resolve));
        case op_number::DELETE:
            return body_of(read_delete(r));
        case op_number::RESTORE: {
            auto node = id16(r);
            if (!node) return std::nullopt;
            return SpaceOpBody::Variant(SpaceOpBody::Restore{*node});
        }
        case op_number::CHECKPOINT:
            return body_of(read_checkpoint(r));
        default:
            return std::nullopt;
    }
}

// Keeps the order and any duplicates of the ids. An empty span gives an empty list rather than no
// field, so a caller that wants the field absent has to test for that, as start_with does for the
// cut.
Value id_list(std::span<const Id32> ids) {
    List out;
    out.reserve(ids.size());
    for (const Id32& id : ids) out.emplace_back(id);
    return Value(std::move(out));
}

// Each builder starts from field 0, where read_body_of looks for the number that chooses the
// reader.
Record op_record(std::uint64_t number) {
    return Record().with(0, number);
}

// The name and the inner fields are written even when empty, so this record has exactly five
// fields, 0 to 4, as writes_exactly expects. The parent is passed as a value because create gives
// a node id and create_under an index.
Record create_record(const NodeKind& kind, Value parent, std::string_view name, Record fields) {
    return op_record(op_number::CREATE)
        .with(1, kind.to_value())
        .with(2, std::move(parent))
        .with(3, name)
        .with(4, std::move(fields));
}

// An absent value and a false beside are left out, not written as empty or 0. The record has three
// fields with neither, four with one and five with both, the count writes_exactly works out.
Record set_record(const NodeId& node, std::uint64_t field, std::optional<Value> value, bool beside) {
    Record r = op_record(op_number::SET).with(1, node).with(2, field);
    if (value) r.insert(3, std::move(*value));
    if (beside) r.insert(4, 1u);
    return r;
}

// The record a create or set body writes. Where it is the op's record exactly, the op keeps no
// bytes of its own: a held space keeps every op, and for a message the bytes would be its text
// once more beside the body.
std::optional<Record> written_from(const SpaceOpBody& body) {
    // The parent is written as a node id, the one form the body knows. A record that gave an index
    // cannot be rebuilt from here.
    if (const auto* c = body.get_if<SpaceOpBody::Create>())
        return create_record(c->kind, Value(c->parent), c->name, c->fields);
    if (const auto* s = body.get_if<SpaceOpBody::Set>())
        return set_record(s->node, s->field, s->value, s->beside);
    return std::nullopt;
}

// Whether the record is the one written_from gives for the body, field by field, without
// building it: a start reads every op of every entry it holds.
bool writes_exactly(const SpaceOpBody& body, const Record& record) {
    const auto fields = record.fields();
    // The sign is tested before the cast, because a negative number cast to unsigned would become
    // a large one and could match by accident.
    const auto is_uint = [](const Value& v, std::uint64_t n) {
        const auto* i = v.as_int();
        return i && !i->is_negative() && static_cast<std::uint64_t>(i->get()) == n;
    };
    // The comparison covers the length too, so a shorter or longer byte string does not match.
    const auto is_bytes = [](const Value& v, std::span<const std::uint8_t> want) {
        const auto* b = v.as_bytes();
        return b && std::ranges::equal(*b, want);
    };
    // Keys in order, each value as written.
    const auto field = [&](std::size_t at, std::uint64_t key) -> const Value* {
        // Both the position and the key have to agree. An extra, missing or different key
        // therefore gives null, and the caller reports no match.
        return at < fields.size() && fields[at].first == key ? &fields[at].second : nullptr;
    };
    if (const auto* c = body.get_if<SpaceOpBody::Create>()) {
        // A create that left out its name or fields reads into the same body as one that wrote
        // them empty, but has fewer than five fields. It is refused here and keeps its own bytes.
        if (fields.size() != 5) return false;
        const Value* op = field(0, 0);
        const Value* kind = field(1, 1);
        const Value* parent = field(2, 2);
        const Value* name = field(3, 3);
        const Value* inner = field(4, 4);
        if (!op || !kind || !parent || !name || !inner) return false;
        // Compares with the capped number, as to_value would write it. A record holding 2^60 as
        // its kind would be rebuilt as 2^60 - 1, so it does not match and its bytes must be kept.
        const bool kind_as_written =
            c->kind.name() ? is_bytes(*kind, *c->kind.name())
                           : is_uint(*kind, std::min(*c->kind.number(), OP_MAX_INT));
        const auto* text = name->as_text();
        const auto* record_in = inner->as_record();
        return is_uint(*op, op_number::CREATE) && kind_as_written && is_bytes(*parent, c->parent) &&
               text && *text == c->name && record_in && *record_in == c->fields;
    }
    if (const auto* s = body.get_if<SpaceOpBody::Set>()) {
        // The count catches what the body cannot show: a beside field written out as false makes
        // the record one field longer than the body would write.
        if (fields.size() != 3 + (s->value ? 1 : 0) + (s->beside ? 1 : 0)) return false;
        const Value* op = field(0, 0);
        const Value* node = field(1, 1);
        const Value* number = field(2, 2);
        if (!op || !node || !number || !is_uint(*op, op_number::SET) || !is_bytes(*node, s->node) ||
            !is_uint(*number, s->field))
            return false;
        // The position of beside depends on the value. With a value the keys are 0, 1, 2, 3, 4 and
        // beside is at position 4; without one they are 0, 1, 2, 4 and it is at position 3.
        std::size_t at = 3;
        if (s->value) {
            const Value* value = field(at++, 3);
            if (!value || !(*value == *s->value)) return false;
        }
        if (s->beside) {
            const Value* beside = field(at, 4);
            if (!beside || !is_uint(*beside, 1)) return false;
        }
        return true;
    }
    // Other bodies count as not reproducible, so read keeps their bytes. This must agree with
    // written_from: a kind of body accepted here but not written there would leave an op with
    // neither bytes nor a way to build them, and record would stop on its broken invariant.
    return false;
}

// A numeric space kind is written as its low 32 bits.
Value profile_value(const Profile& kind) {
    // Unlike to_value, which lowers a large number to a cap, this cuts it: 2^32 + 5 is written as
    // 5. As the start builders read their own record back, the op's profile is then 5 as well.
    if (const Id32* name = kind.name()) return Value(*name);
    return Value(static_cast<std::uint32_t>(*kind.number()));
}

}  // namespace

// ---- node kinds ----

std::optional<std::uint64_t> NodeKind::number() const noexcept {
    // Empty for a named kind. Code in this namespace dereferences the result without a check once
    // name() has returned null, which relies on a kind being either a name or a number.
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return *n;
    return std::nullopt;
}

// Accepts zero and up, or exactly 32 bytes. Negative integers, byte strings of other lengths and
// other types give nothing, and read_kind reports that as a wrong type.
std::optional<NodeKind> NodeKind::from_value(const Value& value) {
    if (const auto* i = value.as_int(); i && !i->is_negative())
        return NodeKind::uint(static_cast<std::uint64_t>(i->get()));
    if (const auto* b = value.as_bytes(); b && b->size() == 32) {
        Id32 name;
        std::copy(b->begin(), b->end(), name.begin());
        return NodeKind::named(name);
    }
    return std::nullopt;
}

// Numbers above the cap share one written form, so reading the value back gives the same kind only
// up to 2^60 - 1.
Value NodeKind::to_value() const {
    if (const Id32* n = name()) return Value(*n);
    return Value(std::min(*number(), OP_MAX_INT));
}

std::string NodeKind::debug() const {
    if (const Id32* n = name()) return "Named(" + text::hex(*n) + ")";
    return "Uint(" + std::to_string(*number()) + ")";
}

// A name is hashed from its first sizeof(size_t) bytes, copied out because the array need not be
// aligned for a size_t. Names that share those bytes collide, and equality has to tell them apart.
// The result depends on the machine's byte order and on the standard library's hash, so it suits
// tables in memory and not stored data.
std::size_t NodeKindHash::operator()(const NodeKind& kind) const noexcept {
    if (const Id32* n = kind.name()) {
        std::size_t h;
        std::memcpy(&h, n->data(), sizeof h);
        return h ^ 0x9e3779b97f4a7c15ULL;
    }
    return std::hash<std::uint64_t>{}(*kind.number());
}

// ---- readers ----

Result<NodeId> parent_of(const Record& record, OpResolver resolve) {
    const Value* v = record.get(2);
    if (!v) return op_fail(Error::malformed("no parent"));
    // A byte string is taken as a node id or refused by its length; it does not fall through to
    // the resolver, which is asked only about non-negative integers.
    if (const auto* b = v->as_bytes()) {
        if (b->size() != 16) return op_fail(SchemaError::wrong_length(2, 16, b->size()));
        NodeId out;
        std::copy(b->begin(), b->end(), out.begin());
        return out;
    }
    if (const auto* i = v->as_int(); i && !i->is_negative()) {
        // The resolver may know no node for the index. The read then fails, and the op becomes
        // Unparsed with its record kept, so the index is not lost.
        if (auto node = resolve(static_cast<std::uint64_t>(i->get()))) return *node;
    }
    return op_fail(Error::malformed("a parent that names no node"));
}

// Hashes the entry id followed by n as a varint and takes the front of the digest, so the same
// pair gives the same node id wherever it is computed. A change to the varint form or the order of
// the parts would change the ids.
NodeId derived_id(const Id32& entry_id, std::uint64_t n) {
    std::array<std::uint8_t, velkaron_encoding::varint::MAX_LEN> buf;
    std::size_t len = 0;
    // Seven bits go out at a time, lowest first, with the high bit set while more follow. For 300
    // the low bits are 0x2c, written as 0xac, and the remaining 2 is written as 0x02. The test
    // comes after the body so that 0 still writes one byte.
    do {
        std::uint8_t byte = n & 0x7f;
        n >>= 7;
        if (n) byte |= 0x80;
        buf[len++] = byte;
    } while (n && len < buf.size());
    const auto digest =
        derive::hash_parts({derive::Bytes(entry_id), derive::Bytes(buf.data(), len)});
    NodeId out;
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

// Reads a list of 32-byte ids in order, duplicates included. One item of another type or length
// fails the whole list, with the name given in the error. An absent field is not an error and
// gives an empty list.
Result<std::vector<Id32>> ids(const Record& record, std::uint64_t field, std::string_view name) {
    auto list = record.opt_list(field);
    if (!list) return op_fail(list.error());
    std::vector<Id32> out;
    if (!*list) return out;
    out.reserve((*list)->size());
    for (const Value& item : **list) {
        const auto* b = item.as_bytes();
        if (!b || b->size() != 32) return op_fail(Error::malformed(name));
        Id32 id;
        std::copy(b->begin(), b->end(), id.begin());
        out.push_back(id);
    }
    return out;
}

// Reads the 16-byte node id in field 1, where set, move, delete and restore hold the node they act
// on. Create has its kind in that field and must not use this.
Result<NodeId> id16(const Record& record) {
    auto id = record.bytes_n<16>(1);
    if (!id) return op_fail(id.error());
    return *id;
}

// Each item is a record with the key's id in field 1 and the key in field 2. An absent list gives
// no keys, while one bad item fails the whole rotate.
Result<std::vector<RotateKey>> epoch_keys(const Record& record) {
    auto list = record.opt_list(1);
    if (!list) return op_fail(list.error());
    std::vector<RotateKey> out;
    if (!*list) return out;
    // With room for every key set aside first, the vector does not reallocate as keys are added,
    // so they are not moved from one buffer to another.
    out.reserve((*list)->size());
    for (const Value& item : **list) {
        const Record* pair = item.as_record();
        if (!pair) return op_fail(Error::malformed("epoch keys"));
        auto id = pair->bytes_n<16>(1);
        if (!id) return op_fail(id.error());
        // Read the key in place so that no stray copy of it is left behind.
        auto key = pair->bytes(2);
        if (!key) return op_fail(key.error());
        // The length has to be checked before the fixed-size span is made: building such a span
        // over a different length is undefined behaviour.
        if (key->size() != epoch::KEY_SIZE)
            return op_fail(SchemaError::wrong_length(2, epoch::KEY_SIZE, key->size()));
        out.push_back(
            RotateKey{*id, EpochKey::from_bytes(std::span<const std::uint8_t, epoch::KEY_SIZE>(
                               key->data(), epoch::KEY_SIZE))});
    }
    return out;
}

// Needs no entry, only the identity, so anyone who knows the identity computes the same node id.
// The derive context separates it from values derived from the same bytes for another use.
NodeId reach_node_id(const Id32& identity) {
    const auto full = derive::derive(derive::DeriveContext::ReachNode, identity);
    NodeId out;
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

// ---- SpaceOp ----

namespace {

// Wipes the key bytes of a rotate record.
void wipe_keys(Record& record) noexcept {
    // Follows the shape epoch_keys reads but is more lenient: an item of the wrong shape is
    // skipped, not a reason to stop, and a key of any length is wiped. A rotate that failed to
    // parse therefore has its byte string keys wiped too. The record is changed in place, since
    // wiping a copy would leave the original.
    Value* keys = record.get_mut(1);
    if (!keys || !keys->as_list()) return;
    for (Value& item : *keys->as_list()) {
        Record* pair = item.as_record();
        if (!pair) continue;
        if (Value* key = pair->get_mut(2); key && key->as_bytes())
            velkaron_crypto::secret::wipe(*key->as_bytes());
    }
}

}  // namespace

// Empty bytes mean that the body writes the record exactly, so it is rebuilt from there; otherwise
// the kept bytes are decoded. Both ways give the caller a record of its own, built anew on each
// call. Failure in either is a broken invariant, because read sets up one of the two forms.
Record SpaceOp::record() const {
    if (encoded_.empty()) {
        auto written = written_from(body_);
        if (!written) error::broken_invariant("an op without bytes has a body that writes none");
        return std::move(*written);
    }
    auto record = Record::decode(encoded_.get());
    if (!record) error::broken_invariant("an op's record no longer decodes");
    return std::move(*record);
}

// Encoding a rebuilt record gives the bytes it was read from, because the encoding is canonical.
// Callers need not know which form the op holds.
std::vector<std::uint8_t> SpaceOp::encoded() const {
    return encoded_.empty() ? record().encode() : encoded_.get();
}

// Reading does not fail: a record that makes no sense still becomes an op holding its bytes. The
// body has to be read first, as it decides whether the bytes are needed. The given record is left
// as it is, so wiping a rotate's keys from it is up to its owner.
SpaceOp SpaceOp::read(const Record& record, OpResolver resolve) {
    SpaceOp op = read_body_of(record, resolve);
    // A record is canonical: the same fields and values are the same bytes.
    if (writes_exactly(op.body_, record)) {
        // The length is stored in both branches, so it can be known later without encoding the
        // record again.
        op.encoded_len_ = static_cast<std::uint32_t>(record.encoded_len());
    } else {
        // One way here is a create with index 0 as its parent: field 2 is an integer where the
        // body would write 16 bytes, so the record must be kept as it came.
        std::vector<std::uint8_t> bytes = record.encode();
        op.encoded_len_ = static_cast<std::uint32_t>(bytes.size());
        op.encoded_ = Boxed<std::vector<std::uint8_t>>(std::move(bytes));
    }
    return op;
}

SpaceOp SpaceOp::read_body_of(const Record& record, OpResolver resolve) {
    SpaceOp op;
    // A missing, negative or non-integer field 0 leaves the op without a number. has_number_
    // records that separately, because 0 is itself a possible number.
    if (const Value* v = record.get(0)) {
        if (const auto* i = v->as_int(); i && !i->is_negative()) {
            op.number_ = static_cast<std::uint64_t>(i->get());
            op.has_number_ = true;
        }
    }
    if (op.has_number_) {
        if (auto body = read_body(op.number_, record, resolve)) {
            op.body_.v = std::move(*body);
        } else {
            // The number is kept beside the body's absence, so code that goes by number, such as
            // the wiping of rotates, also covers ops that could not be read.
            op.body_.v = SpaceOpBody::Unparsed{op.number_};
        }
    }
    return op;
}

// The builders end here, so a built op passes through the same reader as a received one and its
// body shows what was written, caps and cuts included. The wipe has to follow read, which takes
// both the body and the encoding from the record.
SpaceOp SpaceOp::from_record(Record record) {
    SpaceOp op = read(record, OpResolver{});
    // The record is this op's own: a rotate's keys go with it.
    if (op.number() == op_number::ROTATE) wipe_keys(record);
    return op;
}

SpaceOp::~SpaceOp() {
    // Tests the number and not the body, so the bytes of an unreadable rotate are wiped as well.
    // Those bytes exist for any rotate that was read, since writes_exactly accepts none.
    if (number() == op_number::ROTATE && !encoded_.empty()) velkaron_crypto::secret::wipe(encoded_.get());
}

SpaceOp SpaceOp::start(const Profile& kind) {
    return from_record(op_record(op_number::START).with(1, profile_value(kind)));
}

// Each optional part is written only when it is set, matching the defaults of read_start. With no
// protocol and an empty succession the record is the one start builds.
SpaceOp SpaceOp::start_with(const Profile& kind, std::optional<Record> protocol,
                            const Succession& succession) {
    Record r = op_record(op_number::START).with(1, profile_value(kind));
    if (succession.predecessor) r.insert(3, *succession.predecessor);
    if (succession.initial) r.insert(4, *succession.initial);
    if (protocol) r.insert(5, std::move(*protocol));
    if (!succession.cut.empty()) r.insert(6, id_list(succession.cut));
    if (!succession.judged_with.empty()) {
        List pairs;
        pairs.reserve(succession.judged_with.size());
        // The entries are written even when empty, so each pair has both fields.
        for (const auto& [identity, entries] : succession.judged_with)
            pairs.emplace_back(Record().with(1, identity).with(2, id_list(entries)));
        r.insert(8, Value(std::move(pairs)));
    }
    if (succession.flag) r.insert(9, 1u);
    return from_record(std::move(r));
}

SpaceOp SpaceOp::add_member(const Id32& identity, std::uint32_t role) {
    return from_record(op_record(op_number::ADD).with(1, identity).with(2, role));
}

// The presence of field 3 is what makes this an agent's add; the op number is the same as for a
// member.
SpaceOp SpaceOp::add_agent(const Id32& identity, std::uint32_t role, const Id32& agent) {
    return from_record(op_record(op_number::ADD).with(1, identity).with(2, role).with(3, agent));
}

SpaceOp SpaceOp::leave() {
    return from_record(op_record(op_number::LEAVE));
}

// The key bytes are copied into a record for from_record, which wipes them there once the op has
// been read. No keys gives an empty list, which reads back as a rotate with none.
SpaceOp SpaceOp::rotate(std::span<const EpochKey> keys) {
    List items;
    items.reserve(keys.size());
    for (const EpochKey& key : keys)
        items.emplace_back(Record().with(1, key.id()).with(2, Value(key.bytes())));
    return from_record(op_record(op_number::ROTATE).with(1, Value(std::move(items))));
}

SpaceOp SpaceOp::keep(const Id32& device, std::span<const Id32> ids) {
    return from_record(op_record(op_number::KEEP).with(1, device).with(2, id_list(ids)));
}

// Writes no field 2. The body equals that of succeed_with and an empty list, but the encodings
// differ, because that one writes the empty list.
SpaceOp SpaceOp::succeed(const Id32& successor) {
    return from_record(op_record(op_number::SUCCEED).with(1, successor));
}

SpaceOp SpaceOp::succeed_with(const Id32& successor, std::span<const Id32> left_out) {
    return from_record(op_record(op_number::SUCCEED).with(1, successor).with(2, id_list(left_out)));
}

SpaceOp SpaceOp::create(const NodeKind& kind, const NodeId& parent, std::string_view name,
                        Record fields) {
    return from_record(create_record(kind, Value(parent), name, std::move(fields)));
}

// Writes the parent as an integer, which parent_of hands to the resolver instead of taking it as
// an id. with_parent can later put a node id in its place.
SpaceOp SpaceOp::create_under(const NodeKind& kind, std::uint32_t index, std::string_view name,
                              Record fields) {
    return from_record(create_record(kind, Value(index), name, std::move(fields)));
}

// An empty value leaves out field 3, and the op reads back with no value.
SpaceOp SpaceOp::set(const NodeId& node, std::uint64_t field, std::optional<Value> value) {
    return from_record(set_record(node, field, std::move(value), false));
}

SpaceOp SpaceOp::set_beside(const NodeId& node, std::uint64_t field, std::optional<Value> value) {
    return from_record(set_record(node, field, std::move(value), true));
}

// The name is written even when empty, so a move states its name each time and does not depend on
// an absent field.
SpaceOp SpaceOp::mv(const NodeId& node, const NodeId& parent, std::string_view name) {
    return from_record(op_record(op_number::MOVE).with(1, node).with(2, parent).with(3, name));
}

SpaceOp SpaceOp::mv_under(const NodeId& node, std::uint32_t index, std::string_view name) {
    return from_record(op_record(op_number::MOVE).with(1, node).with(2, index).with(3, name));
}

SpaceOp SpaceOp::delete_(const NodeId& node) {
    return from_record(op_record(op_number::DELETE).with(1, node));
}

SpaceOp SpaceOp::delete_beside(const NodeId& node) {
    // The mark is written as 1, the form opt_bool reads as true, and delete_ leaves the field out
    // for false.
    return from_record(op_record(op_number::DELETE).with(1, node).with(2, 1u));
}

SpaceOp SpaceOp::restore(const NodeId& node) {
    return from_record(op_record(op_number::RESTORE).with(1, node));
}

// Writes no blob; a checkpoint has one only when its record came with field 3.
SpaceOp SpaceOp::checkpoint(std::span<const Id32> frontier, const Id32& root) {
    return from_record(op_record(op_number::CHECKPOINT).with(1, id_list(frontier)).with(2, root));
}

// Meant for a create or a move, where field 2 is the parent. In other ops that field means
// something else, such as the role of an add or the field number of a set. The work is done on a
// fresh record, so the given op is unchanged, and the result is read again to match its new
// parent.
SpaceOp SpaceOp::with_parent(const SpaceOp& op, const ParentRef& parent) {
    Record r = op.record();
    if (const NodeId* node = std::get_if<NodeId>(&parent)) {
        r.insert(2, *node);
    } else {
        r.insert(2, std::get<std::uint32_t>(parent));
    }
    return from_record(std::move(r));
}

// ---- debug ----

std::string SpaceOp::debug() const {
    using text::hex;
    using text::hex_list;
    using text::short_hex;
    // There is no catch-all overload, so a new kind of body needs one of its own here before
    // std::visit compiles. The op is held for the Unparsed case, whose body has no more than a
    // number and needs the record for the rest.
    struct Visitor {
        const SpaceOp& op;
        std::string operator()(const Boxed<SpaceOpBody::Start>& boxed) const {
            const SpaceOpBody::Start& s = boxed.get();
            std::string out = "Start { profile: " + s.profile.debug();
            // Optional parts are printed only when present, so a plain start shows its profile
            // alone.
            if (s.protocol) out += ", protocol: " + s.protocol->to_string();
            if (s.succession.predecessor)
                out += ", predecessor: " + short_hex(*s.succession.predecessor);
            if (s.succession.initial) out += ", initial: " + s.succession.initial->to_string();
            if (!s.succession.cut.empty()) out += ", cut: " + hex_list(s.succession.cut);
            if (!s.succession.judged_with.empty()) {
                out += ", judged_with: [";
                bool first = true;
                for (const auto& [identity, entries] : s.succession.judged_with) {
                    if (!first) out += ", ";
                    first = false;
                    out += "(" + short_hex(identity) + ", " + hex_list(entries) + ")";
                }
                out += "]";
            }
            if (s.succession.flag) out += ", flag: true";
            return out + " }";
        }
        std::string operator()(const SpaceOpBody::Add& a) const {
            std::string out =
                "Add { identity: " + short_hex(a.identity) + ", role: " + std::to_string(a.role);
            if (a.agent) out += ", agent: " + short_hex(*a.agent);
            return out + " }";
        }
        std::string operator()(const SpaceOpBody::Leave&) const { return "Leave"; }
        std::string operator()(const SpaceOpBody::Rotate& r) const {
            std::string out = "Rotate([";
            for (std::size_t i = 0; i < r.keys.size(); ++i) {
                if (i) out += ", ";
                out += "(" + hex(r.keys[i].id) + ", " + r.keys[i].key.debug() + ")";
            }
            return out + "])";
        }
        std::string operator()(const SpaceOpBody::Keep& k) const {
            return "Keep { device: " + short_hex(k.device) + ", keep: " + hex_list(k.keep) + " }";
        }
        std::string operator()(const SpaceOpBody::Succeed& s) const {
            return "Succeed { successor: " + short_hex(s.successor) +
                   ", left_out: " + hex_list(s.left_out) + " }";
        }
        std::string operator()(const SpaceOpBody::Create& c) const {
            return "Create { kind: " + c.kind.debug() + ", parent: " + hex(c.parent) +
                   ", name: " + Value(c.name).to_string() + ", fields: " + c.fields.to_string() +
                   " }";
        }
        std::string operator()(const SpaceOpBody::Set& s) const {
            // A set without a value prints none, which keeps it apart from one whose value is
            // present but empty.
            return "Set { node: " + hex(s.node) + ", field: " + std::to_string(s.field) +
                   ", value: " + (s.value ? s.value->to_string() : std::string("none")) +
                   (s.beside ? ", beside" : "") + " }";
        }
        std::string operator()(const SpaceOpBody::Move& m) const {
            return "Move { node: " + hex(m.node) + ", parent: " + hex(m.parent) +
                   ", name: " + Value(m.name).to_string() + " }";
        }
        std::string operator()(const SpaceOpBody::Delete& d) const {
            return "Delete { node: " + hex(d.node) + (d.beside ? ", beside" : "") + " }";
        }
        std::string operator()(const SpaceOpBody::Restore& r) const {
            return "Restore { node: " + hex(r.node) + " }";
        }
        std::string operator()(const SpaceOpBody::Checkpoint& c) const {
            std::string out = "Checkpoint { frontier: " + hex_list(c.frontier);
            if (c.root) out += ", root: " + short_hex(*c.root);
            if (c.blob) out += ", blob: " + c.blob->to_string();
            return out + " }";
        }
        std::string operator()(const SpaceOpBody::Unparsed& u) const {
            // This test has to come first, because the lines after it dereference the number.
            // Printing the record works here because read keeps the bytes of every unparsed op.
            if (!u.number) return "Unparsed(none, " + op.record().to_string() + ")";
            // An unreadable rotate may still carry key bytes: show only its number.
            if (*u.number == op_number::ROTATE) return "Unparsed(5, ..)";
            return "Unparsed(" + std::to_string(*u.number) + ", " + op.record().to_string() + ")";
        }
    };
    return std::visit(Visitor{*this}, body_.v);
}

}  // namespace velkaron_space::entry
