// Writing entries: on the heads, beside given entries, keeps on the graph's own heads, and
// checkpoints; all end in signing, sealing, storing and inserting the entry.

#include <algorithm>
#include <utility>

#include "space/space.hpp"

namespace velkaron_space::space {

using B = entry::SpaceOpBody;
using entry::SpaceEntryBuilder;
using velkaron_crypto::seal::Sealed;

namespace {

std::unexpected<Error> write_refuse(std::string_view text) {
    return std::unexpected(Error::not_allowed(text));
}

}  // namespace

// Takes the entry through its steps in an order that leaves the space untouched on failure:
// signing, the would_take test and sealing can each return an error, and only after all three have
// passed is anything held or inserted.
Result<Written> Space::finish_write(const IdentityLog& log, const SigningKey& key,
                                    std::vector<Id32> parents, Ops ops,
                                    std::optional<std::uint64_t> time, const EpochKey& epoch_key,
                                    std::optional<std::vector<Sealed>> wraps) {
    SpaceEntryBuilder b(id_, parents, log.id(), author_head(log, key.public_key()), epoch_key.id());
    b.with_ops(std::move(ops));
    b.time = time;
    // Handed over without a move, because sealing needs the same wraps again further down.
    if (wraps) b.wraps(*wraps);
    auto e = b.sign(key);
    if (!e) return std::unexpected(std::move(e.error()));
    if (auto ok = would_take(*e); !ok) return std::unexpected(std::move(ok.error()));
    auto sealed = SealedEntry::seal(*e, epoch_key, std::move(wraps));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The id is read now because the entry itself is moved into the graph before the result is
    // built.
    const Id32 id = e->id();
    hold_sealed(id, *sealed);
    (void)insert_entry(std::move(*e));
    return Written{id, std::move(*sealed)};
}

Result<Written> Space::write_on(const IdentityLog& log, const SigningKey& key,
                                std::span<const Id32> parents, Ops ops,
                                std::optional<std::uint64_t> time) {
    // all_of is true for an empty list, so a write without ops also counts as only keeps.
    const bool only_keeps =
        std::ranges::all_of(ops, [](const SpaceOp& op) { return op.is<B::Keep>(); });
    if (parents.empty()) return write_refuse("nothing valid here to build on");
    std::vector<Id32> chosen(parents.begin(), parents.end());
    // Keeps pass even when the chosen parents close the space; a list with one other op among its
    // keeps is refused.
    if (!only_keeps && judge_.closes(dag_, chosen)) return write_refuse("the space has ended");
    const EpochKey* current = epoch_ ? keyring_.get(epoch_->epoch) : nullptr;
    if (!current) return std::unexpected(Error::no_epoch_key());
    // A copy, so that finish_write does not depend on a pointer into keyring_ while it changes the
    // space.
    const EpochKey epoch_key = *current;
    return finish_write(log, key, std::move(chosen), std::move(ops), time, epoch_key, std::nullopt);
}

Result<Written> Space::write_entry(const IdentityLog& log, const SigningKey& key, Ops ops,
                                   std::optional<std::uint64_t> time) {
    const std::vector<Id32> parents = heads();
    return write_on(log, key, parents, std::move(ops), time);
}

Result<SealedEntry> Space::write(const IdentityLog& log, const SigningKey& key, Ops ops,
                                 std::optional<std::uint64_t> time) {
    auto w = write_entry(log, key, std::move(ops), time);
    if (!w) return std::unexpected(std::move(w.error()));
    return std::move(w->sealed);
}

Result<Written> Space::write_concurrent(const IdentityLog& log, const SigningKey& key,
                                        std::span<const Id32> excluded, Ops ops,
                                        std::optional<std::uint64_t> time) {
    const std::vector<Id32> parents = latest_excluding(excluded);
    if (parents.empty()) return write_refuse("no parents outside the excluded entries");
    if (!epoch_) return std::unexpected(Error::no_epoch_key());
    const Id32& start = epoch_->entry;
    // One parent at or after the epoch's start is enough, since the new entry then has that start
    // in its past. With parents P and Q, where only P descends from the start, the write goes on.
    // If none does, the entry would be sealed under an epoch that its own past does not contain.
    const bool in_epoch = std::ranges::any_of(
        parents, [&](const Id32& p) { return p == start || dag_.reaches(start, p); });
    if (!in_epoch) return write_refuse("the current epoch starts after the excluded entries");
    return write_on(log, key, parents, std::move(ops), time);
}

// Finds the newest valid entries that have no excluded entry in their past. It marks what must be
// avoided, walks back from the heads to the first usable entry on each path, then drops candidates
// that lie behind others. The result is empty when no path leads to a usable entry, which
// write_concurrent turns into a refusal.
std::vector<Id32> Space::latest_excluding(std::span<const Id32> excluded) const {
    IdSet after;
    for (const Id32& x : excluded) {
        if (!dag_.contains(x)) continue;
        after.insert(x);
        // A descendant would bring the excluded entry back in through its past, so it is avoided
        // as well.
        for (const Id32& d : dag_.descendants(x)) after.insert(d);
    }
    std::vector<Id32> stack(heads_.begin(), heads_.end());
    IdSet seen;
    std::vector<Id32> candidates;
    while (!stack.empty()) {
        const Id32 x = stack.back();
        stack.pop_back();
        // Paths that fork and join again reach the same entry more than once; it is handled the
        // first time only.
        if (!seen.insert(x).second) continue;
        const auto* node = dag_.node(x);
        if (!node) continue;
        if (!after.contains(x) && judge_.validity().is_valid(x)) {
            candidates.push_back(x);
            // The walk stops here, since this entry's parents are already in its past. An avoided
            // or invalid entry is instead passed through to its parents.
            continue;
        }
        for (const Id32& p : node->parents()) stack.push_back(p);
    }
    std::vector<Id32> out;
    // Stopping early on one path does not rule out a newer entry on another. Take heads X and B,
    // both children of A, with X excluded: B is a candidate at once, A becomes one through X, and
    // A is dropped because it reaches B. This needs reaches to be false for an entry and itself,
    // or no candidate would remain.
    for (const Id32& c : candidates) {
        const bool behind = std::ranges::any_of(
            candidates, [&](const Id32& other) { return dag_.reaches(c, other); });
        if (!behind) out.push_back(c);
    }
    std::ranges::sort(out);
    return out;
}

// Builds on the heads of dag_ itself instead of heads(), and goes straight to finish_write, so the
// test for an ended space is not made.
Result<Written> Space::write_keeps(const IdentityLog& log, const SigningKey& key, Ops ops) {
    if (!std::ranges::all_of(ops, [](const SpaceOp& op) { return op.is<B::Keep>(); }))
        return write_refuse("only keeps");
    std::vector<Id32> parents = dag_.heads();
    if (parents.empty()) return write_refuse("nothing here to build on");
    const EpochKey* chosen = epoch_ ? keyring_.get(epoch_->epoch) : nullptr;
    // Runs only while no key is chosen: without the current epoch's key, the first head whose own
    // epoch key is in the keyring decides.
    for (std::size_t i = 0; !chosen && i < parents.size(); ++i)
        chosen = keyring_.get(dag_.get(parents[i])->epoch());
    if (!chosen) return std::unexpected(Error::no_epoch_key());
    const EpochKey epoch_key = *chosen;
    return finish_write(log, key, std::move(parents), std::move(ops), std::nullopt, epoch_key,
                        std::nullopt);
}

Result<CheckpointWritten> Space::write_checkpoint(const IdentityLog& log, const SigningKey& key,
                                                  std::optional<std::uint64_t> time) {
    // The same frontier serves as the state's cut, the list named in the op and the parents, so
    // the root hash describes exactly what precedes the checkpoint.
    const std::vector<Id32> frontier = heads();
    auto at = state_before(frontier);
    if (!at) return std::unexpected(std::move(at.error()));
    Ops ops;
    ops.push_back(SpaceOp::checkpoint(frontier, at->root_hash()));
    auto w = write_on(log, key, frontier, std::move(ops), time);
    if (!w) return std::unexpected(std::move(w.error()));
    return CheckpointWritten{w->id, std::move(w->sealed), std::move(*at)};
}

// Without light_ every entry applies. With it, an entry is left out if it is in before or in
// tainted.
bool Space::applies(const Id32& entry) const {
    if (!light_) return true;
    return !light_->before.contains(entry) && !light_->tainted.contains(entry);
}

}  // namespace velkaron_space::space
