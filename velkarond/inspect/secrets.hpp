#pragma once
// The fixed rules by which inspection recognises keys and secrets: which
// field of a record is one, whether a value holds one anywhere, which
// nodes of a space keep one in their field 2, and the placeholder shown in
// their place.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "encoding/value.hpp"
#include "identity/log.hpp"
#include "interface/table/inspection.hpp"
#include "space/space.hpp"

namespace velkarond::inspect {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_interface::table::InspectValue;
using NodeId = velkaron_space::entry::NodeId;

inline constexpr std::string_view BLOB_KEY = "blob key";
inline constexpr std::string_view EPOCH_KEY = "epoch key";
inline constexpr std::string_view INVITATION_SECRET = "invitation secret";
inline constexpr std::string_view KEY_IN_CLEAR = "epoch key in the clear (public space)";
inline constexpr std::string_view SECRET = "secret";

inline constexpr std::string_view KEY_REFUSED = "that is a key, and keys are not shown";
inline constexpr std::string_view SECRET_REFUSED = "that is a secret, and secrets are not shown";
inline constexpr std::string_view NOTHING_THERE = "nothing is at that path";

// The label when field k of the record holds a secret.
std::optional<std::string_view> secret_field(const Record& record, std::uint64_t k);
// An epoch id (field 1) with the epoch key it is the id of (field 2).
bool is_epoch_key_pair(const Record& record);

namespace holds_secret {
// Whether a secret lies anywhere inside; a value nested past 32 counts as one.
bool value(const Value& v, std::uint64_t depth);
// The same search over a record's fields, each at depth + 1.
bool record(const Record& r, std::uint64_t depth);
}  // namespace holds_secret

// The node ids of the space whose field 2 is a secret.
std::set<NodeId> secret_nodes(const velkaron_space::space::Space& space);

// The placeholder of a hidden value.
InspectValue secret(std::string_view label, std::uint64_t size);
// Turns each top-level field 5 of a shown record into the placeholder of a
// key a public space carries in the clear.
void hide_field(InspectValue& shown);
Record without(const Record& record, std::uint64_t k);
// The encoded size of every entry of the log, summed.
std::uint64_t log_bytes(const velkaron_identity::log::IdentityLog& log);

}  // namespace velkarond::inspect
