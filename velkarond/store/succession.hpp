#pragma once
// What handing a space on to a successor gives back: the entries of a
// hand-on, what undoing the last one would restore, the outcome of checking
// a successor's cut, and the initial state as a blob.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blob/store.hpp"
#include "encoding/value.hpp"
#include "space/space.hpp"
#include "space/succession.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

using velkaron_encoding::value::Record;

// Encoded entries written into one space, for the caller to pass on.
using SpaceEntries = std::pair<Id, std::vector<Bytes>>;
// (predecessor space id, successor space id).
using Move = std::pair<Id, Id>;
// (identity, role) of a successor's members.
using Roles = std::vector<std::pair<Id, std::uint64_t>>;

// The space a space was handed on from, if it was.
inline std::optional<Id> predecessor_of(const velkaron_space::space::Space& space) {
    const auto& succession = space.succession();
    if (!succession) return std::nullopt;
    return succession->predecessor;
}

struct Succeeded {
    // The succeed entry, then the successor's genesis kept beside it.
    std::vector<Bytes> old_entries;
    // The successor's genesis.
    std::vector<Bytes> new_entries;
    std::vector<Id> left_out;
    std::optional<SpaceEntries> account;
    Id successor{};
};

struct Undo {
    // Left out at the last hand-on, each with its role before it.
    Roles left_out;
    // (identity, role before, role after).
    std::vector<std::tuple<Id, std::uint64_t, std::uint64_t>> role_changes;
    bool operator==(const Undo&) const = default;
};

// A cut that checks: the canonical encoding of the state at it, and the
// predecessor's entries accepted in that state.
struct CutChecked {
    Bytes state;
    HashIds accepted;
};
using CutCheck = std::expected<CutChecked, std::string>;

// The blob reference record of a state's canonical encoding, stored in the
// object store under the epoch's convergence secret, and the plain bytes.
Result<std::pair<Record, Bytes>> initial_ref(velkaron_blob::store::ObjectStore& store,
                                             const velkaron_space::entry::EpochKey& epoch_key,
                                             const velkaron_space::state::State& state);

// The group's members with what the undo restores; refused when it restores nothing.
Result<Roles> undo_named(const velkaron_space::space::Space& group, const Undo& undo);

// What following notes for a successor it does not follow, or none for
// one to follow.
std::optional<std::string> follow_refusal(const velkaron_space::succession::Verdict& verdict);

}  // namespace velkarond::core
