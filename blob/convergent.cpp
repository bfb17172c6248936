/*
 * Turns chunks into stored objects and back. The secret and the plaintext alone settle the key,
 * and the nonce is constant, so encrypt repeats the same bytes and id for the same pair. The id
 * hashes the finished ciphertext and tag, so stored bytes can be checked against it without the
 * key. Reading back takes the chunk's own key, not the secret.
 */
#include "blob/convergent.hpp"

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "encoding/text.hpp"

namespace velkaron_blob {

ObjectId object_id(std::span<const std::uint8_t> bytes) {
    return velkaron_crypto::derive::hash(bytes);
}

}  // namespace velkaron_blob

namespace velkaron_blob::convergent {

namespace {
namespace aead = velkaron_crypto::aead;
// Each key encrypts exactly one plaintext, so a fixed nonce is safe.
constexpr std::array<std::uint8_t, aead::nonce_size> ZERO_NONCE{};
}  // namespace

ConvergenceSecret ConvergenceSecret::from_epoch_key(std::span<const std::uint8_t, 32> epoch_key) {
    return ConvergenceSecret(velkaron_crypto::derive::derive(
        velkaron_crypto::derive::DeriveContext::Convergence, epoch_key));
}

ChunkKey ConvergenceSecret::key_of(std::span<const std::uint8_t> plaintext) const {
    return ChunkKey(velkaron_crypto::derive::keyed_hash(bytes_.bytes(), plaintext));
}

std::string Encrypted::debug() const {
    return "Encrypted { id: " + velkaron_encoding::text::hex(id) +
           ", len: " + std::to_string(bytes.size()) + " }";
}

Encrypted encrypt(const ConvergenceSecret& secret, std::span<const std::uint8_t> plaintext) {
    Encrypted out;
    out.key = secret.key_of(plaintext);
    // The cipher writes through a span and cannot grow the vector, so room for the tag is made
    // first.
    out.bytes.resize(plaintext.size() + aead::tag_size);
    aead::chacha20poly1305_encrypt_into(out.key.bytes(), ZERO_NONCE, {}, plaintext, out.bytes);
    out.id = object_id(out.bytes);
    return out;
}

std::expected<std::vector<std::uint8_t>, error::BlobError> decrypt(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> bytes) {
    // Keeps the subtraction below from wrapping: with a 16-byte tag, 15 bytes fail here and 16
    // give an empty plaintext.
    if (bytes.size() < aead::tag_size) return std::unexpected(error::BlobError::decrypt());
    std::vector<std::uint8_t> out(bytes.size() - aead::tag_size);
    if (!aead::chacha20poly1305_decrypt_into(key, ZERO_NONCE, {}, bytes, out)) {
        return std::unexpected(error::BlobError::decrypt());
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, error::BlobError> decrypt(
    std::span<const std::uint8_t, 32> key, std::vector<std::uint8_t>&& bytes) {
    // Tested before the move, so input that is too short leaves the caller's vector as it was; a
    // failure to authenticate does not.
    if (bytes.size() < aead::tag_size) return std::unexpected(error::BlobError::decrypt());
    std::vector<std::uint8_t> out = std::move(bytes);
    const std::span<std::uint8_t> plain = std::span(out).first(out.size() - aead::tag_size);
    if (!aead::chacha20poly1305_decrypt_into(key, ZERO_NONCE, {}, out, plain)) {
        return std::unexpected(error::BlobError::decrypt());
    }
    out.resize(plain.size());
    return out;
}

}  // namespace velkaron_blob::convergent
