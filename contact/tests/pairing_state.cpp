/*
 * Drives ShowerState directly, without sockets or waiting: a test feeds it the bytes of a
 * HandTyper under a chosen sender id and inspects the replies, the failure count and the current
 * attempt. An attempt goes from hello to share to confirm to info, and the state answers the share
 * with two messages, its own share and its confirm tag. Time is passed in as a value, so expiry is
 * tested by arithmetic on a start time. The last two tests check the sealed info message, session
 * ids, debug output and the link data taken from a finished pairing.
 */
#include "contact/pairing_shower.hpp"
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include "pairing_fixture.hpp"

namespace {

using namespace pairing_test;
using Kind = Heard::Kind;

// From here on the plain name means this variable, while code:: still finds the namespace, because
// lookup before :: ignores variables.
const auto code = *code::PairingCode::parse("42-apple-river-stone");
const auto wrong = *code::PairingCode::parse("42-apple-river-storm");
constexpr auto limit = std::chrono::seconds(10);

struct ShowerFixture {
    ShowerState state{device("new", std::nullopt, std::nullopt), code.password(), code.channel()};
    LocalDevice adder = device("old", identity_id(), power_device);

    // For steps that must not end the shower. An error fails the expectation and yields a default
    // Heard so the test can go on; steps where an error is the wanted outcome call state.heard
    // directly.
    Heard must(const PeerId& from, const std::vector<std::uint8_t>& bytes,
               Clock::time_point now = Clock::now()) {
        auto h = state.heard(from, bytes, now);
        EXPECT_TRUE(h) << h.error();
        return h ? std::move(*h) : Heard{};
    }
    // Hello and share from `t`: the replies to the share.
    Heard start(HandTyper& t, Clock::time_point now = Clock::now()) {
        const auto hello = must(t.id, t.hello());
        return must(t.id, t.share_msg(*HandTyper::nonce_of(hello.messages.at(0))), now);
    }
    // A whole attempt up to the confirm.
    void confirm(HandTyper& t) {
        const auto replies = start(t);
        EXPECT_TRUE(t.take_share(replies.messages.at(0)));
        must(t.id, t.confirm());
    }
};

TEST(ContactShowerState, HellosAndQueuedTypers) {
    ShowerFixture f;
    HandTyper a{addr(1), code}, b{addr(2), code};
    const auto ha = f.must(a.id, a.hello()), hb = f.must(b.id, b.hello());
    EXPECT_NE(ha.messages.at(0), hb.messages.at(0));
    // The same sender with the same nonce gets the identical reply, so a typer that resends a lost
    // hello keeps a valid shower nonce.
    EXPECT_EQ(f.must(a.id, a.hello()).messages.at(0), ha.messages.at(0));  // repeated hello
    HandTyper a2{addr(1), code};                                            // new nonce, same sender
    const auto ha2 = f.must(a2.id, a2.hello());
    EXPECT_NE(ha2.messages.at(0), ha.messages.at(0));
    // The second hello from port 1 replaced the first one's entry instead of adding to it, so the
    // queue holds ports 1 and 2.
    EXPECT_EQ(f.state.waiting(), 2u);

    // Malformed hellos are dropped.
    EXPECT_TRUE(f.must(addr(3), msg(msg_hello, std::vector<std::uint8_t>(15))).messages.empty());
    EXPECT_TRUE(f.must(addr(3), {0xFF, 0x00}).messages.empty());
    // Neither malformed hello from port 3 took a place in the queue.
    EXPECT_EQ(f.state.waiting(), 2u);

    // A share from a sender that never said hello is dropped.
    HandTyper stranger{addr(9), code};
    EXPECT_TRUE(f.must(stranger.id, stranger.share_msg(Nonce16{})).messages.empty());
    EXPECT_FALSE(f.state.has_attempt());
}

// The queue holds 16 typers. With ids 1 to 17 greeting in order, the last one displaces id 1, and
// id 2 becomes the oldest still waiting.
TEST(ContactShowerState, SeventeenthTyperPushesTheOldestOut) {
    ShowerFixture f;
    std::vector<HandTyper> typers;
    std::vector<Nonce16> shower_nonces;
    for (std::uint16_t i = 0; i < 17; ++i) {
        typers.push_back(HandTyper{std::uint64_t{i + 1u}, code});
        shower_nonces.push_back(
            *HandTyper::nonce_of(f.must(typers.back().id, typers.back().hello()).messages.at(0)));
    }
    EXPECT_EQ(f.state.waiting(), 16u);
    // This share is built from the nonce the shower really gave out, so being pushed from the
    // queue is what leaves it unanswered.
    EXPECT_TRUE(f.must(typers[0].id, typers[0].share_msg(shower_nonces[0])).messages.empty());
    // A typer still in the queue gets both replies, the shower's share and its confirm tag.
    EXPECT_EQ(f.must(typers[1].id, typers[1].share_msg(shower_nonces[1])).messages.size(), 2u);
}

TEST(ContactShowerState, ResentShareGetsTheSameRepliesWithoutNewWork) {
    ShowerFixture f;
    HandTyper t{addr(1), code};
    const auto hello = f.must(t.id, t.hello());
    const auto share = t.share_msg(*HandTyper::nonce_of(hello.messages.at(0)));
    const auto first = f.must(t.id, share);
    const auto again = f.must(t.id, share);
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages, again.messages);
    // The second answer equals the first byte for byte with one CPace run, so the replies were
    // kept, not computed again. A fresh run would also have left the typer with a share that no
    // longer fits.
    EXPECT_EQ(f.state.cpace_runs(), 1u);
    // A repeat from the sender of the current attempt does not count as replacing it.
    EXPECT_EQ(f.state.failures(), 0u);
}

TEST(ContactShowerState, ReplacedAttemptsWrongCodesAndExpiryCountAsFailures) {
    {  // a second typer's share replaces the first attempt
        ShowerFixture f;
        HandTyper a{addr(1), code}, b{addr(2), code};
        const auto na = *HandTyper::nonce_of(f.must(a.id, a.hello()).messages.at(0));
        const auto nb = *HandTyper::nonce_of(f.must(b.id, b.hello()).messages.at(0));
        f.must(a.id, a.share_msg(na));
        f.must(b.id, b.share_msg(nb));
        // Dropping A's unconfirmed attempt in favour of B's costs one of the three failures, so
        // switching senders does not buy extra guesses.
        EXPECT_EQ(f.state.failures(), 1u);
        // A's confirm no longer has an attempt to match.
        f.must(a.id, a.confirm());
        EXPECT_EQ(f.state.failures(), 1u);
    }
    {  // three wrong codes end the shower
        ShowerFixture f;
        for (int i = 0; i < 3; ++i) {
            // A new typer on the same address brings a new nonce, so its hello queues it again for
            // another full attempt.
            HandTyper t{addr(1), wrong};
            const auto replies = f.start(t);
            ASSERT_TRUE(t.take_share(replies.messages.at(0)));
            auto h = f.state.heard(t.id, t.confirm());
            // Rounds 0 and 1 report a mismatch and leave the shower running; round 2 is the third
            // failure and comes back as an error instead.
            if (i < 2) {
                ASSERT_TRUE(h);
                EXPECT_EQ(h->kind, Kind::Mismatch);
            } else {
                ASSERT_FALSE(h);
                EXPECT_EQ(h.error(), ContactError::too_many_attempts());
            }
        }
    }
    {  // an unconfirmed attempt expires; a confirmed one does not
        ShowerFixture f;
        const auto t0 = Clock::now();
        HandTyper t{addr(1), code};
        f.start(t, t0);
        // The deadline is the share's time plus the limit, here t0 + 10 s, even though the hello
        // was heard at the real clock time.
        EXPECT_EQ(f.state.deadline(limit), t0 + limit);
        // At 9.999 s the attempt survives and at exactly 10 s it is gone, so the limit itself
        // already counts as expired. In both cases the call succeeds, since one failure does not
        // end the shower.
        EXPECT_TRUE(f.state.expire(t0 + limit - std::chrono::milliseconds(1), limit));
        EXPECT_TRUE(f.state.has_attempt());
        EXPECT_TRUE(f.state.expire(t0 + limit, limit));
        EXPECT_FALSE(f.state.has_attempt());
        EXPECT_EQ(f.state.failures(), 1u);

        HandTyper c{addr(2), code};
        f.confirm(c);
        EXPECT_TRUE(f.state.confirmed());
        // Once confirmed, an attempt has no deadline, so even a time one hour ahead leaves it in
        // place.
        EXPECT_FALSE(f.state.deadline(limit));
        EXPECT_TRUE(f.state.expire(Clock::now() + std::chrono::hours(1), limit));
        EXPECT_TRUE(f.state.has_attempt());
        // ...but a share from another queued typer replaces it.
        HandTyper d{addr(3), code};
        f.start(d);
        // The expired attempt was the first failure. Replacing a confirmed attempt counts as well,
        // which makes two, and the new attempt starts out unconfirmed.
        EXPECT_EQ(f.state.failures(), 2u);
        EXPECT_FALSE(f.state.confirmed());
    }
}

TEST(ContactShowerState, InfoOnlyAfterConfirmAndTheOutcomes) {
    ShowerFixture f;
    HandTyper t{addr(1), code};
    const auto replies = f.start(t);
    ASSERT_TRUE(t.take_share(replies.messages.at(0)));
    // The shower's confirmation checks out on the typer's side.
    const auto shower_share = *parse(replies.messages.at(0))->second.get(1)->as_bytes();
    // A side's tag is computed over its own share, so the typer checks the shower's tag against
    // the share it received, not against the one it sent.
    const auto want_tag = confirm_tag(*t.k, shower_share);
    EXPECT_EQ(*parse(replies.messages.at(1))->second.get(1)->as_bytes(),
              std::vector<std::uint8_t>(want_tag.begin(), want_tag.end()));
    // The same sealed bytes are sent three times below. The two dropped deliveries must leave the
    // attempt untouched, or the third could not succeed.
    const auto info = t.info(f.adder);
    EXPECT_TRUE(f.must(t.id, info).messages.empty());  // before the confirm: dropped
    EXPECT_TRUE(f.must(t.id, t.confirm()).messages.empty());
    EXPECT_TRUE(f.must(addr(2), info).messages.empty());  // another sender: dropped
    const auto done = f.must(t.id, info);
    ASSERT_EQ(done.kind, Kind::Done);
    ASSERT_TRUE(done.paired);
    EXPECT_EQ(done.paired->role, PairRole::Shower);
    // The new device learns its power from the typer's info message, where it was set through the
    // adder's LocalDevice.
    EXPECT_EQ(done.paired->joins_at, power_device);
    EXPECT_EQ(done.paired->peer.identity, identity_id());
    EXPECT_EQ(done.paired->link_secret, link_secret(*t.k));

    // The final message carries a proof the typer can check.
    const auto sealed = open_info(*t.k, parse(done.messages.at(0))->second, PairRole::Shower);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sealed->proof);
    // Puts together what the typer would hold: the fields from the shower's message plus the
    // identity and power that the typer itself supplied.
    NewDevice d{sealed->name, sealed->link_key, identity_id(), sealed->device_key, power_device,
                *sealed->proof};
    EXPECT_TRUE(d.verify());
    // The proof covers the power, so raising it after signing breaks verification.
    d.power = power_admin;
    EXPECT_FALSE(d.verify());
    EXPECT_EQ(d.add_key_op().uint(0).value(), 1u);
}

TEST(ContactShowerState, RefusalsThatEndTheShower) {
    // A row without an error expects the pairing to finish. The power belongs to the typer's
    // device, and the shower's device has none in any row.
    struct Case {
        const char* name;
        std::optional<Key32> shower_identity;
        std::optional<Key32> typer_identity;
        std::optional<std::uint64_t> power;
        std::optional<ContactError> error;
    };
    // A power is needed when the typer's identity takes in a shower that has none. When both have
    // an identity nobody joins, so the last row succeeds without a power.
    const std::vector<Case> cases = {
        {"neither has an identity", std::nullopt, std::nullopt, std::nullopt,
         ContactError::no_identity()},
        {"power 3", std::nullopt, identity_id(), 3, ContactError::malformed("pairing power")},
        {"no power", std::nullopt, identity_id(), std::nullopt,
         ContactError::malformed("pairing info without a power")},
        {"admin", std::nullopt, identity_id(), power_admin, std::nullopt},
        {"both have one", identity_id(), identity_id(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared fixture has a shower without an identity, so this test builds its own state
        // to vary it.
        ShowerState state(device("s", c.shower_identity, std::nullopt), code.password(),
                          code.channel());
        HandTyper t{addr(1), code};
        auto hello = state.heard(t.id, t.hello());
        auto replies = state.heard(t.id, t.share_msg(*HandTyper::nonce_of(hello->messages.at(0))));
        ASSERT_TRUE(t.take_share(replies->messages.at(0)));
        ASSERT_TRUE(state.heard(t.id, t.confirm()));
        auto end = state.heard(t.id, t.info(device("t", c.typer_identity, c.power)));
        if (c.error) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error(), *c.error);
            EXPECT_EQ(end.error().message(), c.error->message());
        } else {
            ASSERT_TRUE(end);
            EXPECT_EQ(end->kind, Kind::Done);
        }
    }
}

TEST(ContactPairingMessages, InfoSealingAndItsRefusals) {
    Secret32 k(velkaron_crypto::random::random_bytes<32>());
    const auto local = device("me", identity_id(), power_admin);
    const auto sealed = *parse(seal_info(k, local, std::nullopt, PairRole::Typer));
    ASSERT_TRUE(open_info(k, sealed.second, PairRole::Typer));
    // The role is part of what the encryption authenticates, so a typer's message presented as the
    // shower's fails in decryption, just as a wrong key does.
    EXPECT_EQ(open_info(k, sealed.second, PairRole::Shower).error(),
              ContactError::malformed("pairing info decryption"));
    Secret32 other(velkaron_crypto::random::random_bytes<32>());
    EXPECT_EQ(open_info(other, sealed.second, PairRole::Typer).error(),
              ContactError::malformed("pairing info decryption"));
    // XChaCha20-Poly1305 takes a 24-byte nonce. One of 23 bytes gives the plain format error,
    // which shows that the length is checked before decryption is tried.
    EXPECT_EQ(open_info(k, sealed.second.with(1, std::vector<std::uint8_t>(23)), PairRole::Typer)
                  .error(),
              ContactError::malformed("pairing info"));

    // Plaintexts with one field wrong, sealed as a peer would.
    const auto plain = Record()
                           .with(1, identity_id())
                           .with(2, local.signing_key->public_key())
                           .with(3, local.link_key.to_record())
                           .with(4, local.endpoint.record())
                           .with(5, "me");
    // Seals any record with the proper key and label, so open_info gets past decryption and has to
    // judge the fields themselves. The label is 21 characters long, and the count leaves out the
    // terminating zero.
    const auto seal_plain = [&](const Record& r) {
        const auto key = info_key(k);
        auto [nonce, ct] = velkaron_crypto::aead::xchacha20poly1305_encrypt_random(
            key.bytes(),
            std::span(reinterpret_cast<const std::uint8_t*>("velkaron 1 pair typer"), 21),
            r.encode());
        return Record().with(0, msg_info).with(1, nonce).with(2, ct);
    };
    struct Case {
        const char* name;
        Record plain;
        std::optional<ContactError> error;
    };
    // The first row is a control: it shows that sealing by hand matches what open_info accepts, so
    // a refusal in a later row comes from the one field changed there.
    const std::vector<Case> cases = {
        {"as sealed", plain, std::nullopt},
        {"no name", plain.without({5}), std::nullopt},
        {"identity 31", plain.with(1, std::vector<std::uint8_t>(31)), ContactError::malformed("pairing info")},
        {"no device key", plain.without({2}), ContactError::malformed("pairing info")},
        {"bad link key", plain.with(3, Record().with(1, std::vector<std::uint8_t>(32))),
         ContactError::malformed("pairing link key")},
        {"proof of 63", plain.with(6, std::vector<std::uint8_t>(63)), ContactError::malformed("pairing info")},
        {"power as text", plain.with(7, "1"), ContactError::malformed("pairing info")},
    };
    for (const auto& c : cases) {
        const auto r = open_info(k, seal_plain(c.plain), PairRole::Typer);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name;
        }
    }
}

TEST(ContactPairingMessages, SessionIdsAndDebugForms) {
    Nonce16 s{}, t{};
    t[0] = 1;
    // The id depends on the channel and on which nonce is whose, so the same nonces in swapped
    // places give another id.
    EXPECT_NE(session_id(1, s, t), session_id(2, s, t));
    EXPECT_NE(session_id(1, s, t), session_id(1, t, s));

    // The same words on another channel never agree.
    ShowerFixture f;
    HandTyper other{addr(1), *code::PairingCode::parse("43-apple-river-stone")};
    const auto replies = f.start(other);
    ASSERT_TRUE(other.take_share(replies.messages.at(0)));
    // The channel goes into the session id, so 43 against 42 gives different keys even with equal
    // words. The exchange still runs normally until the confirm exposes it.
    EXPECT_EQ(f.must(other.id, other.confirm()).kind, Kind::Mismatch);

    Paired p{PeerInfo{std::nullopt, "peer", device("x", std::nullopt, std::nullopt).link_key,
                      Key32{}, endpoint::EndpointAddr::from_record(Record()), std::nullopt,
                      std::nullopt},
             std::nullopt, std::nullopt, Secret32(velkaron_crypto::random::random_bytes<32>()),
             std::nullopt, PairRole::Typer};
    const std::string debug = p.debug();
    EXPECT_NE(debug.find("Typer"), std::string::npos);
    static constexpr char hex[] = "0123456789abcdef";
    std::string secret_hex;
    for (auto b : p.link_secret.bytes()) {
        // High half first, in lower case, so a byte 0x1D becomes 1d.
        secret_hex.push_back(hex[b >> 4]);
        secret_hex.push_back(hex[b & 15]);
    }
    // Looking for the first 8 hex digits, which are 4 bytes, also catches output that prints a
    // shortened secret.
    EXPECT_EQ(debug.find(secret_hex.substr(0, 8)), std::string::npos);
    EXPECT_EQ(code.debug().find("apple"), std::string::npos);

    // The peer was built from an empty endpoint record, which leaves no address to connect to, so
    // the call reports an error until an endpoint is set.
    EXPECT_EQ(p.link_target().error(), ContactError::malformed("link endpoint"));
    p.peer.endpoint = endpoint::EndpointAddr::make(
        endpoint::CarrierKind::Tcp, velkaron_link::carrier::SocketAddr::v4(10, 0, 0, 1, 80));
    const auto target = p.link_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->carrier, velkaron_link::carrier::CarrierKind::Tcp);
    EXPECT_EQ(target->addr.port, 80);
    EXPECT_EQ(target->secret->bytes().size(), 32u);
    // Without a peer identity the link accepts any; once one is set below, the entry demands
    // exactly that identity.
    EXPECT_EQ(target->expect_identity.kind, velkaron_link::endpoint::IdentityRule::Kind::AnyIdentity);
    p.peer.identity = identity_id();
    const auto entry = p.secret_entry();
    EXPECT_EQ(entry.expect_identity.kind,
              velkaron_link::endpoint::IdentityRule::Kind::ExpectedIdentity);
    EXPECT_EQ(entry.expect_identity.identity, identity_id());
    EXPECT_EQ(entry.expect_device, Key32{});
    EXPECT_EQ(*entry.peer, p.peer.link_key);
}

}  // namespace
