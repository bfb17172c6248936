// Handshake matrix, golden transcript, tampering and secret matching.
#include "link/handshake.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "crypto/derive.hpp"
#include "link/packet.hpp"

using namespace velkaron_link;
using namespace velkaron_link::handshake;

namespace {

Key32 filled(std::uint8_t v) {
    Key32 k;
    k.fill(v);
    return k;
}

// The X25519 secret all `tag`, the ML-KEM-768 seed all `tag + 1`.
StaticKeys fixed_keys(std::uint8_t tag) {
    // The buffer holds two secrets back to back, and the cast is there because tag + 1 is computed
    // as an int. Tag 1 gives 32 bytes of 1 and then 2s to the end; tag 2 gives 2s and then 3s.
    std::array<std::uint8_t, velkaron_crypto::hybrid::secret_bytes_size> bytes;
    std::fill(bytes.begin(), bytes.begin() + 32, tag);
    std::fill(bytes.begin() + 32, bytes.end(), static_cast<std::uint8_t>(tag + 1));
    return StaticKeys::from_secret_bytes(bytes);
}

std::string hex(ByteView b) {
    std::string s;
    // Two hex digits plus the terminating zero that snprintf writes. The 02 in the format keeps
    // the leading zero, so the byte 0x0a becomes "0a" and each byte takes exactly two characters.
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

auto admit_all = [](const Key32&) { return true; };

// What both sides ended up with. When the responder refuses the initiation, received holds the
// failure and both response and finished stay empty, so a test must check received before it looks
// at the other two.
struct Exchange {
    std::expected<ReceivedInitiation, Failure> received;
    std::optional<Response> response;
    std::optional<Finished> finished;
    std::array<std::uint8_t, packet::initiation_size> initiation{};
};

// One full exchange between a (initiator) and b (responder).
Exchange exchange(const StaticKeys& a, const StaticKeys& b, bool a_knows_kem, bool b_knows_kem,
                  std::optional<ByteView> secret, std::vector<ByteView> secrets, bool allow_restore,
                  std::function<bool(const Key32&)> admit = admit_all) {
    Exchange r;
    // A null key pointer is how a caller says it does not know the peer's ML-KEM key. The counter
    // 1000 and the sender index 5 come back in what the responder receives, where the matrix test
    // checks them.
    auto pending =
        initiate(a, b.public_key().x25519(), a_knows_kem ? &b.kem_secret().public_key() : nullptr,
                 secret, 1000, 5, filled(0x41), 0xabcdef);
    EXPECT_TRUE(pending);
    // Copied here because pending is moved into finish_initiation further down.
    r.initiation = pending->packet;
    r.received = receive_initiation(b, pending->packet, secrets, allow_restore, admit);
    if (!r.received) return r;
    // Passed without std::move, since the tests go on reading r.received after the exchange. The 9
    // is the responder's own index, which the initiator later reports as responder_index.
    auto resp =
        respond(*r.received, b_knows_kem ? &a.kem_secret().public_key() : nullptr, 9, filled(0x42));
    EXPECT_TRUE(resp);
    // This has to run before resp is moved into the result, because it still reads resp->packet.
    auto fin = finish_initiation(std::move(*pending), a, resp->packet);
    EXPECT_TRUE(fin);
    if (fin) r.finished = std::move(*fin);
    r.response = std::move(*resp);
    return r;
}

// Both ends must derive the same four values, while key1 and key2 must differ from each other. The
// ASSERT guards the dereferences below it, but it only leaves this helper: the calling test
// carries on.
void expect_same_keys(const Exchange& r) {
    ASSERT_TRUE(r.finished && r.response);
    const Keys& i = r.finished->keys;
    const Keys& s = r.response->keys;
    EXPECT_EQ(i.handshake_hash, s.handshake_hash);
    EXPECT_EQ(i.chaining_key, s.chaining_key);
    EXPECT_EQ(i.key1, s.key1);
    EXPECT_EQ(i.key2, s.key2);
    EXPECT_NE(i.key1, i.key2);
}

}  // namespace

TEST(Handshake, MatrixEstablishesMatchingKeys) {
    StaticKeys a = fixed_keys(1), b = fixed_keys(2);
    std::vector<std::uint8_t> secret = {1, 2, 3, 4, 5};
    // The last two flags are expectations. The initiation uses ML-KEM when a knows b's key, and
    // the response uses it when b knows a's, so the row where only the initiator knows expects
    // true and then false.
    struct Case {
        const char* name;
        bool a_kem, b_kem;
        bool with_secret;
        bool restore;
        bool kem_in_initiation, kem_in_response;
    };
    const Case cases[] = {
        {"both know the other's ML-KEM key", true, true, false, false, true, true},
        {"only the initiator knows", true, false, false, false, true, false},
        {"a secret without ML-KEM", false, false, true, false, false, false},
        {"a secret with ML-KEM", true, true, true, false, true, true},
        {"restore without ML-KEM", false, false, false, true, false, false},
        {"restore with ML-KEM", true, true, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The initiator's secret and the responder's list are both views of the one vector
        // declared above the loop, which outlives every exchange.
        std::optional<ByteView> s;
        std::vector<ByteView> list;
        if (c.with_secret) {
            s = ByteView(secret);
            list.push_back(secret);
        }
        Exchange r = exchange(a, b, c.a_kem, c.b_kem, s, list, c.restore);
        // Stops the test on a refusal, because the lines below dereference received and finished,
        // and prints the reason for the failure.
        ASSERT_TRUE(r.received) << failure_text(r.received.error());
        EXPECT_EQ(r.received->kem_used, c.kem_in_initiation);
        EXPECT_EQ(r.finished->kem_used, c.kem_in_response);
        EXPECT_EQ(r.received->secret.has_value(), c.with_secret);
        EXPECT_EQ(r.received->peer_static, a.public_key().x25519());
        EXPECT_EQ(r.received->counter, 1000u);
        EXPECT_EQ(r.received->sender_index, 5u);
        EXPECT_EQ(r.finished->responder_index, 9u);
        expect_same_keys(r);
    }
}

TEST(Handshake, GoldenTranscriptIsDeterministic) {
    StaticKeys a = fixed_keys(1), b = fixed_keys(2);
    // Handed by pointer to initiate and respond, an argument that exchange() leaves out. With
    // these two fixed no input differs between runs, which is what lets whole packets be compared
    // with pinned digests.
    Key32 m1 = filled(0x51), m2 = filled(0x52);
    auto run = [&] {
        auto p = initiate(a, b.public_key().x25519(), &b.kem_secret().public_key(), std::nullopt,
                          77, 3, filled(0x61), 0x010203, &m1);
        auto rcv = receive_initiation(b, p->packet, {}, false, admit_all);
        auto resp = respond(std::move(*rcv), &a.kem_secret().public_key(), 4, filled(0x62), &m2);
        // Taken before the next line moves *p away.
        auto initiation = p->packet;
        auto fin = finish_initiation(std::move(*p), a, resp->packet);
        EXPECT_EQ(fin->keys.handshake_hash, resp->keys.handshake_hash);
        EXPECT_EQ(fin->keys.chaining_key, resp->keys.chaining_key);
        EXPECT_EQ(fin->keys.key1, resp->keys.key1);
        EXPECT_EQ(fin->keys.key2, resp->keys.key2);
        // The order matters to the std::get calls below: 0 and 1 are the packets, 2 the handshake
        // hash, 3 the chaining key, 4 key1 and 5 key2.
        return std::tuple{initiation,
                          resp->packet,
                          hex(fin->keys.handshake_hash),
                          hex(fin->keys.chaining_key.bytes()),
                          hex(fin->keys.key1.bytes()),
                          hex(fin->keys.key2.bytes())};
    };
    auto first = run();
    auto second = run();
    // Comparing two runs first separates the causes of a failure: if this fails the exchange is
    // not deterministic, while if only the pinned values fail, the protocol's output has changed.
    EXPECT_EQ(first, second);
    // The transcript pinned at the time this exchange was written.
    EXPECT_EQ(std::get<2>(first),
              "a137513c596a19db1e8209fe2bbcdef06b1260b30700cac8f9414c2e188f6c0d");
    EXPECT_EQ(std::get<4>(first),
              "cedf1e894ee09d01a6d101ce7b8e1cf504dc14f1176eecc18a8652e2fc7a7845");
    EXPECT_EQ(std::get<3>(first),
              "7f21b21a137ca84e5775981d6ad32b99eaf98bce294039b1f46122e02a15bdb8");
    EXPECT_EQ(std::get<5>(first),
              "0912ccff7e56d44578db3047ab2f99831ed97f60308c2aa0a2f4ad205275d9c7");
    // Both packets, byte for byte (by their BLAKE3 digests).
    EXPECT_EQ(hex(velkaron_crypto::derive::hash(std::get<0>(first))),
              "e12776f4c0d84a5e8ed620bef0471f35d2c948756c3bc2515063f303ba56e81f");
    EXPECT_EQ(hex(velkaron_crypto::derive::hash(std::get<1>(first))),
              "0a290469db8631384bcbb4f9a5506231380ad048a825e3434e80e8fd5a9b00f0");
}

TEST(Handshake, EveryInitiationFieldIsAuthenticated) {
    StaticKeys a = fixed_keys(1), b = fixed_keys(2);
    auto pending = initiate(a, b.public_key().x25519(), &b.kem_secret().public_key(), std::nullopt,
                            5, 6, filled(9), 0x111111);
    ASSERT_TRUE(pending);
    // The mac1 key is derived from the responder's public X25519 key alone, so the initiator and
    // the responder can both compute it.
    const Key32 mac_key = packet::mac1_key(b.public_key().x25519());
    // The untouched packet has to pass both mac checks first. Otherwise a refusal in the loop
    // could not be put down to the flipped bit.
    ASSERT_TRUE(packet::check_mac1(pending->packet, packet::initiation_mac1, mac_key));
    ASSERT_TRUE(packet::mac2_is_zero(pending->packet, packet::initiation_mac1));
    struct Field {
        const char* name;
        std::size_t offset;
    };
    // Each offset falls somewhere inside the named field, not always at its start: 1210, for
    // example, lies within mac2.
    const Field fields[] = {{"kind", 0},          {"hint", 1},          {"sender index", 4},
                            {"counter", 8},       {"ephemeral", 16},    {"ML-KEM ciphertext", 600},
                            {"static key", 1136}, {"static tag", 1180}, {"mac1", 1184},
                            {"mac2", 1210}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        auto pkt = pending->packet;
        // XOR with a nonzero mask always changes the byte, and pkt is a new copy on each pass, so
        // exactly one bit differs from the valid packet.
        pkt[f.offset] ^= 0x04;
        // Refused by the mac checks the endpoint runs first, or by the handshake.
        bool macs_ok = packet::check_mac1(pkt, packet::initiation_mac1, mac_key) &&
                       packet::mac2_is_zero(pkt, packet::initiation_mac1);
        auto r = receive_initiation(b, pkt, {}, false, admit_all);
        EXPECT_FALSE(macs_ok && r.has_value());
        // Of the offsets listed, 8, 16, 600, 1136 and 1180 come here, and the handshake must
        // refuse them without help from the macs. For the kind, hint, sender index and the macs
        // themselves, it is enough that either layer refuses.
        if (f.offset >= 8 && f.offset < 1184) {
            // Everything from the counter on is in the transcript itself.
            EXPECT_FALSE(r.has_value());
        }
    }
}

TEST(Handshake, AdmissionRules) {
    StaticKeys a = fixed_keys(1), b = fixed_keys(2);
    auto nobody = [](const Key32&) { return false; };
    std::vector<std::uint8_t> secret = {9, 9, 9};
    // Without ML-KEM and without a secret a known key is refused unless restoring.
    auto r = exchange(a, b, false, false, std::nullopt, {}, false);
    EXPECT_EQ(r.received.error(), Failure::NotAdmitted);
    // Restore admits any static key (the endpoint's test then says yes to all).
    EXPECT_TRUE(exchange(a, b, false, false, std::nullopt, {}, true).received);
    // Even a restore needs the admission test to agree.
    EXPECT_FALSE(exchange(a, b, true, true, std::nullopt, {}, true, nobody).received);
    // Opened without a secret but unknown: refused even though the secret is registered.
    r = exchange(a, b, true, true, std::nullopt, {secret}, false, nobody);
    EXPECT_EQ(r.received.error(), Failure::NotAdmitted);
    // A hint that matches nothing fails after the one decryption.
    std::vector<std::uint8_t> other = {1};
    // The initiator uses a secret that the responder does not hold. The result is the same
    // NotAdmitted as with no secret at all, so the error does not tell the two cases apart.
    r = exchange(a, b, false, false, ByteView(secret), {other}, false);
    EXPECT_EQ(r.received.error(), Failure::NotAdmitted);
}

TEST(Handshake, SecretsWithTheSameHintAreTriedInOrder) {
    StaticKeys a = fixed_keys(1), b = fixed_keys(2);
    // Find two secrets whose 24-bit hints collide.
    std::map<std::uint32_t, std::vector<std::uint8_t>> seen;
    std::vector<std::uint8_t> first, second;
    // With 2^24 possible hints a collision is expected after roughly 5000 tries, and it is certain
    // by 2^24 + 1. The loop ends then because first receives a four-byte secret and is no longer
    // empty.
    for (std::uint32_t i = 0; first.empty(); ++i) {
        std::vector<std::uint8_t> s(4);
        // Each i gives different bytes, so two equal hints come from two different secrets and
        // never from the same one met twice.
        std::memcpy(s.data(), &i, 4);
        // emplace keeps the existing entry when the hint is already there, so it points at the
        // earlier secret while s still holds the new one.
        auto [it, fresh] = seen.emplace(secret_hint(s), s);
        if (!fresh) {
            first = it->second;
            second = s;
        }
    }
    std::vector<std::uint8_t> unrelated = {7, 7};
    // The entry first has the right hint but the wrong secret, so the responder must go on past it
    // to second. The result is an index into this list: unrelated is 0, first is 1 and second is
    // 2.
    auto r = exchange(a, b, false, false, ByteView(second), {unrelated, first, second}, false);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.received->secret, 2u);
    expect_same_keys(r);
}

TEST(Handshake, WeakResponderKeyBuildsNoPacket) {
    StaticKeys a = fixed_keys(1);
    Key32 low_order{};  // the all-zero point gives an all-zero result
    auto p = initiate(a, low_order, nullptr, std::nullopt, 1, 1, filled(3), 0);
    // The failure comes from initiate itself, so there is no packet that could be sent. The ASSERT
    // also makes the read of p.error() valid.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), Failure::WeakKey);
}

TEST(Handshake, ResponseChecks) {
    StaticKeys a = fixed_keys(1), b = fixed_keys(2);
    // Builds a separate pending initiation with the same arguments, which leaves p untouched for
    // the cases that need the very state resp answers.
    auto fresh = [&] {
        return *initiate(a, b.public_key().x25519(), &b.kem_secret().public_key(), std::nullopt, 1,
                         5, filled(3), 0);
    };
    auto p = fresh();
    auto rcv = receive_initiation(b, p.packet, {}, false, admit_all);
    auto resp = respond(std::move(*rcv), &a.kem_secret().public_key(), 9, filled(4));
    {
        auto pkt = resp->packet;
        pkt[8] ^= 1;  // receiver index
        // The response must name the index the initiator chose, 5 here. Any other is reported as
        // Malformed and not as Decryption, even though this pending initiation is not the one resp
        // was made for.
        EXPECT_EQ(finish_initiation(fresh(), a, pkt).error(), Failure::Malformed);
    }
    {
        auto pkt = resp->packet;
        pkt[1140] ^= 1;  // the empty-plaintext tag
        // Uses p, which resp really answers, so the damaged tag is the only thing wrong. It is not
        // moved, because the next block finishes it again.
        EXPECT_EQ(finish_initiation(p, a, pkt).error(), Failure::Decryption);
    }
    {
        auto pkt = resp->packet;
        pkt[1] = 0xff;  // bytes 1..3 are not examined
        EXPECT_TRUE(finish_initiation(p, a, pkt));
    }
}

TEST(Handshake, RekeyDerivationIsSharedAndChains) {
    velkaron_crypto::secret::Secret32 ck(filled(1)), ss(filled(2));
    RekeyKeys x = rekey(ck, ss), y = rekey(ck, ss);
    EXPECT_EQ(x.first, y.first);
    EXPECT_EQ(x.second, y.second);
    EXPECT_EQ(x.chaining_key, y.chaining_key);
    EXPECT_NE(x.first, x.second);
    // The chaining key moves on with each rekey, so feeding the result into the next one starts
    // from a different value.
    EXPECT_NE(x.chaining_key, ck);
    // The debug text is just the type name, with no key bytes in it.
    EXPECT_EQ(Keys{}.debug(), "Keys");
}
