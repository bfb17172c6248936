#pragma once
// The one-round-trip handshake over X25519 and ML-KEM-768, its key split and
// the rekey derivation. Pure functions; randomness comes in as arguments.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/kem.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "link/bytes.hpp"
#include "link/packet.hpp"

namespace velkaron_link::handshake {

using velkaron_crypto::secret::Secret32;
// This device's link key pair: the X25519 static key and the ML-KEM-768 key.
using StaticKeys = velkaron_crypto::hybrid::HybridKeyPair;
using KemPublicKey = velkaron_crypto::kem::KemPublicKey;
using X25519Secret = velkaron_crypto::x25519::X25519Secret;
// 32 bytes of randomness a step takes as an argument (a secret's bytes or fixed test bytes).
using Random32 = std::span<const std::uint8_t, 32>;

enum class Failure { Malformed, Decryption, WeakKey, NotAdmitted };
const char* failure_text(Failure f);

class SymmetricState {
  public:
    SymmetricState();
    SymmetricState(const SymmetricState&) = default;
    SymmetricState& operator=(const SymmetricState&) = default;

    void mix_hash(ByteView data);
    void mix_key(ByteView input);
    bool mix_dh(const X25519Secret& secret, const Key32& peer_public);
    // Ciphertext and tag appended to out.
    void encrypt(ByteView plaintext, Bytes& out);
    std::optional<Bytes> decrypt(ByteView ciphertext_and_tag);
    std::uint32_t hint_mask() const;

    const Key32& hash() const { return hash_; }
    const Secret32& chaining_key() const { return chaining_key_; }

    struct Split;
    Split split() const;

  private:
    bool has_key_ = false;
    Secret32 key_;
    Secret32 chaining_key_;
    Key32 hash_{};
};

// Result of a completed handshake; never printed.
struct Keys {
    Secret32 chaining_key;
    Key32 handshake_hash{};
    Secret32 key1;  // initiator to responder
    Secret32 key2;  // responder to initiator
    std::string debug() const { return "Keys"; }
};

struct SymmetricState::Split {
    Keys keys;
};

struct PendingInitiation {
    std::array<std::uint8_t, packet::initiation_size> packet{};
    X25519Secret ephemeral;
    Key32 peer_static{};
    SymmetricState state;
    std::uint32_t sender_index = 0;
};

struct ReceivedInitiation {
    std::optional<std::size_t> secret;
    Key32 peer_static{};
    Key32 peer_ephemeral{};
    std::uint64_t counter = 0;
    std::uint32_t sender_index = 0;
    SymmetricState state;
    bool kem_used = false;
};

struct Response {
    Keys keys;
    std::array<std::uint8_t, packet::response_size> packet{};
};

struct Finished {
    Keys keys;
    std::uint32_t responder_index = 0;
    bool kem_used = false;
};

struct RekeyKeys {
    Secret32 first;
    Secret32 second;
    Secret32 chaining_key;
};

std::uint32_t secret_hint(ByteView secret);

std::expected<PendingInitiation, Failure> initiate(
    const StaticKeys& keys, const Key32& responder_static, const KemPublicKey* responder_kem,
    std::optional<ByteView> secret, std::uint64_t counter, std::uint32_t sender_index,
    Random32 ephemeral_random, std::uint32_t random_hint, const Key32* kem_randomness = nullptr);

std::expected<ReceivedInitiation, Failure> receive_initiation(
    const StaticKeys& keys, ByteView packet, const std::vector<ByteView>& secrets,
    bool allow_restore, const std::function<bool(const Key32&)>& admit);

std::expected<Response, Failure> respond(ReceivedInitiation received,
                                         const KemPublicKey* initiator_kem,
                                         std::uint32_t sender_index, Random32 ephemeral_random,
                                         const Key32* kem_randomness = nullptr);

std::expected<Finished, Failure> finish_initiation(PendingInitiation pending,
                                                   const StaticKeys& keys, ByteView packet);

RekeyKeys rekey(const Secret32& chaining_key, const Secret32& shared);

}  // namespace velkaron_link::handshake
