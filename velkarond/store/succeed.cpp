// Handing a space on: the successor started from the old space's state at
// its heads, the succeed entry in the old space with the successor's
// genesis kept beside it, the step in the account space, and undoing the
// last hand-on of a group.

#include <limits>

#include "blob/convergent.hpp"
#include "blob/writer.hpp"
#include "space/group.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/private_write.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace fops = velkaron_platform::file_ops;
namespace succession_ops = velkaron_space::succession;
using velkaron_space::entry::EpochKey;
using velkaron_space::state::State;

// Encodes the state once, stores those bytes as a blob under a secret derived from the epoch key,
// and returns the reference together with the same bytes. The caller writes and decodes these
// bytes again, so reference, file and starting state agree.
Result<std::pair<Record, Bytes>> initial_ref(velkaron_blob::store::ObjectStore& store, const EpochKey& epoch_key,
                                             const State& state) {
    Bytes bytes = state.canonical().encode();
    auto secret = velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(epoch_key.bytes());
    auto ref = velkaron_blob::writer::encode_bytes(bytes, secret, store);
    // Cleared before the result is checked, so the failing path does not leave the secret behind
    // either.
    secret.clear();
    if (!ref) return std::unexpected(Error(ref.error().message()));
    return std::pair{ref->to_record(), std::move(bytes)};
}

// Writes ops as an entry of the open space, signed with this device's key. The power check comes
// first, so a removed device hears that reason even when the space is closed.
Result<WrittenEntry> Holder::write_plain(const Identity& me, const keys::Keys& keys, Ops ops) {
    if (me.log.state()->power(keys.device.signing.public_key()) == 0) {
        return std::unexpected(Error("this device was removed"));
    }
    if (!space) return std::unexpected(Error("space not open yet"));
    auto written = space->write_entry(me.log, keys.device.signing, std::move(ops), now_ms());
    if (!written) return std::unexpected(Error(written.error().message()));
    return finish(written->id, written->sealed);
}

// Keeps another space's sealed entry beside this one. The log write and the change count happen
// only when the sealed id is new, so a repeated call stores nothing twice, while keep_foreign runs
// each time.
Result<void> Holder::keep_in_trail(const SealedEntry& sealed) {
    const Id sealed_id = sealed.sealed_id();
    if (!ids.contains(sealed_id)) {
        const std::pair<Id, Bytes> record{sealed_id, sealed.encode()};
        if (auto stored = persist(std::span(&record, 1)); !stored) return std::unexpected(stored.error());
        changes += 1;
    }
    keep_foreign(sealed);
    return {};
}

namespace {

Error refused(const char* text) { return Error(text); }

}  // namespace

Result<Succeeded> Core::succeed(velkaron_blob::store::ObjectStore& store, const Id& old_id, const Roles& given) {
    // The account and the files space are the person's alone: a successor
    // sealed to other members would hand them what only the person's own
    // devices may read.
    if (const Space* old_space = identity ? open_in(holders, old_id) : nullptr) {
        if (old_space->kind().is(1)) return std::unexpected(refused("the account space cannot be handed on"));
        if (old_space->kind().is(2)) return std::unexpected(refused("the files space cannot be handed on"));
    }
    return hand_on(store, old_id, given);
}

// Works in three stages: it checks and builds the successor in memory, puts it on disk, then
// writes the succeed entry that names it. Errors up to that entry undo the successor; later ones
// leave it standing.
Result<Succeeded> Core::hand_on(velkaron_blob::store::ObjectStore& store, const Id& old_id, const Roles& given) {
    if (!identity) return std::unexpected(refused("this device has no identity yet"));
    const Space* old_space = open_in(holders, old_id);
    if (!old_space) return std::unexpected(refused("that space is not open here"));
    const Id& me = identity->log.id();
    if (old_space->owner() != me) return std::unexpected(refused("only its owner can do that"));
    if (old_space->ended()) return std::unexpected(refused("it has ended already"));

    // The owner always comes first with role 3, and an entry for the owner in the given roles is
    // dropped. Given (me, 1) and (A, 2), the members are (me, 3) and (A, 2).
    Roles members{{me, 3}};
    for (const auto& pair : given) {
        if (pair.first != me) members.push_back(pair);
    }
    std::vector<Id> member_ids;
    for (const auto& [who, role] : members) {
        // Roles are cast to 32 bits for the add_member ops, and a larger value would silently turn
        // into another role.
        if (role > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(refused("the role is out of range"));
        member_ids.push_back(who);
    }

    // This copy fixes the point the successor starts from; the succeed entry written later moves
    // the old space's heads but not the cut.
    const std::vector<Id> cut = old_space->heads();
    if (cut.empty()) return std::unexpected(refused("nothing valid here to succeed"));
    std::vector<std::pair<Id, std::vector<Id>>> judged_with;
    // The state depends on the identity logs of those who wrote up to the cut, so the heads of
    // each log are recorded. One missing log stops the hand-on.
    for (const Id& author : succession_ops::authors_at(*old_space, cut)) {
        const auto* log = log_of(author);
        if (!log) return std::unexpected(refused("the identity log of someone who wrote in it is not here"));
        std::vector<Id> heads = log->all_heads();
        // Sorting makes the recorded list independent of the order in which the log returns its
        // heads.
        std::ranges::sort(heads);
        judged_with.emplace_back(author, std::move(heads));
    }
    const succession_ops::Logs logs{&identity->log, [this](const Id& who) { return log_of(who); }};
    auto pinned = succession_ops::pinned_states(judged_with, logs);
    if (!pinned) return std::unexpected(refused("an identity log it needs is not here"));
    // Judged with the pinned log states, not the newest ones, so the result matches the cut and
    // heads that the succession part carries.
    auto at_cut = old_space->state_at(cut, *pinned, member_ids);
    if (!at_cut) return std::unexpected(Error(at_cut.error().message()));

    EpochKey epoch_key = EpochKey::generate();
    auto reference = initial_ref(store, epoch_key, *at_cut);
    if (!reference) return std::unexpected(reference.error());
    auto& [ref_record, state_bytes] = *reference;
    velkaron_space::entry::Succession part{ref_record, cut, judged_with, old_id, false};

    std::vector<HybridPublicKey> recipients;
    for (const Id& who : member_ids) {
        if (who == me) {
            // The own key comes from the local key pairs, the others' from encryption_key_of. One
            // member without a key fails the whole hand-on, before the successor has a folder.
            if (identity->key_pairs.empty()) return std::unexpected(refused("no encryption key"));
            recipients.push_back(identity->key_pairs.front().public_key());
            continue;
        }
        auto key = encryption_key_of(who);
        if (!key) return std::unexpected(key.error());
        recipients.push_back(std::move(*key));
    }

    Ops start_ops;
    for (const auto& [who, role] : members) start_ops.push_back(SpaceOp::add_member(who, static_cast<std::uint32_t>(role)));
    // The starting state is rebuilt from the encoded bytes rather than taken from at_cut, so it is
    // what decoding the stored reference yields.
    auto record = Record::decode(state_bytes);
    if (!record) return std::unexpected(Error(record.error().message()));
    auto rebuilt = State::from_canonical(old_space->kind(), *record);
    if (!rebuilt) return std::unexpected(Error(rebuilt.error().message()));
    if (old_space->kind().is(4)) {
        // These ops are read from the rebuilt state, so they must be made before it is moved into
        // create_successor. They follow the ops that add the members.
        for (SpaceOp& op : velkaron_space::group::reassert_ops(*old_space, *rebuilt)) start_ops.push_back(std::move(op));
    }
    auto made = Space::create_successor(old_space->kind(), part, std::move(epoch_key), std::move(*rebuilt),
                                        identity->log, keys->device.signing, recipients, std::move(start_ops), now_ms());
    if (!made) return std::unexpected(Error(made.error().message()));
    const Id new_id = made->space.id();

    std::vector<Id> left_out;
    for (const Id& who : old_space->validity().identities()) {
        // Anyone in the old space who is not a member of the new one is recorded as left out, and
        // the succeed entry carries this list.
        if (std::ranges::find(member_ids, who) == member_ids.end()) left_out.push_back(who);
    }
    const std::string name = velkaron_space::group::name(*old_space);

    // Until the succeed entry is written nothing names the successor: a
    // failure before it drops the successor, so that no retry leaves one
    // more space that no one hands on.
    auto drop_successor = [&](Error error) -> Result<Succeeded> {
        // Once the ingest has made a holder, the space must be forgotten as a whole; before that
        // there is at most a folder to delete. A failed delete is ignored, so that the caller gets
        // the first error.
        if (holders.contains(new_id)) {
            forget_space(new_id);
        } else {
            (void)fops::remove_all(*ops, Holder::dir(paths, new_id));
        }
        // An entry the old space could not keep on disk goes from memory too.
        settle(old_id);
        return std::unexpected(std::move(error));
    };

    const auto folder = Holder::dir(paths, new_id);
    if (auto made_dir = fops::create_directories(*ops, folder); !made_dir) {
        return drop_successor(Error::io("cannot make the successor's folder", made_dir.error()));
    }
    // The state goes to disk before the genesis is ingested, so a genesis in the log has its state
    // beside it.
    if (auto written = write_private(*ops, folder / "initial-state.bin", state_bytes); !written) {
        return drop_successor(Error::io("cannot write the successor's initial state", written.error()));
    }
    const SealedEntry genesis = made->genesis;
    Bytes genesis_bytes = genesis.encode();
    if (auto in = ingest_space(new_id, std::span(&genesis_bytes, 1)); !in) return drop_successor(in.error());
    // The succeed entry names the successor for good: its folder and log
    // must be on disk before it, or a crash leaves a name with nothing behind.
    for (const auto& dir : {folder, paths.spaces()}) {
        // Two directories are flushed: the folder for the files in it, and its parent for the
        // folder's own name.
        if (auto flushed = fops::flush_directory(*ops, dir); !flushed) {
            return drop_successor(Error::io("cannot keep the successor's folder", flushed.error()));
        }
    }

    Holder& old_holder = holders.at(old_id);
    // This is the turning point: if the write fails the successor is dropped, and once it succeeds
    // the old space names the successor and it has to stay.
    auto succeeded = old_holder.write_plain(*identity, *keys, {SpaceOp::succeed_with(new_id, left_out)});
    if (!succeeded) return drop_successor(succeeded.error());
    Succeeded out;
    out.old_entries.push_back(std::move(succeeded->bytes));
    if (auto kept = old_holder.keep_in_trail(genesis); !kept) {
        // No drop_successor here, because the succeed entry already points at the successor. Only
        // the old space is settled before the error goes back.
        settle(old_id);
        return std::unexpected(kept.error());
    }
    // The genesis goes out with the entries of both spaces. It is copied here and moved on the
    // next line; in the other order the old space's list would get emptied bytes.
    out.old_entries.push_back(genesis_bytes);
    out.new_entries.push_back(std::move(genesis_bytes));
    settle(old_id);

    // The hand-on itself is complete by now. An error from here concerns the account space alone
    // and takes nothing back.
    auto account_entries = follow_in_account(old_id, new_id, name);
    if (!account_entries) return std::unexpected(account_entries.error());
    out.left_out = std::move(left_out);
    out.account = std::move(*account_entries);
    out.successor = new_id;
    return out;
}

// An empty optional means there was nothing to record: no account space, the account space itself
// being handed on, an old space that was not joined, or no ops to write. Errors are kept for a
// step that was needed and failed.
Result<std::optional<SpaceEntries>> Core::follow_in_account(const Id& old_id, const Id& new_id,
                                                            std::string_view name) {
    const Holder* found = account();
    if (!found || found->id == old_id) return std::nullopt;
    if (!is_joined(old_id)) return std::nullopt;
    const Holder* acct = account();
    if (!acct) return std::unexpected(Error("the account space is not open"));
    const Id acct_id = acct->id;
    Ops ops_ = velkaron_space::account::successor_ops(acct->space->state(), old_id, new_id, name);
    if (ops_.empty()) return std::nullopt;
    Writes writes = write(acct_id, std::move(ops_));
    if (writes.error) return std::unexpected(std::move(*writes.error));
    SpaceEntries out{acct_id, {}};
    for (WrittenEntry& e : writes.written) out.second.push_back(std::move(e.bytes));
    return out;
}

// Compares the group with its predecessor, so both must be open here, and this identity must still
// own the group.
Result<Undo> Core::undo_of(const Id& group) const {
    if (!identity) return std::unexpected(refused("this device has no identity yet"));
    const Space* space = open_in(holders, group);
    if (!space) return std::unexpected(refused("that group is not held here"));
    const auto& part = space->succession();
    const Space* before = part && part->predecessor ? open_in(holders, *part->predecessor) : nullptr;
    if (!before) return std::unexpected(refused("the group it moved from is not held here"));
    if (space->owner() != identity->log.id()) {
        return std::unexpected(refused("that group was handed on: its new owner holds it now, and only they can "
                                       "hand it back. Undo cannot take it back"));
    }
    const auto changed = succession_ops::changes(*before, *space);
    Undo out;
    // The role held before the hand-on is kept, so the person can return with it. Where the old
    // space gives no role, 1 is used.
    for (const Id& who : changed.dropped) out.left_out.emplace_back(who, before->role_of(who).value_or(1));
    for (const auto& change : changed.roles) out.role_changes.push_back(change);
    return out;
}

// Applies the undo to the group as it is now and returns the full role list. Members (me, 3) and
// (A, 1), with B left out at 2 and A changed from 2 to 1, give (me, 3), (A, 2) and (B, 2).
Result<Roles> undo_named(const Space& group, const Undo& undo) {
    Roles out;
    for (const auto& m : velkaron_space::group::members(group)) out.emplace_back(m.identity, m.role);
    bool changed = false;
    for (const auto& [who, role] : undo.left_out) {
        // Someone who has been added again since keeps the role they have now.
        if (std::ranges::find(out, who, &Roles::value_type::first) != out.end()) continue;
        out.emplace_back(who, role);
        changed = true;
    }
    for (const auto& [who, before, after] : undo.role_changes) {
        // A role is put back only while it is still the one the hand-on set. If A went from 2 to 1
        // and is now 3, the later choice stands.
        auto it = std::ranges::find_if(out, [&](const auto& m) { return m.first == who && m.second == after; });
        if (it == out.end()) continue;
        it->second = before;
        changed = changed || before != after;
    }
    // An unchanged list is an error, so the caller is not given roles that would hand the group on
    // for nothing.
    if (!changed) return std::unexpected(Error("nothing of that change is left to undo: it is as it was"));
    return out;
}

}  // namespace velkarond::core
