/*
 * Recognises secrets by the shape of the record around them, as stored values carry no mark of
 * their own. secret_field holds the rules for a single field, and the two holds_secret functions
 * call each other to apply them through nested records, lists and encoded records. secret_nodes
 * names the nodes that need hiding by their place in the space, and secret and hide_field make the
 * placeholders.
 */
#include "velkarond/inspect/secrets.hpp"

#include <algorithm>

#include "blob/reference.hpp"
#include "space/epoch.hpp"

namespace velkarond::inspect {

namespace {

// Values nested deeper than this are not searched and count as secret.
constexpr std::uint64_t SEARCH_DEPTH = 32;

bool is_blob_reference(const Record& record) {
    return velkaron_blob::reference::BlobRef::from_record(record).has_value();
}

bool is_invitation(const Record& record) {
    const Value* kind = record.get(0);
    const Value* first = record.get(1);
    return kind && kind->as_int() && kind->as_int()->get() == 6 && first && first->as_bytes() &&
           first->as_bytes()->size() == 32;
}

}  // namespace

// Recomputes the id from the key and compares, so two fields that merely have the right sizes do
// not match.
bool is_epoch_key_pair(const Record& record) {
    const Value* id = record.get(1);
    const Value* key = record.get(2);
    if (!id || !key || !id->as_bytes() || !key->as_bytes()) return false;
    // This check must stay ahead of the derivation: the fixed-size span below requires exactly
    // KEY_SIZE bytes behind its pointer.
    if (id->as_bytes()->size() != 16 || key->as_bytes()->size() != velkaron_space::epoch::KEY_SIZE)
        return false;
    // The key is read in place: no copy of it is made.
    const auto derived = velkaron_space::epoch::epoch_id_of(
        std::span<const std::uint8_t, velkaron_space::epoch::KEY_SIZE>(key->as_bytes()->data(),
                                                                        velkaron_space::epoch::KEY_SIZE));
    return std::ranges::equal(derived, *id->as_bytes());
}

std::optional<std::string_view> secret_field(const Record& record, std::uint64_t k) {
    if (k == 2 && is_blob_reference(record)) return BLOB_KEY;
    if (k == 2 && is_epoch_key_pair(record)) return EPOCH_KEY;
    if (k == 4 && is_invitation(record)) return INVITATION_SECRET;
    return std::nullopt;
}

namespace holds_secret {

bool record(const Record& r, std::uint64_t depth) {
    // Running out of depth answers true, so a value too deep to search is withheld rather than
    // shown.
    if (depth > SEARCH_DEPTH) return true;
    for (const auto& [k, v] : r) {
        if (secret_field(r, k)) return true;
        if (value(v, depth + 1)) return true;
    }
    return false;
}

bool value(const Value& v, std::uint64_t depth) {
    if (depth > SEARCH_DEPTH) return true;
    if (const Record* r = v.as_record()) return record(*r, depth);
    if (const auto* list = v.as_list()) {
        return std::ranges::any_of(*list, [&](const Value& item) { return value(item, depth + 1); });
    }
    if (const auto* bytes = v.as_bytes(); bytes && bytes->size() > 32) {
        auto inner = Record::decode(*bytes);
        // Bytes that do not decode as a record hold no secret by these rules.
        return inner && record(*inner, depth + 1);
    }
    return false;
}

}  // namespace holds_secret

std::set<NodeId> secret_nodes(const velkaron_space::space::Space& space) {
    std::set<NodeId> out;
    const auto& state = space.state();
    for (const auto& [id, fields] : state.reach()) out.insert(id);
    // Member ids are computed, not looked up, so a member whose reach node is not in the state yet
    // is covered too. The set absorbs ids that both loops add.
    for (const auto& [identity, role] : space.validity().members)
        out.insert(velkaron_space::entry::reach_node_id(identity));
    if (space.kind().is(1)) {
        for (const auto& [id, node] : state.nodes())
            if (node.kind.is(5)) out.insert(id);
    }
    return out;
}

InspectValue secret(std::string_view label, std::uint64_t size) {
    InspectValue out;
    out.t = "secret";
    out.what = std::string(label);
    out.len = size;
    return out;
}

void hide_field(InspectValue& shown) {
    if (!shown.fields) return;
    for (auto& field : *shown.fields) {
        if (field.k != 5) continue;
        // Works on a form already rendered: n holds the full length from before any cut, so 500
        // bytes shown as 48 still report 500. A form without n, such as "deep", reports 0.
        field.v = secret(KEY_IN_CLEAR, field.v.n.value_or(0));
    }
}

Record without(const Record& record, std::uint64_t k) { return record.without({k}); }

std::uint64_t log_bytes(const velkaron_identity::log::IdentityLog& log) {
    std::uint64_t sum = 0;
    for (const auto& entry : log.entries()) sum += entry.encoded_size();
    return sum;
}

}  // namespace velkarond::inspect
