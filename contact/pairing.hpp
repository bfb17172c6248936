#pragma once
// The pairing protocol's messages, keys, sealed information, proofs of
// possession and its result. The two sides live in pairing_shower.hpp and
// pairing_run.hpp.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contact/ble.hpp"
#include "contact/endpoint.hpp"
#include "contact/error.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/secret.hpp"
#include "crypto/sign.hpp"
#include "encoding/value.hpp"
#include "link/endpoint.hpp"

namespace velkaron_contact::pairing {

using Bytes = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce16 = std::array<std::uint8_t, 16>;
using Proof = std::array<std::uint8_t, 64>;
using velkaron_crypto::secret::Secret32;
using velkaron_encoding::value::Record;

inline constexpr std::uint64_t msg_share = 1;
inline constexpr std::uint64_t msg_confirm = 2;
inline constexpr std::uint64_t msg_info = 3;
inline constexpr std::uint64_t msg_hello = 4;
// The largest pairing message, as a datagram or a framed channel message.
inline constexpr std::size_t max_message = 4096;
inline constexpr std::uint64_t power_device = 1;
inline constexpr std::uint64_t power_admin = 2;

enum class PairRole : std::uint8_t { Typer = 0, Shower = 1 };

// {0: type, 1: payload}.
std::vector<std::uint8_t> msg(std::uint64_t type, velkaron_encoding::value::Value payload);
// The type and the whole record; none for bytes that are not one record
// with an unsigned field 0.
std::optional<std::pair<std::uint64_t, Record>> parse(Bytes bytes);

Key32 session_id(std::uint16_t channel, const Nonce16& shower, const Nonce16& typer);
Key32 confirm_tag(const Secret32& k, Bytes share);
Secret32 info_key(const Secret32& k);
Secret32 link_secret(const Secret32& k);

// What this device seals about itself.
struct LocalDevice {
    // The power asked for the other device (the adding side sets it).
    std::optional<std::uint64_t> power;
    std::string name;
    std::shared_ptr<const velkaron_crypto::sign::SigningKey> signing_key;
    velkaron_crypto::hybrid::HybridPublicKey link_key;
    endpoint::EndpointAddr endpoint;
    std::optional<Key32> identity;
};

// What the other side sealed.
struct PeerInfo {
    std::optional<std::uint64_t> power;
    std::optional<std::string> name;
    velkaron_crypto::hybrid::HybridPublicKey link_key;
    Key32 device_key{};
    endpoint::EndpointAddr endpoint;
    std::optional<Key32> identity;
    std::optional<Proof> proof;

    std::string debug() const;
};

// The encoded info message (type 3).
std::vector<std::uint8_t> seal_info(const Secret32& k, const LocalDevice& local,
                                    const std::optional<Proof>& proof, PairRole sender);
std::expected<PeerInfo, ContactError> open_info(const Secret32& k, const Record& message,
                                                PairRole sender);

std::vector<std::uint8_t> proof_message(const Key32& identity, const Key32& device_key,
                                        std::uint64_t power,
                                        const velkaron_crypto::hybrid::HybridPublicKey& link_key);
// The proof the shower makes when it joins the typer's identity; none when
// this device has an identity or the typer has none.
std::expected<std::optional<Proof>, ContactError> make_proof(const LocalDevice& local,
                                                             const PeerInfo& peer);

// A device verified to join this identity.
struct NewDevice {
    std::optional<std::string> name;
    velkaron_crypto::hybrid::HybridPublicKey link_key;
    Key32 identity{};
    Key32 device_key{};
    std::uint64_t power = power_device;
    Proof proof{};

    bool verify() const;
    // {0: 1 (add_key), 1: device key, 2: power, 3: link key record, 5: proof}.
    Record add_key_op() const;
};

struct Paired {
    PeerInfo peer;
    std::optional<std::uint64_t> joins_at;
    std::optional<NewDevice> new_device;
    Secret32 link_secret;
    // The Bluetooth LE channel the pairing ran on, kept for the first session.
    std::optional<ble::ChannelPtr> channel;
    PairRole role = PairRole::Typer;

    // Admits exactly the peer with the link secret.
    velkaron_link::endpoint::SecretEntry secret_entry() const;
    // A target to the peer over a path the caller supplies.
    velkaron_link::endpoint::Target target_on(velkaron_link::carrier::CarrierKind carrier) const;
    // A target to the address in the peer's endpoint record.
    std::expected<velkaron_link::endpoint::Target, ContactError> link_target() const;
    // Role, peer, joins_at and whether there is a channel; never a secret.
    std::string debug() const;
};

}  // namespace velkaron_contact::pairing
