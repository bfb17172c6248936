/*
 * Derives what two pairing devices share, and builds and reads the messages they exchange. One
 * secret k keys the confirmation tag, the sealed device information and the later link secret,
 * each under its own label or context. seal_info and open_info carry a device's details bound to
 * the sender's role; from the peer's details make_proof signs the message that NewDevice::verify
 * rebuilds. Paired then turns the peer's keys and endpoint into the entry and target the link
 * layer takes.
 */
#include "contact/pairing.hpp"

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "encoding/varint.hpp"

namespace velkaron_contact::pairing {

namespace derive = velkaron_crypto::derive;
using velkaron_encoding::value::Value;

namespace {

// A view, not a copy: the text must outlive it.
Bytes text_bytes(std::string_view t) {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// Each label keeps one use of a hash, key or signature apart from the others. Both devices must
// use the same bytes, so changing one breaks pairing with devices that still hold the old text.
constexpr std::string_view sid_label = "velkaron 1 pair";
constexpr std::string_view confirm_label = "velkaron 1 pair confirm";
constexpr std::string_view typer_ad = "velkaron 1 pair typer";
constexpr std::string_view shower_ad = "velkaron 1 pair shower";
constexpr std::string_view proof_label = "velkaron add key";

// The role goes in as associated data, so what the typer sealed does not open as the shower's, and
// a device handed its own message back cannot mistake it for the peer's.
Bytes role_ad(PairRole role) { return text_bytes(role == PairRole::Typer ? typer_ad : shower_ad); }

ContactError bad_info() { return ContactError::malformed("pairing info"); }

// Absent, not bytes and wrong length all give none. For an optional field the caller must test the
// pointer first to tell absent from malformed.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact(const Value* v) {
    if (!v || !v->as_bytes() || v->as_bytes()->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(v->as_bytes()->begin(), v->as_bytes()->end(), out.begin());
    return out;
}

std::optional<std::uint64_t> uint_of(const Value* v) {
    if (!v || !v->as_int() || v->as_int()->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int()->get());
}

// Wipes a decrypted plaintext however its reading ends.
struct Wiped {
    std::vector<std::uint8_t> bytes;
    ~Wiped() { velkaron_crypto::secret::wipe(bytes); }
};

// At most the first four bytes, enough to tell keys apart in a log: 0x0a 0xff gives "0aff".
std::string short_hex(Bytes b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) {
        out.push_back(d[b[i] >> 4]);
        out.push_back(d[b[i] & 15]);
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> msg(std::uint64_t type, Value payload) {
    return Record().with(0, type).with(1, std::move(payload)).encode();
}

// Gives back the whole record, field 0 included, because open_info reads its fields from it. An
// unknown type is not refused here.
std::optional<std::pair<std::uint64_t, Record>> parse(Bytes bytes) {
    auto r = Record::decode(bytes);
    if (!r) return std::nullopt;
    const auto type = uint_of(r->get(0));
    if (!type) return std::nullopt;
    return std::pair{*type, std::move(*r)};
}

// The shower's nonce comes first whichever side calls; swapped arguments give another id and the
// two sides no longer agree.
Key32 session_id(std::uint16_t channel, const Nonce16& shower, const Nonce16& typer) {
    const auto c = velkaron_encoding::varint::varint(channel);
    return derive::hash_parts({text_bytes(sid_label), c, shower, typer});
}

// Equal tags need the same k as well as the same share, so a matching tag shows that its maker
// held k.
Key32 confirm_tag(const Secret32& k, Bytes share) {
    return derive::keyed_hash_parts(k.bytes(), {text_bytes(confirm_label), share});
}

// info_key and link_secret start from the same k, and the differing contexts alone keep their
// results apart.
Secret32 info_key(const Secret32& k) { return derive::derive(derive::DeriveContext::Pair, k); }

Secret32 link_secret(const Secret32& k) {
    return derive::derive(derive::DeriveContext::Invite, k);
}

// local.signing_key must be set, as it is used without a check. The field numbers here are the
// ones open_info reads back.
std::vector<std::uint8_t> seal_info(const Secret32& k, const LocalDevice& local,
                                    const std::optional<Proof>& proof, PairRole sender) {
    Record plain = Record()
                       .with_opt(1, local.identity)
                       .with(2, local.signing_key->public_key())
                       .with(3, local.link_key.to_record())
                       .with(4, local.endpoint.record())
                       .with(5, local.name)
                       .with_opt(6, proof)
                       .with_opt(7, local.power);
    // Holds the encoded plaintext so that it is wiped on return.
    Wiped bytes{plain.encode()};
    const auto key = info_key(k);
    auto [nonce, sealed] =
        velkaron_crypto::aead::xchacha20poly1305_encrypt_random(key.bytes(), role_ad(sender), bytes.bytes);
    // Field 0 is the type, as in msg, so parse can read it; the nonce travels in the clear because
    // the receiver needs it to decrypt.
    return Record().with(0, msg_info).with(1, nonce).with(2, std::move(sealed)).encode();
}

// `sender` is the role of the device that sealed the message, not of the caller. The type in field
// 0 is not looked at, so the caller must have chosen by it already.
std::expected<PeerInfo, ContactError> open_info(const Secret32& k, const Record& message,
                                                PairRole sender) {
    const auto nonce = exact<24>(message.get(1));
    const Value* sealed = message.get(2);
    if (!nonce || !sealed || !sealed->as_bytes()) return std::unexpected(bad_info());
    const auto key = info_key(k);
    auto opened = velkaron_crypto::aead::xchacha20poly1305_decrypt(key.bytes(), *nonce,
                                                                   role_ad(sender),
                                                                   *sealed->as_bytes());
    // A wrong key, a wrong role and altered bytes all end here, with nothing to tell them apart.
    if (!opened) return std::unexpected(ContactError::malformed("pairing info decryption"));
    Wiped plain{std::move(*opened)};
    auto r = Record::decode(plain.bytes);
    if (!r) return std::unexpected(bad_info());

    // A missing identity is fine and means the peer has none; one that is present but not 32 bytes
    // fails the whole message.
    std::optional<Key32> identity;
    if (const Value* v = r->get(1)) {
        identity = exact<32>(v);
        if (!identity) return std::unexpected(bad_info());
    }
    const auto device = exact<32>(r->get(2));
    if (!device) return std::unexpected(bad_info());
    const Value* link = r->get(3);
    if (!link || !link->as_record()) return std::unexpected(bad_info());
    auto link_key = velkaron_crypto::hybrid::HybridPublicKey::from_record(*link->as_record());
    if (!link_key) return std::unexpected(ContactError::malformed("pairing link key"));
    const Value* ep = r->get(4);
    if (!ep || !ep->as_record()) return std::unexpected(bad_info());
    // The values follow the member order of PeerInfo, not the field numbers. Name, proof and power
    // start empty and are filled below if present.
    PeerInfo info{std::nullopt, std::nullopt, std::move(*link_key), *device,
                  endpoint::EndpointAddr::from_record(*ep->as_record()), identity, std::nullopt};
    if (const Value* v = r->get(5)) {
        if (!v->as_text()) return std::unexpected(bad_info());
        info.name = *v->as_text();
    }
    if (const Value* v = r->get(6)) {
        // Only the length is checked here; the signature is left to NewDevice::verify.
        info.proof = exact<64>(v);
        if (!info.proof) return std::unexpected(bad_info());
    }
    if (const Value* v = r->get(7)) {
        info.power = uint_of(v);
        if (!info.power) return std::unexpected(bad_info());
    }
    return info;
}

// Signer and verifier must build identical bytes. No separators are needed: both keys have a fixed
// length, the varint marks its own end, and the link key takes the rest.
std::vector<std::uint8_t> proof_message(const Key32& identity, const Key32& device_key,
                                        std::uint64_t power,
                                        const velkaron_crypto::hybrid::HybridPublicKey& link_key) {
    std::vector<std::uint8_t> out(proof_label.begin(), proof_label.end());
    out.insert(out.end(), identity.begin(), identity.end());
    out.insert(out.end(), device_key.begin(), device_key.end());
    velkaron_encoding::varint::write_varint(power, out);
    const auto link = link_key.to_record().encode();
    out.insert(out.end(), link.begin(), link.end());
    return out;
}

std::expected<std::optional<Proof>, ContactError> make_proof(const LocalDevice& local,
                                                             const PeerInfo& peer) {
    // An empty result is no error: a proof is made only when this device has no identity and the
    // peer has one to add it to.
    if (local.identity || !peer.identity) return std::optional<Proof>{};
    if (!peer.power) return std::unexpected(ContactError::malformed("pairing info without a power"));
    // open_info lets any non-negative power through, so the two accepted values are enforced here,
    // before anything is signed.
    if (*peer.power != power_device && *peer.power != power_admin) {
        return std::unexpected(ContactError::malformed("pairing power"));
    }
    const auto message = proof_message(*peer.identity, local.signing_key->public_key(),
                                       *peer.power, local.link_key);
    return std::optional<Proof>(local.signing_key->sign(message));
}

// The device signs with its own key, so the proof holds only for this identity, power and link key
// together; a change to one of them makes it fail.
bool NewDevice::verify() const {
    const auto message = proof_message(identity, device_key, power, link_key);
    return velkaron_crypto::sign::verify(device_key, message, proof).has_value();
}

// The identity is not among the fields although the proof covers it, so whoever checks the proof
// must get it from elsewhere. Number 4 is left unused.
Record NewDevice::add_key_op() const {
    return Record()
        .with(0, std::uint64_t{1})
        .with(1, device_key)
        .with(2, power)
        .with(3, link_key.to_record())
        .with(5, proof);
}

std::string PeerInfo::debug() const {
    std::string out = "PeerInfo { name: ";
    out += name ? "\"" + *name + "\"" : "none";
    out += ", device: " + short_hex(device_key);
    out += ", identity: " + (identity ? short_hex(*identity) : std::string("none"));
    out += ", power: " + (power ? std::to_string(*power) : std::string("none"));
    out += ", proof: " + std::string(proof ? "yes" : "no") + " }";
    return out;
}

namespace {

// A default IdentityRule has to go on meaning any identity, since a peer without one gets it
// unchanged.
velkaron_link::endpoint::IdentityRule rule_of(const PeerInfo& peer) {
    velkaron_link::endpoint::IdentityRule rule;
    if (peer.identity) {
        rule.kind = velkaron_link::endpoint::IdentityRule::Kind::ExpectedIdentity;
        rule.identity = *peer.identity;
    }
    // Without an identity the peer proves none: only "any identity" admits that.
    return rule;
}

}  // namespace

// Sets the same link key, device key and identity rule as target_on; a change to one belongs in
// the other too.
velkaron_link::endpoint::SecretEntry Paired::secret_entry() const {
    velkaron_link::endpoint::SecretEntry entry(link_secret.bytes());
    entry.peer = peer.link_key;
    entry.expect_device = peer.device_key;
    entry.expect_identity = rule_of(peer);
    return entry;
}

// The address is left empty for the caller to fill, as link_target does.
velkaron_link::endpoint::Target Paired::target_on(velkaron_link::carrier::CarrierKind carrier) const {
    auto target = velkaron_link::endpoint::Target::make({}, carrier, peer.link_key)
                      .with_secret(link_secret.bytes());
    target.expect_device = peer.device_key;
    target.expect_identity = rule_of(peer);
    return target;
}

// An endpoint that lacks either a carrier or a socket address is an error, since the target needs
// both.
std::expected<velkaron_link::endpoint::Target, ContactError> Paired::link_target() const {
    const auto carrier = peer.endpoint.carrier();
    const auto addr = peer.endpoint.socket_addr();
    if (!carrier || !addr) return std::unexpected(ContactError::malformed("link endpoint"));
    auto target = target_on(*carrier);
    target.addr = *addr;
    return target;
}

// The link secret is never printed, only hinted at by the closing dots, and the channel shows just
// as present or not.
std::string Paired::debug() const {
    return std::string("Paired { role: ") + (role == PairRole::Typer ? "Typer" : "Shower") +
           ", peer: " + peer.debug() +
           ", joins_at: " + (joins_at ? std::to_string(*joins_at) : std::string("none")) +
           ", channel: " + (channel ? "yes" : "no") + ", .. }";
}

}  // namespace velkaron_contact::pairing
