/*
 * Turns blob requests and replies into records and back, answers requests from the object store,
 * and keeps the ids that are answered as missing for now. An asker splits its ids with batches and
 * encodes each request; the other side decodes it, serves it and encodes the reply. The asker then
 * decodes that reply and passes it through verified, since decoding checks the shape of an item
 * but not that its bytes match its id.
 */
#include "sync/blob.hpp"

#include <algorithm>

#include "blob/convergent.hpp"
#include "encoding/value.hpp"

namespace velkaron_sync::blob {

using velkaron_encoding::error::SchemaError;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace {

std::unexpected<error::SyncError> schema(SchemaError e) {
    return std::unexpected(error::SyncError(std::move(e)));
}

}  // namespace

// The ids form a set with no count of adds, so one remove releases an id however often it was
// added.
void HeldBack::add(std::span<const Id> ids) {
    std::lock_guard lock(mutex_);
    ids_.insert(ids.begin(), ids.end());
}

void HeldBack::remove(std::span<const Id> ids) {
    std::lock_guard lock(mutex_);
    for (const Id& id : ids) ids_.erase(id);
}

bool HeldBack::holds(const Id& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}

std::vector<std::uint8_t> BlobRequest::encode() const {
    List list;
    list.reserve(ids.size());
    for (const Id& id : ids) list.emplace_back(id);
    return Record().with(0, KIND_REQUEST).with(1, Value(std::move(list))).encode();
}

// The kind is checked before the list is read, so a record of another kind gives UnknownOp and not
// a schema error.
error::Result<BlobRequest> BlobRequest::decode(std::span<const std::uint8_t> bytes) {
    auto r = Record::decode(bytes);
    if (!r) return std::unexpected(error::SyncError(r.error()));
    auto kind = r->uint(0);
    if (!kind) return schema(kind.error());
    if (*kind != KIND_REQUEST) return std::unexpected(error::SyncError(error::SyncError::UnknownOp{*kind}));
    auto list = r->list(1);
    if (!list) return schema(list.error());
    // Checked before anything is reserved: 64 ids pass, 65 are refused, and an empty list is
    // accepted.
    if (list->size() > MAX_IDS) return schema(SchemaError::invalid("more than 64 ids in a blob request"));
    BlobRequest out;
    out.ids.reserve(list->size());
    for (const Value& v : *list) {
        const auto* b = v.as_bytes();
        if (!b || b->size() != 32) return schema(SchemaError::invalid("ids must be 32 bytes"));
        Id id;
        std::copy(b->begin(), b->end(), id.begin());
        out.ids.push_back(id);
    }
    return out;
}

// Consecutive runs in the given order: 150 ids give requests of 64, 64 and 22, and no ids give no
// request.
std::vector<BlobRequest> BlobRequest::batches(std::span<const Id> ids) {
    std::vector<BlobRequest> out;
    for (std::size_t i = 0; i < ids.size(); i += MAX_IDS) {
        const auto part = ids.subspan(i, std::min(MAX_IDS, ids.size() - i));
        out.push_back(BlobRequest{std::vector<Id>(part.begin(), part.end())});
    }
    return out;
}

BlobReply BlobRequest::serve(velkaron_blob::store::ObjectStore& store, const HeldBack* held_back) const {
    BlobReply reply;
    reply.items.reserve(ids.size());
    for (const Id& id : ids) {
        BlobItem item{id, std::nullopt};
        // The held-back check comes first, so the store is not read for such an id. A null
        // held_back holds nothing back.
        if (!held_back || !held_back->holds(id)) {
            // A store error answers this one id as missing; the others are still served.
            auto got = store.get(id);
            if (got && *got) item.bytes = std::move(**got);
        }
        reply.items.push_back(std::move(item));
    }
    return reply;
}

std::vector<std::uint8_t> BlobReply::encode() const {
    List list;
    list.reserve(items.size());
    for (const BlobItem& item : items) {
        Record r = Record().with(1, item.id);
        // The test is on presence, not size: an empty object is still written under field 2, and
        // only a missing one gets the mark in field 3.
        if (item.bytes) r.insert(2, *item.bytes);
        else r.insert(3, std::uint64_t{1});
        list.emplace_back(std::move(r));
    }
    return Record().with(0, KIND_REPLY).with(1, Value(std::move(list))).encode();
}

error::Result<BlobReply> BlobReply::decode(std::span<const std::uint8_t> bytes) {
    auto r = Record::decode(bytes);
    if (!r) return std::unexpected(error::SyncError(r.error()));
    auto kind = r->uint(0);
    if (!kind) return schema(kind.error());
    if (*kind != KIND_REPLY) return std::unexpected(error::SyncError(error::SyncError::UnknownOp{*kind}));
    auto items = r->record_list(1);
    if (!items) return schema(items.error());
    BlobReply out;
    out.items.reserve(items->size());
    for (const Record* item : *items) {
        auto id = item->bytes(1);
        if (!id) return schema(id.error());
        if (id->size() != 32) return schema(SchemaError::wrong_length(1, 32, id->size()));
        // Absence of field 2 is what makes an item missing; field 3 is not read.
        auto body = item->opt_bytes(2);
        if (!body) return schema(body.error());
        BlobItem b;
        std::copy(id->begin(), id->end(), b.id.begin());
        if (*body) b.bytes = Bytes((*body)->begin(), (*body)->end());
        out.items.push_back(std::move(b));
    }
    return out;
}

std::vector<std::pair<Id, Bytes>> BlobReply::verified(BlobReply reply) {
    std::vector<std::pair<Id, Bytes>> out;
    for (BlobItem& item : reply.items) {
        if (!item.bytes) continue;
        // The hash must be taken before the next line moves the bytes out. A mismatch drops this
        // item alone.
        if (velkaron_blob::object_id(*item.bytes) != item.id) continue;
        out.emplace_back(item.id, std::move(*item.bytes));
    }
    return out;
}

}  // namespace velkaron_sync::blob
