#include "identity/entry.hpp"

#include <algorithm>

namespace velkaron_identity::entry {

namespace {

using velkaron_encoding::value::Value;

Result<IdentityEntry> too_large() {
    return std::unexpected(Error::too_large());
}
Result<IdentityEntry> malformed(std::string_view reason) {
    return std::unexpected(Error::malformed(reason));
}

}  // namespace

std::string_view power_name(Power power) noexcept {
    switch (power) {
        case Power::Device:
            return "Device";
        case Power::Admin:
            return "Admin";
        case Power::Root:
            return "Root";
    }
    return "Power";
}

std::optional<Power> power_from(std::uint64_t number) noexcept {
    if (number < 1 || number > 3) return std::nullopt;
    return static_cast<Power>(number);
}

// Reading an entry: the checks run in a fixed order and the first failure is returned.
// The size comes first and the signature before any field of the body.
struct EntryReader {
    static Result<IdentityEntry> read(SignedObject object, std::size_t size) {
        if (size > max_entry_size) return too_large();
        const auto read = object.body();
        const Record& body = read.record();
        auto kind = body.kind();
        if (!kind) return std::unexpected(Error(kind.error()));
        if (kind->as_number() != std::optional<std::uint64_t>(2))
            return malformed("not an identity entry");
        if (object.signatures().size() != 1) return malformed("an entry has exactly one signature");
        if (!velkaron_crypto::sign::verify_object_signature(object, object.signatures().front()))
            return std::unexpected(Error::bad_signature());

        std::optional<Id> identity;
        if (body.contains(1)) {
            auto field = body.bytes_n<32>(1);
            if (!field) return std::unexpected(Error(field.error()));
            identity = *field;
        }
        auto list = body.opt_list(2);
        if (!list) return std::unexpected(Error(list.error()));
        const bool parents_present = list->has_value();
        std::vector<Id> parents;
        if (parents_present) {
            parents.reserve((*list)->size());
            for (const Value& v : **list) {
                const auto* b = v.as_bytes();
                if (b == nullptr || b->size() != 32) return malformed("expected 32 bytes");
                Id id;
                std::copy(b->begin(), b->end(), id.begin());
                parents.push_back(id);
            }
        }
        if (body.contains(4)) return malformed("field 4 is reserved");
        if (identity) {
            if (parents.empty()) return malformed("a non-genesis entry has parents");
            if (body.contains(5)) return malformed("protocol is genesis only");
        } else if (parents_present) {
            return malformed("genesis has no parents");
        }
        {
            std::vector<Id> sorted = parents;
            std::ranges::sort(sorted);
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
                return malformed("repeated parent");
        }
        auto op_list = body.opt_list(3);
        if (!op_list) return std::unexpected(Error(op_list.error()));
        std::vector<IdentityOp> ops;
        if (op_list->has_value()) {
            ops.reserve((*op_list)->size());
            for (const Value& v : **op_list) {
                const Record* r = v.as_record();
                if (r == nullptr) return malformed("an op is a record");
                ops.push_back(IdentityOp::from_record(*r));
            }
        }
        std::optional<Protocol> protocol;
        auto protocol_record = body.opt_record(5);
        if (!protocol_record) return std::unexpected(Error(protocol_record.error()));
        if (*protocol_record != nullptr) {
            auto p = Protocol::from_record(**protocol_record);
            if (!p) return std::unexpected(std::move(p.error()));
            protocol = *p;
        }
        const Id id = object.id();
        IdentityEntry entry(std::move(object), id, size);
        entry.parents_ = std::move(parents);
        entry.ops_ = std::move(ops);
        entry.identity_ = identity;
        entry.protocol_ = protocol;
        return entry;
    }
};

Result<IdentityEntry> IdentityEntry::from_signed(SignedObject object) {
    const std::size_t size = object.encode().size();
    return EntryReader::read(std::move(object), size);
}

Result<IdentityEntry> IdentityEntry::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_entry_size) return too_large();
    auto object = SignedObject::decode(bytes);
    if (!object) return std::unexpected(Error(std::move(object.error())));
    // Decoding is strict, so the object re-encodes to exactly these bytes.
    return EntryReader::read(std::move(*object), bytes.size());
}

EntryBuilder EntryBuilder::make(const Id& identity, std::span<const Id> parents) {
    EntryBuilder b;
    b.parents_.assign(parents.begin(), parents.end());
    std::ranges::sort(b.parents_);
    b.parents_.erase(std::unique(b.parents_.begin(), b.parents_.end()), b.parents_.end());
    b.identity_ = identity;
    return b;
}

EntryBuilder EntryBuilder::genesis(std::vector<IdentityOp> ops, std::optional<Protocol> protocol) {
    EntryBuilder b;
    b.ops_ = std::move(ops);
    b.protocol_ = protocol;
    return b;
}

EntryBuilder EntryBuilder::op(IdentityOp op) && {
    ops_.push_back(std::move(op));
    return std::move(*this);
}

EntryBuilder& EntryBuilder::add_op(IdentityOp op) & {
    ops_.push_back(std::move(op));
    return *this;
}

EntryBuilder EntryBuilder::extra(Record fields) && {
    extra_ = std::move(fields);
    return std::move(*this);
}

EntryBuilder EntryBuilder::protocol(std::optional<Protocol> protocol) && {
    protocol_ = protocol;
    return std::move(*this);
}

Record EntryBuilder::record() const {
    Record r = extra_;
    r.insert(0, std::uint64_t{2});
    if (identity_) r.insert(1, *identity_);
    if (!parents_.empty()) r.insert(2, Value::list(parents_));
    velkaron_encoding::value::List ops;
    ops.reserve(ops_.size());
    for (const IdentityOp& op : ops_) ops.emplace_back(op.record());
    r.insert(3, Value(std::move(ops)));
    if (protocol_) r.insert(5, protocol_->to_record());
    return r;
}

Result<IdentityEntry> EntryBuilder::sign(const velkaron_crypto::sign::SigningKey& key) && {
    SignedObject object(record());
    key.sign_object(object);
    EntryBuilder consumed = std::move(*this);
    return IdentityEntry::from_signed(std::move(object));
}

}  // namespace velkaron_identity::entry
