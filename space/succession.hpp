#pragma once
// Handing a space on to a successor space: the verdict on a claimed successor, its genesis
// members and how membership changed, identity logs and states pinned as they were at the cut,
// which entries carry work, and the rewriting of an entry's node ops for the successor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "encoding/value.hpp"
#include "identity/log.hpp"
#include "space/entry.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace velkaron_space::succession {

using entry::Id32;
using entry::SpaceEntry;
using entry::SpaceOp;
using space::Space;
using state::IdSet;
using velkaron_encoding::value::Record;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::IdentityState;

// The verdict on a claimed successor; Refused carries why.
struct Verdict {
    enum class Kind : std::uint8_t { Member, NotMember, HandedOn, OwnerFrozen, Refused, NoOwner };
    Kind kind = Kind::Refused;
    std::string reason;

    static Verdict of(Kind kind) { return {kind, {}}; }
    static Verdict refused(std::string reason) { return {Kind::Refused, std::move(reason)}; }

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// One identity whose role differs: (identity, role in the predecessor, role in the genesis).
using RoleChange = std::tuple<Id32, std::uint64_t, std::uint64_t>;

struct Changes {
    // Present in the predecessor, not added by the successor's genesis; ascending.
    std::vector<Id32> dropped;
    // Ascending by identity.
    std::vector<RoleChange> roles;

    friend bool operator==(const Changes&, const Changes&) = default;
};

// (identity, highest role the genesis gives it), ascending by identity.
using Members = std::vector<std::pair<Id32, std::uint64_t>>;

// Where identity logs come from: this device's own log, and the others by identity id.
struct Logs {
    const IdentityLog* own = nullptr;
    // Answers the log held for an identity, or null.
    std::function<const IdentityLog*(const Id32&)> other;
};

Verdict verdict(const Space& predecessor, const Space& successor, const Id32& own_identity,
                bool owner_frozen);
Members genesis_members(const Space& space);
Changes changes(const Space& predecessor, const Space& successor);
// Authors of the cut and everything before it, ascending; the cut holds placed entries.
std::vector<Id32> authors_at(const Space& space, std::span<const Id32> cut);
// The log as it stood at the heads, its attached logs included.
IdentityLog pinned_log(const IdentityLog& log, std::span<const Id32> heads);
// None when a log or one of its heads is not held here.
std::optional<std::vector<std::shared_ptr<const IdentityState>>> pinned_states(
    std::span<const std::pair<Id32, std::vector<Id32>>> judged_with, const Logs& logs);
// Whether the entry did node work beyond checkpoints and the author's own reach records.
bool has_work(const SpaceEntry& entry);
// Entries whose work lives in the carried part of the state.
IdSet carried_entries(const state::State& state);
// The entry's node ops rewritten to apply in the successor; none when nothing is left.
std::optional<std::vector<SpaceOp>> send_again(const Space& predecessor, const Id32& entry,
                                               const Space& successor);
Record without(Record record, std::uint64_t field);

}  // namespace velkaron_space::succession
