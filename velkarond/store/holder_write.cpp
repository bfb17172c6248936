// Writing this device's entries into a held space: batches, rotations when
// a new epoch is due, entries beside given ones, new members, and appending
// every new entry to entries.log.

#include <algorithm>
#include <limits>

#include "velkarond/store/clock.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace {

// The most a batch may add up to, counting each op as its encoded length plus PER_OP.
constexpr std::size_t BATCH_LIMIT = 98'304;
constexpr std::size_t PER_OP = 8;

Error space_error(const velkaron_space::error::Error& e) { return Error(e.message()); }

Error refusal(const char* text) { return Error(text); }

// The id of an entry the space has just written and holds.
Id written_id(const Space& space, const SealedEntry& sealed) {
    const auto* key = space.keyring().get(sealed.epoch());
    if (key == nullptr) return {};
    auto entry = sealed.open_with(*key);
    return entry ? entry->id() : Id{};
}

}  // namespace

// Packs the ops into batches in their given order. Three ops of encoded length 40,000 count 40,008
// each: two make 80,016, a third would make 120,024 and so starts the next batch. No ops give no
// batches, so write then writes nothing.
std::vector<Ops> split_ops(Ops ops) {
    std::vector<Ops> batches;
    Ops current;
    std::size_t sum = 0;
    for (SpaceOp& op : ops) {
        const std::size_t amount = op.encoded_len() + PER_OP;
        // A sum of exactly the limit still fits. An op larger than the limit gets a batch of its
        // own, since an empty batch is never closed.
        if (!current.empty() && sum + amount > BATCH_LIMIT) {
            batches.push_back(std::move(current));
            current = {};
            sum = 0;
        }
        sum += amount;
        current.push_back(std::move(op));
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

// Batches are written one after another up to the first failure; those written before it stay in
// the result beside the error. A rotation that is due goes out with the first batch, through
// write_one.
Writes Holder::write(const Identity& me, const keys::Keys& keys, Ops ops) {
    Writes out;
    for (Ops& batch : split_ops(std::move(ops))) {
        auto one = write_one(me, keys, std::move(batch));
        if (!one) {
            out.error = std::move(one.error());
            break;
        }
        out.written.push_back(std::move(*one));
    }
    return out;
}

// Answers false without a space, which is why callers may ask before checking for one. Role and
// membership come before the mark, so a marked rotation is not due for someone with role 0 or who
// has left.
bool Holder::rotation_due(const Identity& me) const {
    if (!space) return false;
    const Id& who = me.log.id();
    const auto role = space->role_of(who);
    if (!role || *role == 0 || space->has_left(who) || space->ended()) return false;
    // Settling marks a rotation when someone left or a key check failed.
    if (rotation_due_flag) return true;
    if (me.key_pairs.empty()) return false;
    const auto state = me.log.state();
    // The first key pair must be the one the identity log names, or a rotation would be made for a
    // key that is not the current one.
    if (!state->encryption_key || me.key_pairs.front().public_key() != state->encryption_key->key) {
        return false;
    }
    if (space->epoch_wrapped_for(me.key_pairs.front())) return false;
    // Nobody asked for this rotation but this identity's own key (a member
    // added after the epoch began, say), and the epoch's key is held: it
    // waits until every member's key is known here, or the new epoch would
    // shut out the members whose identity logs have not arrived yet.
    return !member_keys_short || !space->keyring().get(space->epoch()->epoch);
}

// The caller must have made sure that key_pairs is not empty, since its front is read here. A key
// found twice, such as that of a new member already in member_keys, is listed once, at its first
// place.
std::vector<HybridPublicKey> Holder::recipients(const Identity& me,
                                                std::span<const Member> added) const {
    // The own current key first, then every other member's, so that a new
    // epoch does not lock the members out; then the new members'.
    std::vector<HybridPublicKey> out;
    auto add = [&](const HybridPublicKey& key) {
        if (std::ranges::find(out, key) == out.end()) out.push_back(key);
    };
    add(me.key_pairs.front().public_key());
    for (const HybridPublicKey& key : member_keys) add(key);
    for (const Member& m : added) add(m.key);
    return out;
}

// Last step for every entry written through this part of the holder: the space has it already, so
// an entry that is not valid is only warned about and still stored. before_store runs ahead of the
// append, and so also when the append then fails.
Result<WrittenEntry> Holder::finish(const Id& entry_id, const SealedEntry& sealed, const BeforeStore& before_store) {
    if (!space->validity().is_valid(entry_id)) {
        core_log().warn("space {}: own entry {} is not valid", short_id(id), short_id(entry_id));
    }
    if (before_store) before_store(entry_id);
    Bytes bytes = sealed.encode();
    // The record goes by the sealed id, not by entry_id, which belongs to the entry inside.
    const std::pair<Id, Bytes> record{sealed.sealed_id(), bytes};
    if (auto stored = persist(std::span(&record, 1)); !stored) return std::unexpected(stored.error());
    changes += 1;
    return WrittenEntry{entry_id, std::move(bytes)};
}

// Writes one entry, as a rotation carrying the ops when one is due and as a plain entry otherwise.
// Empty ops are allowed: go_light passes none to get a rotation alone.
Result<WrittenEntry> Holder::write_one(const Identity& me, const keys::Keys& keys, Ops ops,
                                       const BeforeStore& before_store) {
    if (auto may = may_sign(me, keys); !may) return std::unexpected(may.error());
    const bool due = rotation_due(me);
    if (!space) return std::unexpected(refusal("space not open yet"));
    const auto& signing = keys.device.signing;
    if (due) {
        // Reached with no key pairs when the rotation was marked, since rotation_due answers on
        // the mark before it looks at them; recipients needs at least one.
        if (me.key_pairs.empty()) return std::unexpected(refusal("no encryption key"));
        const auto to = recipients(me, {});
        auto rotated = space->rotate_entry(me.log, signing, to, std::move(ops), now_ms());
        if (!rotated) return std::unexpected(space_error(rotated.error()));
        // One rotation answers the mark; settling sets it again if need be.
        rotation_due_flag = false;
        return finish(rotated->id, rotated->sealed, before_store);
    }
    auto written = space->write_entry(me.log, signing, std::move(ops), now_ms());
    if (!written) return std::unexpected(space_error(written.error()));
    return finish(written->id, written->sealed, before_store);
}

Result<WrittenEntry> Holder::write_concurrent(const Identity& me, const keys::Keys& keys,
                                              std::span<const Id> excluded, Ops ops) {
    if (auto may = may_sign(me, keys); !may) return std::unexpected(may.error());
    // Unlike write_one, this does not rotate by itself: the caller has to get the rotation written
    // first.
    if (rotation_due(me)) return std::unexpected(refusal("an epoch rotation is due"));
    if (!space) return std::unexpected(refusal("space not open yet"));
    auto written =
        space->write_concurrent(me.log, keys.device.signing, excluded, std::move(ops), now_ms());
    if (!written) return std::unexpected(space_error(written.error()));
    return finish(written->id, written->sealed);
}

// When a rotation is due, the additions travel inside it as ops and the new members' keys join its
// recipients; otherwise the space adds them with their keys in the current epoch. Returns the
// encoded entry.
Result<Bytes> Holder::add_members(const Identity& me, const keys::Keys& keys,
                                  std::span<const Member> members, std::uint64_t role, Ops ops) {
    if (me.key_pairs.empty()) return std::unexpected(refusal("no encryption key"));
    const bool due = rotation_due(me);
    if (!space) return std::unexpected(refusal("space not open yet"));
    const auto& signing = keys.device.signing;
    std::optional<Result<WrittenEntry>> done;
    if (due) {
        // The op takes a 32-bit role, and the cast below would cut a larger one down:
        // 4,294,967,296 would become 0.
        if (role > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(refusal("the role is out of range"));
        }
        Ops all;
        all.reserve(members.size() + ops.size());
        // The additions go ahead of the caller's ops, in the order of members.
        for (const Member& m : members) {
            all.push_back(SpaceOp::add_member(m.identity, static_cast<std::uint32_t>(role)));
        }
        for (SpaceOp& op : ops) all.push_back(std::move(op));
        const auto to = recipients(me, members);
        auto rotated = space->rotate_entry(me.log, signing, to, std::move(all), now_ms());
        if (!rotated) return std::unexpected(space_error(rotated.error()));
        rotation_due_flag = false;
        done = finish(rotated->id, rotated->sealed);
    } else {
        std::vector<velkaron_space::space::NewMember> added;
        added.reserve(members.size());
        for (const Member& m : members) added.push_back({m.identity, role, m.key});
        auto written = space->add_members(me.log, signing, added, std::move(ops), now_ms());
        if (!written) return std::unexpected(space_error(written.error()));
        done = finish(written_id(*space, *written), *written);
    }
    if (!*done) return std::unexpected(done->error());
    return std::move((*done)->bytes);
}

// Appends all records in one call and enters them in ids only once that has succeeded, matching
// locations to records by index. After a failure none of them is in ids, so ingest would take the
// same objects again, and unsaved is set.
Result<void> Holder::persist(std::span<const std::pair<Id, Bytes>> records) {
    std::vector<Bytes> bytes;
    bytes.reserve(records.size());
    for (const auto& [record, b] : records) bytes.push_back(b);
    auto locations = log.append_many(bytes);
    if (!locations) {
        unsaved = true;
        return std::unexpected(locations.error());
    }
    for (std::size_t i = 0; i < records.size(); ++i) ids.put(records[i].first, (*locations)[i]);
    let_go_stored();
    return {};
}

}  // namespace velkarond::core
