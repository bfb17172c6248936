#include "link/handshake.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"

namespace velkaron_link::handshake {

namespace cd = velkaron_crypto::derive;
namespace aead = velkaron_crypto::aead;

namespace {
constexpr std::string_view protocol = "velkaron 1 handshake";
constexpr std::array<std::uint8_t, aead::nonce_size> zero_nonce{};

bool all_zero(ByteView b) {
    std::uint8_t acc = 0;
    for (auto x : b) acc |= x;
    return acc == 0;
}

// Encapsulation with the given message (fixed transcripts), or fresh randomness.
velkaron_crypto::kem::Encapsulation encapsulate(const KemPublicKey& key, const Key32* m) {
    return m ? key.encapsulate_with_randomness(*m) : key.encapsulate();
}

Key32 read32(ByteView p, std::size_t at) {
    Key32 k;
    std::memcpy(k.data(), p.data() + at, 32);
    return k;
}
}  // namespace

const char* failure_text(Failure f) {
    switch (f) {
        case Failure::Malformed:
            return "malformed";
        case Failure::Decryption:
            return "decryption";
        case Failure::WeakKey:
            return "weak key";
        case Failure::NotAdmitted:
            return "not admitted";
    }
    return "";
}

SymmetricState::SymmetricState() {
    hash_ = cd::hash(text_bytes(protocol));
    chaining_key_ = Secret32(hash_);
}

void SymmetricState::mix_hash(ByteView data) {
    hash_ = cd::hash_parts({hash_, data});
}

void SymmetricState::mix_key(ByteView input) {
    velkaron_crypto::secret::Secret64 out;
    cd::derive_into_parts(cd::DeriveContext::Handshake, {chaining_key_, input}, out.bytes());
    chaining_key_ = out.slice<0, 32>();
    key_ = out.slice<32, 32>();
    has_key_ = true;
}

bool SymmetricState::mix_dh(const X25519Secret& secret, const Key32& peer_public) {
    const Secret32 dh = secret.diffie_hellman(peer_public);
    if (velkaron_crypto::x25519::is_all_zero(dh)) return false;
    mix_key(dh);
    return true;
}

void SymmetricState::encrypt(ByteView plaintext, Bytes& out) {
    if (!has_key_) {
        std::fputs("MixKey before Encrypt\n", stderr);
        std::abort();
    }
    has_key_ = false;
    std::size_t at = out.size();
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    out.resize(out.size() + aead::tag_size);
    const std::span<std::uint8_t> sealed(out.data() + at, plaintext.size() + aead::tag_size);
    aead::chacha20poly1305_encrypt_into(key_, zero_nonce, hash_,
                                        ByteView(sealed.data(), plaintext.size()), sealed);
    key_.clear();
    mix_hash(sealed);
}

std::optional<Bytes> SymmetricState::decrypt(ByteView ct) {
    bool had = has_key_;
    has_key_ = false;
    if (!had || ct.size() < aead::tag_size) {
        key_.clear();
        return std::nullopt;
    }
    Bytes pt(ct.size() - aead::tag_size);
    const bool ok =
        aead::chacha20poly1305_decrypt_into(key_, zero_nonce, hash_, ct, pt).has_value();
    key_.clear();
    if (!ok) return std::nullopt;  // the failed open left the buffer zeroed
    mix_hash(ct);
    return pt;
}

std::uint32_t SymmetricState::hint_mask() const {
    const Key32 h = cd::keyed_hash(chaining_key_, text_bytes("hint"));
    return static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
           static_cast<std::uint32_t>(h[2]) << 16;
}

SymmetricState::Split SymmetricState::split() const {
    Split s;
    velkaron_crypto::secret::Secret64 out;
    cd::derive_into_parts(cd::DeriveContext::Handshake, {chaining_key_, text_bytes("split")},
                          out.bytes());
    s.keys.key1 = out.slice<0, 32>();
    s.keys.key2 = out.slice<32, 32>();
    s.keys.chaining_key = chaining_key_;
    s.keys.handshake_hash = hash_;
    return s;
}

std::uint32_t secret_hint(ByteView secret) {
    const Key32 h = cd::hash(secret);
    return static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
           static_cast<std::uint32_t>(h[2]) << 16;
}

std::expected<PendingInitiation, Failure> initiate(
    const StaticKeys& keys, const Key32& responder_static, const KemPublicKey* responder_kem,
    std::optional<ByteView> secret, std::uint64_t counter, std::uint32_t sender_index,
    Random32 ephemeral_random, std::uint32_t random_hint, const Key32* kem_randomness) {
    PendingInitiation p{.packet = {},
                        .ephemeral = X25519Secret::from_bytes(ephemeral_random),
                        .peer_static = responder_static,
                        .state = {},
                        .sender_index = sender_index};
    auto& pkt = p.packet;
    SymmetricState& s = p.state;

    std::uint8_t ctr[8];
    packet::write_u64(ctr, counter);
    const Key32& e_pub = p.ephemeral.public_key();
    s.mix_hash(responder_static);
    s.mix_hash(ctr);
    s.mix_hash(e_pub);
    if (responder_kem) {
        const auto enc = encapsulate(*responder_kem, kem_randomness);
        s.mix_hash(enc.ciphertext);
        s.mix_key(enc.shared_key);
        std::memcpy(pkt.data() + 48, enc.ciphertext.data(), velkaron_crypto::kem::ciphertext_size);
    }
    if (!s.mix_dh(p.ephemeral, responder_static)) return std::unexpected(Failure::WeakKey);
    std::uint32_t hint = random_hint & 0xffffff;
    if (secret) {
        hint = (secret_hint(*secret) ^ s.hint_mask()) & 0xffffff;
        s.mix_key(*secret);
    }
    Bytes enc_static;
    s.encrypt(keys.public_key().x25519(), enc_static);
    if (!s.mix_dh(keys.x25519_secret(), responder_static)) return std::unexpected(Failure::WeakKey);

    pkt[0] = packet::kind_initiation;
    pkt[1] = static_cast<std::uint8_t>(hint);
    pkt[2] = static_cast<std::uint8_t>(hint >> 8);
    pkt[3] = static_cast<std::uint8_t>(hint >> 16);
    packet::write_u32(pkt.data() + 4, sender_index);
    std::memcpy(pkt.data() + 8, ctr, 8);
    std::memcpy(pkt.data() + 16, e_pub.data(), 32);
    std::memcpy(pkt.data() + 1136, enc_static.data(), 48);
    packet::seal_macs(pkt, packet::initiation_mac1, packet::mac1_key(responder_static));
    return p;
}

std::expected<ReceivedInitiation, Failure> receive_initiation(
    const StaticKeys& keys, ByteView pkt, const std::vector<ByteView>& secrets, bool allow_restore,
    const std::function<bool(const Key32&)>& admit) {
    if (pkt.size() != packet::initiation_size || pkt[0] != packet::kind_initiation)
        return std::unexpected(Failure::Malformed);
    ReceivedInitiation r;
    SymmetricState s;
    s.mix_hash(keys.public_key().x25519());
    s.mix_hash(pkt.subspan(8, 8));
    s.mix_hash(pkt.subspan(16, 32));
    ByteView ct = pkt.subspan(48, velkaron_crypto::kem::ciphertext_size);
    if (!all_zero(ct)) {
        auto shared = keys.kem_secret().decapsulate(ct);
        if (!shared) return std::unexpected(Failure::Decryption);
        s.mix_hash(ct);
        s.mix_key(*shared);
        r.kem_used = true;
    }
    r.peer_ephemeral = read32(pkt, 16);
    if (!s.mix_dh(keys.x25519_secret(), r.peer_ephemeral)) return std::unexpected(Failure::WeakKey);

    ByteView enc_static = pkt.subspan(1136, 48);
    std::optional<SymmetricState> chosen;
    {
        SymmetricState copy = s;
        if (auto pt = copy.decrypt(enc_static)) {
            if (pt->size() != 32) return std::unexpected(Failure::Malformed);
            std::memcpy(r.peer_static.data(), pt->data(), 32);
            if (!((allow_restore || r.kem_used) && admit(r.peer_static)))
                return std::unexpected(Failure::NotAdmitted);
            chosen = std::move(copy);
        }
    }
    if (!chosen) {
        std::uint32_t target =
            (static_cast<std::uint32_t>(pkt[1]) | static_cast<std::uint32_t>(pkt[2]) << 8 |
             static_cast<std::uint32_t>(pkt[3]) << 16) ^
            s.hint_mask();
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            if (secret_hint(secrets[i]) != target) continue;
            SymmetricState copy = s;
            copy.mix_key(secrets[i]);
            if (auto pt = copy.decrypt(enc_static)) {
                if (pt->size() != 32) return std::unexpected(Failure::Malformed);
                std::memcpy(r.peer_static.data(), pt->data(), 32);
                r.secret = i;
                chosen = std::move(copy);
                break;
            }
        }
        if (!chosen) return std::unexpected(Failure::NotAdmitted);
    }
    if (!chosen->mix_dh(keys.x25519_secret(), r.peer_static))
        return std::unexpected(Failure::WeakKey);
    r.state = std::move(*chosen);
    r.sender_index = packet::read_u32(pkt, 4);
    r.counter = packet::read_u64(pkt, 8);
    return r;
}

std::expected<Response, Failure> respond(ReceivedInitiation rcv, const KemPublicKey* initiator_kem,
                                         std::uint32_t sender_index, Random32 ephemeral_random,
                                         const Key32* kem_randomness) {
    Response out;
    auto& pkt = out.packet;
    SymmetricState& s = rcv.state;
    const auto e = X25519Secret::from_bytes(ephemeral_random);
    const Key32& e_pub = e.public_key();
    s.mix_hash(e_pub);
    if (!s.mix_dh(e, rcv.peer_ephemeral)) return std::unexpected(Failure::WeakKey);
    if (!s.mix_dh(e, rcv.peer_static)) return std::unexpected(Failure::WeakKey);
    if (initiator_kem) {
        const auto enc = encapsulate(*initiator_kem, kem_randomness);
        s.mix_hash(enc.ciphertext);
        s.mix_key(enc.shared_key);
        std::memcpy(pkt.data() + 44, enc.ciphertext.data(), velkaron_crypto::kem::ciphertext_size);
    }
    Bytes tag;
    s.encrypt({}, tag);
    pkt[0] = packet::kind_response;
    packet::write_u32(pkt.data() + 4, sender_index);
    packet::write_u32(pkt.data() + 8, rcv.sender_index);
    std::memcpy(pkt.data() + 12, e_pub.data(), 32);
    std::memcpy(pkt.data() + 1132, tag.data(), 16);
    packet::seal_macs(pkt, packet::response_mac1, packet::mac1_key(rcv.peer_static));
    out.keys = s.split().keys;
    return out;
}

std::expected<Finished, Failure> finish_initiation(PendingInitiation p, const StaticKeys& keys,
                                                   ByteView pkt) {
    if (pkt.size() != packet::response_size || pkt[0] != packet::kind_response ||
        packet::read_u32(pkt, 8) != p.sender_index)
        return std::unexpected(Failure::Malformed);
    SymmetricState& s = p.state;
    Key32 e_r = read32(pkt, 12);
    s.mix_hash(e_r);
    if (!s.mix_dh(p.ephemeral, e_r)) return std::unexpected(Failure::WeakKey);
    if (!s.mix_dh(keys.x25519_secret(), e_r)) return std::unexpected(Failure::WeakKey);
    Finished f;
    ByteView ct = pkt.subspan(44, velkaron_crypto::kem::ciphertext_size);
    if (!all_zero(ct)) {
        auto shared = keys.kem_secret().decapsulate(ct);
        if (!shared) return std::unexpected(Failure::Decryption);
        s.mix_hash(ct);
        s.mix_key(*shared);
        f.kem_used = true;
    }
    auto pt = s.decrypt(pkt.subspan(1132, 16));
    if (!pt) return std::unexpected(Failure::Decryption);
    if (!pt->empty()) return std::unexpected(Failure::Malformed);
    f.keys = s.split().keys;
    f.responder_index = packet::read_u32(pkt, 4);
    return f;
}

RekeyKeys rekey(const Secret32& chaining_key, const Secret32& shared) {
    RekeyKeys r;
    velkaron_crypto::secret::Secret64 out;
    cd::derive_into_parts(cd::DeriveContext::Rekey, {chaining_key, shared}, out.bytes());
    r.first = out.slice<0, 32>();
    r.second = out.slice<32, 32>();
    r.chaining_key =
        cd::derive_parts(cd::DeriveContext::Rekey, {chaining_key, shared, text_bytes("ck")});
    return r;
}

}  // namespace velkaron_link::handshake
