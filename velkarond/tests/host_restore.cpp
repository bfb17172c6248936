// Restoring through a host over real hubs on loopback: Bob's device H
// hosts, a fresh device N restores with Bob's words, H's address and its
// key; the proofs H checks over real sessions; and the failures, each
// leaving N without an identity.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/bip39.hpp"
#include "crypto/hybrid.hpp"
#include "link/endpoint.hpp"
#include "velkarond/peers/directory.hpp"
#include "link/frame.hpp"
#include "link/session.hpp"
#include "sync/message.hpp"
#include "sync/set.hpp"
#include "velkarond/host/proof.hpp"
#include "velkarond/host/restore.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/tests/host_devices.hpp"

namespace {

using namespace host_test;
using velkaron_crypto::bip39::SecretText;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_link::frame::Priority;
using velkaron_link::frame::Service;

class HostRestore : public ::testing::Test {
  protected:
    // The order matters: H needs its identity before `host` is asked, and must be hosting before a
    // test restores through it. N starts without make_identity, which is the state a restore
    // requires.
    void SetUp() override {
        words = h.make_identity("Desk");
        h.start("Desk");
        table::HostArgs args;
        args.addresses = std::vector<std::string>{h.address()};
        auto hosted = h.ask<table::HostReply>(args, "host");
        ASSERT_TRUE(hosted) << hosted.error();
        n.start("New");
    }
    // Asks N's daemon as a client would, so refusals come back as the reply's error and their text
    // can be compared. The words are copied into a SecretText, leaving the caller's string usable
    // for a further try.
    std::expected<table::RestoreFromHostReply, Replied> restore(const std::string& with_words, const std::string& at,
                                                                Bytes key) {
        table::RestoreFromHostArgs args;
        args.words = SecretText(std::string(with_words));
        args.at = at;
        args.key = std::move(key);
        return n.ask<table::RestoreFromHostReply>(args, "restore-from-host");
    }
    Bytes key() const {
        const auto k = h.host_key();
        return Bytes(k.begin(), k.end());
    }
    HostDevice::Key32 identity() {
        auto core = h.hub()->core();
        return core->identity->log.id();
    }
    bool n_has_identity() { return n.hub()->core()->identity.has_value(); }
    // A session from N to H as restore opens it, not yet proven.
    velkarond::daemon::SessionRef session() {
        // Opened on N's own hub with H's true key, so what H then refuses is about the proof and
        // not about the connection.
        auto s = n.block_on(velkarond::host::open_restore(*n.hub(), h.address(), key()));
        // The helper returns a session, not a result, so a failure is thrown and GoogleTest
        // reports it as a failure of the running test.
        if (!s) throw std::runtime_error(s.error().message());
        return *s;
    }
    // One message on a new stream of the service, its sending side shut,
    // and the one answer: none when the stream ended without one.
    std::expected<std::optional<Value>, std::string> exchange(const velkarond::daemon::SessionRef& s,
                                                              std::uint64_t service, Value message) {
        // The coroutine holds `s`, `service` and `message` by reference. That works because
        // block_on below keeps this call's frame in place until the coroutine has ended; it must
        // not be spawned and left to run.
        auto work = [&]() -> asio::awaitable<std::expected<std::optional<Value>, std::string>> {
            auto opened = s->link()->open_stream(Service::core_service(service), Priority::Interactive);
            if (!opened) co_return std::unexpected(opened.error().display());
            auto stream = std::move(*opened);
            if (auto sent = co_await stream.send_message(std::move(message)); !sent)
                co_return std::unexpected(sent.error().display());
            // Shuts only the sending side, after the one message; the answer is still to be read
            // from the same stream.
            stream.finish();
            auto got = co_await velkaron_platform::timer::timeout(10s, stream.recv_message_max(1 << 20));
            // Three results are kept apart: no value from the timeout means 10 s passed, an error
            // inside it means the stream failed, and an empty optional within that means the
            // stream ended without an answer.
            if (!got) co_return std::unexpected(std::string("no answer"));
            if (!*got) co_return std::unexpected((*got).error().display());
            co_return std::move(**got);
        };
        return n.block_on(work());
    }
    // Builds {0: 5, 1: key, 2: signature}. The lengths are not checked, so a test can send a key
    // that is too short.
    static Value proof(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature) {
        return Value(Record()
                         .with(0, std::uint64_t{5})
                         .with(1, velkaron_encoding::value::Bytes(key.begin(), key.end()))
                         .with(2, velkaron_encoding::value::Bytes(signature.begin(), signature.end())));
    }
    // Reads a refusal of the form {0: 0, 1: code}: {0: 0, 1: 3} gives 3. No answer, a value that
    // is not a record, another kind or a code that is not an integer gives nullopt, so a
    // comparison with an expected code fails instead of crashing.
    static std::optional<std::uint64_t> refusal_code(const std::optional<Value>& answer) {
        const auto* r = answer ? answer->as_record() : nullptr;
        const auto* kind = r ? r->get(0) : nullptr;
        const auto* code = r ? r->get(1) : nullptr;
        if (!kind || !kind->as_int() || kind->as_int()->get() != 0 || !code || !code->as_int()) return std::nullopt;
        return static_cast<std::uint64_t>(code->as_int()->get());
    }
    // Whether H closed the session with "prove first".
    static bool closed_first(const velkarond::daemon::SessionRef& s) {
        // H closes from its side and N learns of it later, hence the wait. The reason is checked
        // too, so that a session lost for some other cause does not count.
        if (!within(10s, [&] { return s->is_closed(); })) return false;
        const auto reason = s->close_reason();
        return reason && reason->detail.find("prove first") != std::string::npos;
    }

    // Members are destroyed in reverse order, so N goes before the host it talks to.
    HostDevice h{"host-h"};
    HostDevice n{"host-n"};
    std::string words;
};

TEST_F(HostRestore, RestoresWithTheWords) {
    const std::string at = h.address();
    auto restored = restore(words, at, key());
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->at, at);
    auto shown = n.ask<table::StatusReply>(table::StatusArgs{}, "status");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->identity_id, std::optional<HostDevice::Key32>(identity()));
    const auto device = n.hub()->keys->signing->public_key();
    // Checked on H's log, not N's: the restore must have added N's signing key to the identity
    // with some power. The wait allows for H taking the entry in after N has its reply.
    EXPECT_TRUE(within(10s, [&] { return h.hub()->core()->identity->log.state()->power(device) > 0; }));
    // A device that belongs to someone refuses before anything else.
    auto again = restore("not even words", at, key());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "this device already belongs to someone. Nothing was changed.");
}

// Every failure leaves N without an identity.
TEST_F(HostRestore, Failures) {
    const std::string at = h.address();
    const std::string other(velkaron_crypto::bip39::RecoveryPhrase::generate().to_words().view());
    // XOR with a value other than zero always changes the byte, so this key differs from H's
    // whatever H's key is, while keeping its 32 bytes.
    Bytes wrong_key = key();
    wrong_key[0] ^= 0x55;
    // A port where nothing listens.
    std::uint16_t free_port = 0;
    {
        // The port in `a` stays 0, so bind lets the system choose a free one, getsockname reads it
        // back, and closing the socket leaves nothing listening there. Nothing reserves the port
        // afterwards.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        free_port = ntohs(a.sin_port);
        ::close(fd);
    }
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_port);
    struct Case {
        const char* what;
        std::string words;
        std::string at;
        Bytes key;
        // Only the beginning of the error is compared, since some texts go on with detail: the one
        // for nothing listening is matched up to its opening bracket.
        std::string starts;
    };
    // Each row spoils one input and keeps the others good, so the error can be traced to that
    // input. The first three are malformed, the rest well formed but wrong.
    const std::vector<Case> cases = {
        {"words that do not parse", "one two three", at, key(), "that is 3 words; there are 24"},
        {"a key of 31 bytes", words, at, Bytes(31, 7), "a host's key is its 32 bytes"},
        {"no port", words, "127.0.0.1", key(), "127.0.0.1 is not an address; it looks like 192.168.1.20:7171"},
        {"an unknown name", words, "nosuch.invalid:7171", key(), "cannot find nosuch.invalid:7171"},
        {"other words", other, at, key(), "that device does not know these recovery words; nothing was changed"},
        {"nothing listening", words, nowhere, key(), "nothing is listening at " + nowhere + " ("},
        {"another key", words, at, wrong_key,
         "a device at " + at +
             " does not answer to that key. Check the key against your recovery sheet; that device may also have "
             "stopped being a host."},
    };
    // All rows use the same N, so each also relies on the one before having left it without an
    // identity. A restore that went through would make later rows fail with "already belongs to
    // someone", which is why success stops the test at once.
    for (const auto& c : cases) {
        auto r = restore(c.words, c.at, c.key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().text.starts_with(c.starts)) << c.what << ": " << r.error();
        EXPECT_FALSE(n_has_identity()) << c.what;
    }
}

// The proofs H checks, over sessions of N's link let in to prove.
TEST_F(HostRestore, Proofs) {
    auto phrase = velkaron_crypto::bip39::RecoveryPhrase::parse(words);
    ASSERT_TRUE(phrase);
    const auto root = phrase->root_signing_key();
    const auto& root_key = root.public_key();

    // Each new session of N replaces the one before at H. Signed for an
    // earlier session's handshake.
    const auto earlier = velkarond::host::proof_message(session()->link()->handshake_hash());
    auto s = session();
    auto answer = exchange(s, 6, proof(root_key, root.sign(earlier)));
    ASSERT_TRUE(answer) << answer.error();
    // The root key and its signature are genuine here; only the handshake is the wrong one.
    EXPECT_EQ(refusal_code(*answer), std::optional<std::uint64_t>(1));
    // An admin key of the identity, not its root.
    const auto& admin = *h.hub()->keys->signing;
    // Makes sure the key really has power in H's log. Without this the refusal below could merely
    // mean an unknown key, and would not show that admin power is no substitute for the root.
    ASSERT_EQ(h.hub()->core()->identity->log.state()->power(admin.public_key()), 2);
    const auto here = velkarond::host::proof_message(s->link()->handshake_hash());
    answer = exchange(s, 6, proof(admin.public_key(), admin.sign(here)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(refusal_code(*answer), std::optional<std::uint64_t>(1));
    // A key of 31 bytes.
    answer = exchange(s, 6, proof(std::span(root_key).first(31), root.sign(here)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(refusal_code(*answer), std::optional<std::uint64_t>(1));
    // Three refused proofs were made, two of them on purpose on the same session: a bad proof is
    // answered and leaves the session open, unlike the messages that follow.
    EXPECT_FALSE(s->is_closed());

    // Anything but a proof from an unproven session closes it, on service
    // 6 or any other.
    (void)exchange(s, 6, Value(Record().with(0, std::uint64_t{4})));
    EXPECT_TRUE(closed_first(s));
    // The last session is closed, so the next check needs a fresh one, again unproven.
    s = session();
    const velkaron_sync::Id label = velkaron_sync::identity_log_label(identity());
    const velkaron_sync::message::Message want{label, velkaron_sync::message::Want{{identity()}}};
    (void)exchange(s, 1, velkarond::net::to_value(want));
    EXPECT_TRUE(closed_first(s));

    // The root's proof holds; then {0: 4} is refused with 3 and the sync
    // service answers.
    s = session();
    // The hash is taken from the session just opened; `here` was signed for one now closed and
    // would be refused.
    const auto signed_here = root.sign(velkarond::host::proof_message(s->link()->handshake_hash()));
    answer = exchange(s, 6, proof(root_key, signed_here));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(velkarond::host::read_answer(*answer), identity());
    // The same {0: 4} that closed the unproven session now gets an answer, which shows that the
    // proof changed how this session is treated.
    answer = exchange(s, 6, Value(Record().with(0, std::uint64_t{4})));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(refusal_code(*answer), std::optional<std::uint64_t>(3));
    answer = exchange(s, 1, velkarond::net::to_value(want));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(*answer);
    auto message = velkarond::net::from_value(**answer);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->objects());
    // The want named one id, and one object comes back for it.
    EXPECT_EQ(message->objects()->objects.size(), 1u);
    EXPECT_FALSE(s->is_closed());
}

// A device that holds the key and says who it is, but never answers the
// proof: after 20 s the restore gives up.
TEST(HostSilent, NoAnswerToTheProof) {
    velkaron_platform::runtime::Runtime runtime(2, "silent");
    auto keys = std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(
        velkaron_crypto::hybrid::HybridKeyPair::generate());
    velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<velkarond::directory::Directory>());
    // The endpoint must let in a device that is not yet known, or the restore would fail earlier
    // than the wait this test is about.
    config.allow_restore = true;
    velkaron_link::directory::LocalIdentity shown;
    shown.key = std::make_shared<const velkaron_crypto::sign::SigningKey>(velkaron_crypto::sign::SigningKey::generate());
    // An arbitrary identity, shown with a fresh signing key. Nothing here runs a host behind the
    // endpoint, so no one reads or answers the proof.
    shown.identity.fill(9);
    config.proof = shown;
    // Port 0 lets the system choose, so the real address is read from the endpoint afterwards.
    auto silent = runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(
        config, velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0), std::nullopt));
    ASSERT_TRUE(silent);
    HostDevice n("host-n");
    n.start("New");
    const auto at = velkarond::socket_addr_text(*silent->udp_addr());
    const auto k = keys->public_key().x25519();
    table::RestoreFromHostArgs args;
    // Freshly made words will do: they have to parse, but nobody on the other side compares them
    // with an identity.
    args.words = SecretText(std::string(velkaron_crypto::bip39::RecoveryPhrase::generate().to_words().view()));
    args.at = at;
    args.key = Bytes(k.begin(), k.end());
    const auto begun = std::chrono::steady_clock::now();
    auto r = n.ask<table::RestoreFromHostReply>(args, "restore-from-host");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "that device did not answer");
    // Only the lower bound is checked, so a slow machine does not fail the test, while an early
    // error with the same text would.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 20s);
    EXPECT_FALSE(n.hub()->core()->identity);
    silent->close();
    runtime.shutdown(2000ms);
}

}  // namespace
