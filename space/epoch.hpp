#pragma once
// Epoch keys (the secret every entry of an epoch is sealed under), the ids and keys derived
// from them, wraps of a key for one member, and the keyring of the keys a member may read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "crypto/hybrid.hpp"
#include "crypto/seal.hpp"
#include "crypto/secret.hpp"

namespace velkaron_space::epoch {

using EpochId = std::array<std::uint8_t, 16>;
using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_crypto::seal::Sealed;
using velkaron_crypto::secret::Secret32;

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t WRAP_CONTEXT_SIZE = 25;
using WrapContext = std::array<std::uint8_t, WRAP_CONTEXT_SIZE>;

// 32 secret bytes, wiped on drop. The epoch id (not secret) and the entry key (secret, wiped
// with them) are derived once and kept beside them. Equality is constant-time; the debug form
// shows four bytes of the id only.
class EpochKey {
  public:
    // 32 bytes from the operating system's random source.
    static EpochKey generate();
    // A key from its bytes (as carried by a rotate op or a wrap).
    static EpochKey from_bytes(std::span<const std::uint8_t, KEY_SIZE> bytes);
    explicit EpochKey(Secret32 bytes);

    const EpochId& id() const noexcept { return id_; }
    // The AEAD key and nonce-hash key of the epoch's sealed entries, derived
    // once with the id: a start opens every stored entry with it.
    const Secret32& entry_key() const noexcept { return entry_key_; }
    // The key the mailbox seals the epoch's envelopes with.
    Secret32 mailbox_key() const;
    // The secret bytes themselves.
    std::span<const std::uint8_t, KEY_SIZE> bytes() const noexcept { return key_.bytes(); }

    // The key sealed to one member, under the wrap context of its own epoch.
    Sealed wrap(const HybridPublicKey& recipient) const;
    // "space key" followed by the 16-byte epoch id.
    static WrapContext wrap_context(const EpochId& epoch);
    // The first wrap that one of the key pairs opens to 32 bytes whose epoch id is `epoch`;
    // wraps are tried in order, and key pairs in order for each wrap. Material that does not
    // match is wiped.
    static std::optional<EpochKey> open_wraps(std::span<const Sealed> wraps, const EpochId& epoch,
                                              std::span<const HybridKeyPair> key_pairs);
    static std::optional<EpochKey> open_wraps(std::span<const Sealed> wraps, const EpochId& epoch,
                                              std::span<const HybridKeyPair* const> key_pairs);

    // "EpochKey([ab, cd, 01, 23]..)": the first four bytes of the id.
    std::string debug() const;
    friend std::ostream& operator<<(std::ostream& out, const EpochKey& key) {
        return out << key.debug();
    }
    friend bool operator==(const EpochKey& a, const EpochKey& b) noexcept {
        return a.key_ == b.key_;
    }

  private:
    Secret32 key_;
    EpochId id_{};
    Secret32 entry_key_;
};

// The epoch id of key bytes: the first 16 bytes of the "velkaron 1 epoch id" derivation.
EpochId epoch_id_of(std::span<const std::uint8_t, KEY_SIZE> key);

// The epoch keys a member holds, at most one per epoch id. Keys are never removed.
class Keyring {
  public:
    using Map = std::map<EpochId, EpochKey>;

    Keyring() = default;

    // Stored under its own id, replacing a key held under that id.
    void add(EpochKey key);
    // The key held for the epoch, or null.
    const EpochKey* get(const EpochId& epoch) const noexcept;
    bool contains(const EpochId& epoch) const noexcept { return keys_.contains(epoch); }
    std::size_t size() const noexcept { return keys_.size(); }
    bool empty() const noexcept { return keys_.empty(); }

    // The (epoch id, key) pairs; callers must not rely on the order.
    const Map& iter() const noexcept { return keys_; }
    Map::const_iterator begin() const noexcept { return keys_.begin(); }
    Map::const_iterator end() const noexcept { return keys_.end(); }

    // "Keyring([EpochKey(..), ...])"; no key bytes.
    std::string debug() const;

  private:
    Map keys_;
};

}  // namespace velkaron_space::epoch
