/*
 * Builds, checks and answers the proof that a restoring device holds an identity's root key. Both
 * ends derive the same message from their shared handshake, so it is never sent: the host rebuilds
 * it from its own link and verifies the signature that arrived. A good proof puts the session's
 * peer key in the proven set, which is_unproven consults later.
 */
#include "velkarond/host/proof.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/sign.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::host {

namespace {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Sixteen characters, which with the 32-byte hash fill the 48 bytes of ProofMessage exactly; a
// label of another length needs that type changed as well.
constexpr std::string_view proof_label = "velkaron restore";

// The bytes of a field when it holds exactly `size` of them.
const velkaron_encoding::value::Bytes* bytes_of(const Record& record, std::uint64_t field, std::size_t size) {
    const auto* value = record.get(field);
    const auto* bytes = value ? value->as_bytes() : nullptr;
    return bytes && bytes->size() == size ? bytes : nullptr;
}

class HubProofs final : public net::HostProofs {
  public:
    explicit HubProofs(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}
    std::optional<Key32> prove(const net::SessionRef& session, const Record& proof) override {
        // The handler does not keep the hub alive; once the hub is gone a proof simply yields no
        // identity.
        auto hub = hub_.lock();
        if (!hub || !session) return std::nullopt;
        return host::prove(*hub, *session, proof);
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

}  // namespace

ProofMessage proof_message(const Key32& handshake_hash) {
    ProofMessage out{};
    // Bytes 0 to 15 take the label without a terminator, bytes 16 to 47 the hash.
    std::memcpy(out.data(), proof_label.data(), proof_label.size());
    std::ranges::copy(handshake_hash, out.begin() + proof_label.size());
    return out;
}

std::optional<ProofMessage> proof_message(const daemon::PeerSession& session) {
    const auto* link = session.link();
    if (!link) return std::nullopt;
    return proof_message(link->handshake_hash());
}

Record error(std::uint64_t code) { return net::refusal(code); }

std::optional<Key32> check_proof(const ProofMessage& message, const Record& proof,
                                 const std::function<std::optional<Key32>(const Key32& key)>& identity_of) {
    const auto* key = bytes_of(proof, 1, 32);
    const auto* signature = bytes_of(proof, 2, 64);
    if (!key || !signature) return std::nullopt;
    Key32 root{};
    std::ranges::copy(*key, root.begin());
    // The key comes from the proof itself, so a good signature shows only that the sender holds
    // that key. Whether the key counts for anything is left to identity_of, which is asked last.
    if (!velkaron_crypto::sign::verify(std::span<const std::uint8_t, 32>(root), message,
                                       std::span<const std::uint8_t, 64>(signature->data(), 64))) {
        return std::nullopt;
    }
    return identity_of(root);
}

std::optional<Key32> prove(const ProofMessage& message, const daemon::PeerSession& session, const Record& proof,
                           const std::function<std::optional<Key32>(const Key32& key)>& identity_of,
                           const std::function<void(const Key32& peer)>& set_proven) {
    auto identity = check_proof(message, proof, identity_of);
    // The link peer's key is marked, not the root key, because later checks know a session by its
    // peer.
    if (identity) set_proven(session.peer_key());
    return identity;
}

std::optional<Key32> prove(daemon::Daemon& hub, const daemon::PeerSession& session, const Record& proof) {
    const auto message = proof_message(session);
    if (!message) return std::nullopt;
    const auto identity_of = [&](const Key32& root) -> std::optional<Key32> {
        auto core = hub.core();
        if (!core->identity || core->identity->log.state()->power(root) != 3) return std::nullopt;
        return core->identity->log.id();
    };
    // The core lock is let go before the peer joins the proven set.
    return prove(*message, session, proof, identity_of, [&](const Key32& peer) {
        // Without a session table the identity is still returned, but no peer is marked.
        if (hub.sessions) hub.sessions->set_proven(peer);
    });
}

bool is_unproven(daemon::Daemon& hub, const daemon::PeerSession& session) {
    // With no session table nobody can be proven, so an incoming restoring session then counts as
    // unproven.
    return session.incoming() && daemon::restoring(session) && !(hub.sessions && hub.sessions->is_proven(session.peer_key()));
}

std::expected<Key32, Error> read_answer(const std::optional<Value>& answer) {
    if (!answer) return std::unexpected(Error("that device closed the connection"));
    const auto* record = answer->as_record();
    if (!record) return std::unexpected(Error("that device sent something unexpected"));
    const auto* kind = record->get(0);
    const auto* n = kind ? kind->as_int() : nullptr;
    const auto* id = bytes_of(*record, 1, 32);
    // Success is {0: 5, 1: 32-byte id}. Any other record, such as the refusal {0: 0, 1: code},
    // ends in the message about the words, whatever its code.
    if (n && !n->is_negative() && n->get() == 5 && id) {
        Key32 out{};
        std::ranges::copy(*id, out.begin());
        return out;
    }
    return std::unexpected(Error("that device does not know these recovery words; nothing was changed"));
}

// The hub must already be owned by a shared_ptr, or the weak pointer is empty and every proof
// fails.
std::shared_ptr<net::HostProofs> proofs(daemon::Daemon& hub) { return std::make_shared<HubProofs>(hub.weak_from_this()); }

}  // namespace velkarond::host
