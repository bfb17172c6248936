#pragma once
// Convergent encryption: a chunk is encrypted under a key derived from the
// chunk itself and the space's secret, so equal chunks under one secret
// become one stored object.

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "blob/error.hpp"
#include "crypto/secret.hpp"

namespace velkaron_blob {

// The unkeyed BLAKE3 hash of an object's stored bytes.
ObjectId object_id(std::span<const std::uint8_t> bytes);

}  // namespace velkaron_blob

namespace velkaron_blob::convergent {

// The key that opens one stored object; wiped when dropped.
using ChunkKey = velkaron_crypto::secret::Secret32;

class ConvergenceSecret {
  public:
    // BLAKE3 key derivation under "velkaron 1 convergence" over the epoch key.
    static ConvergenceSecret from_epoch_key(std::span<const std::uint8_t, 32> epoch_key);
    // The keyed BLAKE3 hash of the plaintext under the secret.
    ChunkKey key_of(std::span<const std::uint8_t> plaintext) const;

    // Overwrites the bytes with zeros now rather than at the drop.
    void clear() noexcept { bytes_.clear(); }
    // In constant time.
    friend bool operator==(const ConvergenceSecret& a, const ConvergenceSecret& b) noexcept {
        return a.bytes_ == b.bytes_;
    }

    std::string debug() const { return "ConvergenceSecret(..)"; }
    friend std::ostream& operator<<(std::ostream& out, const ConvergenceSecret&) {
        return out << "ConvergenceSecret(..)";
    }

  private:
    explicit ConvergenceSecret(velkaron_crypto::secret::Secret32 bytes) : bytes_(std::move(bytes)) {}
    velkaron_crypto::secret::Secret32 bytes_;
};

struct Encrypted {
    // Ciphertext followed by the 16-byte tag: what the store holds.
    std::vector<std::uint8_t> bytes;
    ObjectId id{};
    ChunkKey key;

    // "Encrypted { id: <hex>, len: <n> }".
    std::string debug() const;
};

Encrypted encrypt(const ConvergenceSecret& secret, std::span<const std::uint8_t> plaintext);
// `Decrypt` when the bytes do not authenticate under the key.
std::expected<std::vector<std::uint8_t>, error::BlobError> decrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> bytes);
// The same over the stored bytes' own buffer, which becomes the plaintext:
// no second buffer to allocate, clear and fill.
std::expected<std::vector<std::uint8_t>, error::BlobError> decrypt(
    std::span<const std::uint8_t, 32> key, std::vector<std::uint8_t>&& bytes);

}  // namespace velkaron_blob::convergent
