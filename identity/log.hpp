#pragma once
// A person's identity log: the graph of its entries grown from one genesis, the logs of
// its guardians attached beside it, the evaluated state and the key changes.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/bip39.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/seal.hpp"
#include "crypto/sign.hpp"
#include "identity/dag.hpp"
#include "identity/entry.hpp"
#include "identity/error.hpp"
#include "identity/key_entry_set.hpp"

namespace velkaron_identity::log {

using entry::Bytes32;
using entry::EntryBuilder;
using entry::HybridKeyPair;
using entry::HybridPublicKey;
using entry::Id;
using entry::IdentityEntry;
using entry::IdentityOp;
using entry::Key;
using entry::Power;
using entry::Result;
using entry::Sealed;
using entry::Signature;
using entry::Wrap;
using error::Error;
using velkaron_crypto::bip39::RecoveryPhrase;
using velkaron_crypto::sign::SigningKey;
using IdSet = dag::IdSet;
using Inserted = dag::Inserted;

// Entries of other identities received but not attached; the oldest is dropped first.
inline constexpr std::size_t held_limit = 512;
// Own entries waiting for parents that have not arrived: past either bound the oldest
// waiting entry is dropped. Entries are at most 64 KiB, so the byte bound is what holds
// a flood of large entries; the count bound holds a flood of small ones.
inline constexpr std::size_t waiting_entry_limit = 4096;
inline constexpr std::size_t waiting_byte_limit = std::size_t{16} << 20;

// ---- the evaluated state ----

struct KeyInfo {
    Key key{};
    std::optional<HybridPublicKey> link;      // absent for a root
    std::optional<HybridPublicKey> recovery;  // a root's recovery key
    Id entry{};                               // the entry that added the key
    std::uint8_t power = 0;                   // 1 device, 2 admin, 3 root
    friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

struct EncryptionKeyInfo {
    HybridPublicKey key;
    Id entry{};  // the entry whose set_encryption_key set it
    friend bool operator==(const EncryptionKeyInfo&, const EncryptionKeyInfo&) = default;
};

// What an identity log means. Immutable once made and shared by reference count.
struct IdentityState {
    std::vector<Id> current_policy;
    IdSet valid;
    IdSet in_effect;
    KeyEntrySet effective_at;
    IdSet removed;
    KeyEntrySet removed_at;
    Id identity{};
    std::map<Key, KeyInfo> keys;   // non-root keys in effect
    std::map<Key, KeyInfo> roots;  // roots in effect
    std::optional<EncryptionKeyInfo> encryption_key;
    bool frozen = false;
    bool contested = false;
    std::optional<Bytes32> newer_protocol;

    bool is_valid(const Id& entry) const { return valid.contains(entry); }
    // The key's power in keys, else in roots, else 0.
    std::uint8_t power(const Key& key) const;
    bool is_removed(const Key& key) const { return removed.contains(key); }
    bool is_removed_at(const Key& key, const Id& entry) const {
        return removed_at.contains({key, entry});
    }
    // Non-root keys only: false for a root even while it is in effect.
    bool is_effective_at(const Key& key, const Id& entry) const {
        return effective_at.contains({key, entry});
    }
    // Where the state looks a key up: keys first, then roots.
    const KeyInfo* find_key(const Key& key) const;
};

// ---- keys of a device, requests and creation ----

struct KeyRequest {
    Key key{};
    Power power = Power::Device;
    Signature proof{};
    HybridPublicKey hybrid;  // the device's link key
};

struct DeviceKeys {
    SigningKey signing;
    HybridKeyPair hybrid;

    static DeviceKeys generate();
    // The request to join an identity with a power, with its add-key proof.
    KeyRequest request(const Id& identity, Power power) const;
};

struct Created;

// ---- the log ----

class IdentityLog {
  public:
    // Checks the genesis's shape; signatures were verified when the entry was read.
    static Result<IdentityLog> from_genesis(IdentityEntry genesis);
    // A new identity: a new recovery phrase, identity key and the all-zero protocol.
    static Result<Created> create(const DeviceKeys& device);
    static Result<Created> create_with(const RecoveryPhrase& phrase, const DeviceKeys& device,
                                       HybridKeyPair identity_key);
    static Result<Created> create_speaking(RecoveryPhrase phrase, const DeviceKeys& device,
                                           HybridKeyPair identity_key,
                                           std::optional<Bytes32> protocol);

    IdentityLog(const IdentityLog& other);
    IdentityLog(IdentityLog&& other) noexcept;
    IdentityLog& operator=(const IdentityLog& other);
    IdentityLog& operator=(IdentityLog&& other) noexcept;
    ~IdentityLog();

    // An entry of this identity; WrongIdentity for any other.
    Result<Inserted> insert(IdentityEntry entry);
    // insert for this identity's entries, attach for others'.
    Result<Inserted> insert_any(IdentityEntry entry);
    // An entry of another identity: held until it can be attached.
    Result<Inserted> attach(IdentityEntry entry);
    // Attaches what the held entries of that identity make attachable.
    std::vector<Id> promote(const Id& identity);
    // Signs an entry on the current heads with the given ops and inserts it. Judges no
    // authority: the rules decide whether it is valid.
    Result<IdentityEntry> append(const SigningKey& key, std::vector<IdentityOp> ops);

    const IdentityEntry* get(const Id& id) const { return dag_.get(id); }
    auto entries() const { return dag_.iter(); }
    std::vector<Id> heads() const { return dag_.heads(); }
    std::vector<Id> all_heads() const;
    bool has_attached(const Id& id) const;
    std::vector<IdentityEntry> take_attached();
    bool is_waiting() const;
    // Whether the entry (of the guardian's identity) endorses or confirms a decision of
    // this log as one of its guardians.
    bool is_act_here(const Id& guardian, const IdentityEntry& entry) const;

    const Id& id() const noexcept { return id_; }
    const Key& root_key() const noexcept { return root_key_; }
    const dag::Dag<IdentityEntry>& dag() const noexcept { return dag_; }
    const std::map<Id, IdentityLog>& attached() const noexcept { return attached_; }
    const std::deque<IdentityEntry>& held() const noexcept { return held_; }
    // The context of the sealed data an entry carries: the identity id, or for the genesis
    // (which cannot name its own id) the genesis root key.
    const Bytes32& context_of(const IdentityEntry& entry) const {
        return entry.is_genesis() ? root_key_ : id_;
    }

    // The evaluated state, cached until the log changes. Concurrent callers on one log
    // wait for one evaluation and share its result.
    std::shared_ptr<const IdentityState> state() const;
    // The state judged with further logs (those of this identity are dropped) and the
    // logs attached to them; no cache is touched.
    IdentityState evaluate(std::span<const IdentityLog* const> further = {}) const;

    // ---- key changes and the identity encryption key ----

    // The state when the key is in effect with at least this power.
    Result<std::shared_ptr<const IdentityState>> require(const Key& key, Power power) const;
    Result<void> check_removal(const Key& author, const Key& key) const;
    Result<IdentityEntry> add_key(const SigningKey& author, const KeyRequest& request,
                                  const HybridKeyPair* identity_key = nullptr);
    Result<IdentityEntry> remove_key(const SigningKey& author, const Key& key);
    // The removal is placed beside, not after, the trailing entries of the lost key.
    Result<IdentityEntry> remove_lost_key(const SigningKey& author, const Key& lost);
    Result<IdentityEntry> set_encryption_key(const SigningKey& author, const HybridKeyPair& next,
                                             const HybridKeyPair* previous = nullptr);
    Result<HybridKeyPair> open_encryption_key(const DeviceKeys& device) const;
    Result<HybridKeyPair> open_with_phrase(const RecoveryPhrase& phrase) const;
    // The given key first, then every earlier key its chain opens, breadth-first, each
    // once. Only valid entries are followed.
    std::vector<HybridKeyPair> key_chain(HybridKeyPair current) const;

  private:
    IdentityLog(IdentityEntry genesis, const Id& id, const Key& root);
    void clear_cache() const;

    dag::Dag<IdentityEntry> dag_{dag::WaitLimits{waiting_entry_limit, waiting_byte_limit}};
    std::deque<IdentityEntry> held_;
    IdSet held_ids_;
    std::vector<Id> attached_new_;
    Id id_{};
    Key root_key_{};
    mutable std::unique_ptr<std::mutex> cache_lock_ = std::make_unique<std::mutex>();
    mutable std::shared_ptr<const IdentityState> cached_state_;
    std::map<Id, IdentityLog> attached_;
};

struct Created {
    IdentityLog log;
    HybridKeyPair identity_key;
    RecoveryPhrase phrase;
};

// ---- wraps, sealing and commitments ----

// The identity key pair's secret sealed to a device's link key under "identity key" and
// the context.
Wrap make_wrap(const HybridKeyPair& pair, const Key& recipient, const HybridPublicKey& link,
               const Bytes32& context);
// Opens a sealed 96-byte key secret.
Result<HybridKeyPair> open_key(const HybridKeyPair& recipient, const Sealed& box,
                               std::span<const std::uint8_t> associated_data);
// The keyed commitment by which a policy names a guardian without showing who it is.
Bytes32 guardian_commitment(const Bytes32& salt, const Id& guardian);

}  // namespace velkaron_identity::log
