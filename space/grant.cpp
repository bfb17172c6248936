// Host grants: the grant record, its signing and its opening, and the quota in its two forms.

#include <algorithm>

#include "encoding/signed.hpp"
#include "space/grant.hpp"
#include "space/value_read.hpp"

namespace velkaron_space::grant {

using value_read::bytes_n;
using value_read::clamped;
using value_read::uint_of;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Value;
using velkaron_encoding::signed_::SignedObject;

namespace {

constexpr std::uint64_t GRANT_KIND = 9;

// Absent gives none; present, it must be an integer of 0 or more. The outer none is a defect.
std::optional<std::optional<std::uint64_t>> optional_uint(const Record& record,
                                                          std::uint64_t field) {
    const Value* v = record.get(field);
    if (!v) return std::optional<std::uint64_t>{};
    auto n = uint_of(v);
    if (!n) return std::nullopt;
    return n;
}

std::optional<Quota> quota_of(const Record& record, std::uint64_t first) {
    auto waiting = optional_uint(record, first);
    auto daily = optional_uint(record, first + 1);
    auto relay = optional_uint(record, first + 2);
    if (!waiting || !daily || !relay) return std::nullopt;
    return Quota{*waiting, *daily, *relay};
}

// Field 9, else the first class of field 4; the outer none refuses the grant.
std::optional<std::optional<Quota>> grant_quota(const Record& body) {
    if (const Value* q = body.get(9)) {
        const Record* r = q->as_record();
        if (!r) return std::nullopt;
        auto quota = Quota::from_record(*r);
        if (!quota) return std::nullopt;
        return quota;
    }
    if (const Value* classes = body.get(4)) {
        const List* list = classes->as_list();
        if (!list) return std::nullopt;
        if (list->empty()) return std::optional<Quota>{};
        const Record* first = list->front().as_record();
        if (!first) return std::nullopt;
        auto quota = Quota::from_class(*first);
        if (!quota) return std::nullopt;
        return quota;
    }
    return std::optional<Quota>{};
}

}  // namespace

std::optional<Quota> Quota::from_record(const Record& record) {
    return quota_of(record, 1);
}

std::optional<Quota> Quota::from_class(const Record& record) {
    if (!uint_of(record.get(1))) return std::nullopt;
    return quota_of(record, 2);
}

Record Quota::to_record() const {
    Record r;
    if (waiting) r.insert(1, clamped(*waiting));
    if (daily) r.insert(2, clamped(*daily));
    if (relay_bytes) r.insert(3, clamped(*relay_bytes));
    return r;
}

std::vector<std::uint8_t> Grant::sign(const SigningKey& signing_key) const {
    List services_list;
    services_list.reserve(services.size());
    for (std::uint64_t s : services) services_list.emplace_back(clamped(s));
    List endpoint_list;
    endpoint_list.reserve(endpoints.size());
    for (const Endpoint& e : endpoints) endpoint_list.emplace_back(e.record());
    Record body = Record()
                      .with(0, GRANT_KIND)
                      .with(1, host_id)
                      .with(2, hosted_id)
                      .with(3, Value(std::move(services_list)))
                      .with(7, Value(std::move(endpoint_list)))
                      .with(8, key.to_record());
    if (quota) body.insert(9, quota->to_record());
    if (field5) body.insert(5, clamped(*field5));
    if (field6) body.insert(6, clamped(*field6));
    SignedObject object(std::move(body));
    signing_key.sign_object(object);
    return object.encode();
}

std::optional<Grant> Grant::open(std::span<const std::uint8_t> bytes) {
    auto object = SignedObject::decode(bytes);
    if (!object) return std::nullopt;
    auto signers = velkaron_crypto::sign::verify_object(*object);
    if (!signers || signers->empty()) return std::nullopt;
    const auto read = object->body();
    const Record& body = read.record();
    auto kind = body.kind();
    if (!kind || kind->as_number() != GRANT_KIND) return std::nullopt;
    auto host_id = bytes_n<32>(body.get(1));
    auto hosted_id = bytes_n<32>(body.get(2));
    if (!host_id || !hosted_id) return std::nullopt;

    const Value* services_value = body.get(3);
    if (!services_value || !services_value->as_list()) return std::nullopt;
    std::vector<std::uint64_t> services;
    for (const Value& s : *services_value->as_list()) {
        auto n = uint_of(&s);
        if (!n) return std::nullopt;
        services.push_back(*n);
    }

    auto quota = grant_quota(body);
    auto field5 = optional_uint(body, 5);
    auto field6 = optional_uint(body, 6);
    if (!quota || !field5 || !field6) return std::nullopt;

    const Value* endpoints_value = body.get(7);
    if (!endpoints_value || !endpoints_value->as_list()) return std::nullopt;
    std::vector<Endpoint> endpoints;
    for (const Value& e : *endpoints_value->as_list())
        if (const Record* r = e.as_record()) endpoints.push_back(Endpoint::from_record(*r));

    const Value* key_value = body.get(8);
    if (!key_value || !key_value->as_record()) return std::nullopt;
    auto key = HybridPublicKey::from_record(*key_value->as_record());
    if (!key) return std::nullopt;

    return Grant{*field5,    *field6,         *quota,   std::move(services), std::move(endpoints),
                 std::move(*key), *host_id, *hosted_id, object->signatures().front().key};
}

}  // namespace velkaron_space::grant
