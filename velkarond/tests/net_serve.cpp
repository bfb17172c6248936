// The stream server of a session: the service table, the first-message
// limits, the limiters, the restore proof, blob serving and catch-ups.

#include "crypto/derive.hpp"
#include "sync/blob.hpp"
#include "velkarond/net/speedtest.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/net_serve_fixture.hpp"

namespace {

// Opens streams on a served session and checks what comes back: a handler's name, a reply, a reset
// or silence. A test sets the services and the kind of the peer, starts serving, then opens a
// stream and sends its first message. Kinds may change between streams, and the fixture's call log
// shows which handlers ran. Gates hold handlers in place, so that limits on streams running at
// once can be reached reliably. The suite names are mostly aliases of one fixture; only the blob
// tests add a store to it.
Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

// The same small record goes to nearly every service, so that the result depends on the service
// and the kind of peer, not on the content.
const Value plain_request = Value(Record().with(0, std::uint64_t{1}));

struct TableCase {
    const char* what;
    Service service;
    PeerKind kind;
    std::optional<Value> first;  // sent when present
    std::string outcome;         // handler name, "reset", or "quiet" (no reply)
};

// Hosting that only hears that an envelope waits.
struct TellsWaiting final : velkarond::hosting::Handlers {
    // Atomic, so the test can read a count made on another thread without a lock.
    std::atomic<int> told{0};
    std::vector<velkarond::hosting::Serving> serving() override { return {}; }
    std::vector<velkarond::rendezvous::Present> present_of(const Key32&) override { return {}; }
    std::optional<velkarond::hosting::Serving> token_owner(const velkarond::daemon::Token16&) override {
        return std::nullopt;
    }
    velkarond::hosting::Budget relay_budget(const Key32&, const velkarond::hosting::Serving&) override {
        return nullptr;
    }
    bool hosts_me(const Key32&) override { return false; }
    void told_waiting(const Key32&, const Key32&) override { ++told; }
};

using NetServeTable = ServeFixture;

TEST_F(NetServeTable, EachServiceReachesItsHandlerOrIsReset) {
    // Offered here so that the reset in the contact's row comes from the kind of peer and not from
    // a missing service.
    services->speedtest_offered = true;
    const Service speed = velkarond::speedtest::service();
    Key32 other_app{};
    other_app.fill(7);
    const PeerKind own = peer::Own{key_of(1)};
    const PeerKind contact = peer::Contact{key_of(2), key_of(3)};
    // The two invitations differ only in the second key. With it a call signal reaches its
    // handler; without it the stream is reset.
    const PeerKind invited_with = peer::Inviting{key_of(4), key_of(5)};
    const PeerKind invited = peer::Inviting{key_of(4), std::nullopt};
    const PeerKind token = peer::Token{};
    const PeerKind stranger = peer::Stranger{};
    const std::vector<TableCase> cases = {
        {"unknown core service", Service::core_service(9), own, plain_request, "reset"},
        {"unknown application", Service::app_service(other_app), own, plain_request, "reset"},
        {"contact exchange from anyone", Service::core_service(8), stranger, plain_request, "contacts"},
        {"call signal from own", Service::core_service(7), own, plain_request, "calls"},
        {"clipboard from own", Service::core_service(7), own, Value("copied"), "quiet"},
        {"call signal from contact", Service::core_service(7), contact, plain_request, "calls"},
        {"call signal, remembered invitation", Service::core_service(7), invited_with, plain_request, "calls"},
        {"call signal, invitation not remembered", Service::core_service(7), invited, plain_request, "reset"},
        {"call signal from token holder", Service::core_service(7), token, plain_request, "reset"},
        {"call signal from stranger", Service::core_service(7), stranger, plain_request, "reset"},
        {"mailbox request", Service::core_service(3), stranger, plain_request, "mailbox"},
        {"mailbox notice from own", Service::core_service(3), own, Value(Record().with(0, std::uint64_t{7})), "quiet"},
        {"mailbox notice from contact", Service::core_service(3), contact, Value(Record().with(0, std::uint64_t{7})), "quiet"},
        {"mailbox value not a record", Service::core_service(3), own, Value("text"), "quiet"},
        {"blobs from invited", Service::core_service(2), invited_with, plain_request, "reset"},
        {"blobs from token holder", Service::core_service(2), token, plain_request, "reset"},
        {"blobs without a store", Service::core_service(2), own, plain_request, "reset"},
        {"speed test from contact", speed, contact, plain_request, "reset"},
        {"rendezvous without its handlers", Service::core_service(4), own, plain_request, "reset"},
        {"relay without its handlers", Service::core_service(5), own, plain_request, "reset"},
        {"sync from own", Service::core_service(1), own, plain_request, "sync"},
        {"sync from stranger", Service::core_service(1), stranger, plain_request, "sync"},
    };
    auto hosting = std::make_shared<TellsWaiting>();
    services->hosting = hosting;
    start_serving();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The kind is changed while the server runs. The rows go one after another and wait for
        // their outcome, so no stream meets the kind of the next row.
        set_kind(c.kind);
        const auto before = calls->all().size();
        auto stream = open(c.service);
        if (c.first) send(stream, *c.first);
        const auto got = outcome(stream);
        if (c.outcome == "quiet") {
            // Nothing is sent; the dropped stream ends as the link ends it.
            EXPECT_TRUE(got == "reset" || got == "ended" || got == "failed") << got;
        } else {
            EXPECT_EQ(got, c.outcome);
        }
        // A reset must come before the handler: one that ran first and was reset afterwards would
        // have added to the log.
        if (c.outcome == "reset") {
            EXPECT_EQ(calls->all().size(), before);
        }
    }
    // A quiet row looks the same whether its message was handled or dropped, so the clipboard
    // handler is checked by its count.
    EXPECT_EQ(calls->count("clipboard"), 1u);
    // Of the two notices that an envelope waits, the contact's is heard.
    EXPECT_EQ(hosting->told.load(), 1);
}

TEST_F(NetServeTable, SyncFirstMessageLimitFollowsTheClass) {
    const std::vector<std::pair<PeerKind, std::size_t>> cases = {
        {peer::Own{}, net::limit::sync_own},
        {peer::PairingAdmin{}, net::limit::sync_own},
        {peer::Proven{}, net::limit::sync_own},
        {peer::Contact{}, net::limit::sync_other},
        {peer::Inviting{}, net::limit::sync_other},
        {peer::Token{}, net::limit::sync_other},
        {peer::Stranger{}, net::limit::sync_other},
    };
    start_serving();
    for (const auto& [kind, limit] : cases) {
        set_kind(kind);
        auto stream = open_core(1);
        send(stream, plain_request);
        // The outcome is awaited first, because the handler notes its limit before it answers;
        // reading limits.back() earlier could give the previous row's value.
        ASSERT_EQ(outcome(stream), "sync");
        std::lock_guard l(calls->mutex);
        EXPECT_EQ(calls->limits.back(), limit) << net::kind_name(kind);
    }
    // The loop compares the server with the constants themselves and would pass whatever they
    // were. These lines pin them: 48 << 20 is 50331648 bytes and 256 << 10 is 262144.
    EXPECT_EQ(net::limit::sync_own, 48u << 20);
    EXPECT_EQ(net::limit::sync_other, 256u << 10);
}

TEST_F(NetServeTable, WithoutSpeedTestItIsResetLikeAnUnknownService) {
    services->speedtest_offered = false;
    start_serving();
    auto stream = open(velkarond::speedtest::service());
    // The message is a proper one for this service, so the reset is due to the service not being
    // offered.
    send(stream, Value(velkarond::speedtest::msg(1)));
    EXPECT_EQ(outcome(stream), "reset");
}

using NetServeSignals = ServeFixture;

TEST_F(NetServeSignals, ContactsSendAtMost192BytesOwnDevicesMore) {
    start_serving();
    struct Case {
        PeerKind kind;
        std::size_t size;
        bool taken;
    };
    // Both limits are tried at the last size taken and one byte beyond. The 193 bytes refused to a
    // contact are taken from an own device, so the limit follows the kind.
    const std::vector<Case> cases = {
        {peer::Contact{}, 192, true},
        {peer::Contact{}, 193, false},
        {peer::Own{}, 193, true},
        {peer::Own{}, net::limit::signals_own, true},
        {peer::Own{}, net::limit::signals_own + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " from " + net::kind_name(c.kind));
        set_kind(c.kind);
        const auto before = calls->count("calls");
        auto stream = open_core(7);
        send(stream, sized(c.size));
        const auto got = outcome(stream);
        EXPECT_EQ(got == "calls", c.taken) << got;
        // The log runs on through all rows, so the count is compared with its value before this
        // one: one more if taken, unchanged if not.
        EXPECT_EQ(calls->count("calls"), before + (c.taken ? 1 : 0));
    }
}

using NetServeLimiters = ServeFixture;

TEST_F(NetServeLimiters, NinthTokenStreamIsResetALaterOneServed) {
    set_kind(peer::Token{});
    // Closed before serving starts, so that handlers stay inside and keep their places until the
    // release.
    gate->open = false;
    start_serving();
    std::vector<Stream> held;
    for (int i = 0; i < 8; ++i) held.push_back(open_core(1));
    for (auto& s : held) send(s, plain_request);
    // All eight must be inside before the ninth is opened, or the ninth could take a place and one
    // of the eight be reset instead.
    ASSERT_TRUE(serve_eventually([&] { return calls->holding.load() == 8; }));
    auto ninth = open_core(1);
    send(ninth, plain_request);
    EXPECT_EQ(outcome(ninth), "reset");
    gate->release();
    for (auto& s : held) EXPECT_EQ(outcome(s), "sync");
    // Waits until the places are free again; a stream opened too soon could still count as the
    // ninth.
    ASSERT_TRUE(serve_eventually([&] { return calls->holding.load() == 0; }));
    auto later = open_core(1);
    send(later, plain_request);
    EXPECT_EQ(outcome(later), "sync");
}

TEST_F(NetServeLimiters, ThirtyThirdContactStreamWaitsForAFreePlace) {
    set_kind(peer::Contact{key_of(2), key_of(3)});
    gate->open = false;
    start_serving();
    std::vector<Stream> streams;
    for (int i = 0; i < 33; ++i) streams.push_back(open_core(8));
    for (auto& s : streams) send(s, plain_request);
    // All 33 requests are already sent, and which one has to wait is not fixed, so the checks
    // count handlers instead of naming a stream.
    ASSERT_TRUE(serve_eventually([&] { return calls->holding.load() == 32; }));
    // The 33rd is queued, not refused: nothing came back on any stream.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls->count("contacts"), 32u);
    gate->release();
    // Releasing the gate must serve the waiting stream too, so all 33 answer and none was lost in
    // the queue.
    for (auto& s : streams) EXPECT_EQ(outcome(s), "contacts");
    EXPECT_EQ(calls->count("contacts"), 33u);
}

using NetServeProof = ServeFixture;

// Op 5 with both fields in place, 32 bytes in field 1 and 64 in field 2. The same op without them
// is refused with 1 in a later test.
Value proof_request() {
    return Value(Record().with(0, std::uint64_t{5}).with(1, Bytes(32, 9)).with(2, Bytes(64, 1)));
}

TEST_F(NetServeProof, UnprovenRestoringDeviceIsClosedUntilItProves) {
    server->restoring = true;
    set_kind(peer::Restoring{});
    start_serving();
    auto sync = open_core(1);
    send(sync, plain_request);
    // Closing happens while the test goes on, so the reason is polled for and not read at once.
    ASSERT_TRUE(serve_eventually([&] { return server->closed_text().has_value(); }));
    EXPECT_EQ(*server->closed_text(), "prove first");
    EXPECT_EQ(calls->count("sync"), 0u);
}

TEST_F(NetServeProof, AProofOpensEveryService) {
    server->restoring = true;
    set_kind(peer::Restoring{});
    start_serving();
    auto proof = open_core(6);
    send(proof, proof_request());
    auto b = back(proof);
    ASSERT_EQ(b.kind, Back::Kind::Message);
    Key32 id{};
    id.fill(0x1d);
    // The reply repeats op 5 and carries an id in field 1, here 32 bytes of 0x1d.
    EXPECT_EQ(*b.value, Value(Record().with(0, std::uint64_t{5}).with(1, id)));
    // The test sets the new kind itself before it opens the next stream; the sync request then
    // passes where an unproven device was closed.
    set_kind(peer::Proven{});
    auto sync = open_core(1);
    send(sync, plain_request);
    EXPECT_EQ(outcome(sync), "sync");
    EXPECT_FALSE(server->closed_text());
}

TEST_F(NetServeProof, OtherProofMessagesAreRefusedOrClose) {
    start_serving();
    auto other = open_core(6);
    // On a session that is not restoring, a wrong op is only refused: 3 for an op other than 5, 1
    // for op 5 without its fields.
    send(other, Value(Record().with(0, std::uint64_t{4})));
    auto b = back(other);
    ASSERT_EQ(b.kind, Back::Kind::Message);
    EXPECT_EQ(*b.value, Value(net::refusal(3)));

    auto bad = open_core(6);
    send(bad, Value(Record().with(0, std::uint64_t{5})));
    b = back(bad);
    ASSERT_EQ(b.kind, Back::Kind::Message);
    EXPECT_EQ(*b.value, Value(net::refusal(1)));

    // From here the same op 4 that was refused above closes the whole session, because an unproven
    // device may send nothing but its proof.
    server->restoring = true;
    auto unproven = open_core(6);
    send(unproven, Value(Record().with(0, std::uint64_t{4})));
    ASSERT_TRUE(serve_eventually([&] { return server->closed_text().has_value(); }));
    EXPECT_EQ(*server->closed_text(), "prove first");
}

using NetServeSession = ServeFixture;

TEST_F(NetServeSession, CatchUpsNeverPileUpAndTheEndIsReported) {
    // At 10 ms between ticks, the wait of 150 ms below spans about 15 of them, so runs that pile
    // up would show.
    services->resync = 10ms;
    sync->catch_up_gate->open = false;
    start_serving();
    ASSERT_TRUE(serve_eventually([&] { return sync->catching_up.load() == 1; }));
    // Many ticks pass while the first run is held.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sync->catch_ups.load(), 1);
    sync->catch_up_gate->release();
    // After the release further runs must start: ticks skipped during a long run do not stop the
    // later ones.
    ASSERT_TRUE(serve_eventually([&] { return sync->catch_ups.load() >= 3; }));
    EXPECT_EQ(sync->most_at_once.load(), 1);
    pair.b().close("done");
    ASSERT_TRUE(serve_eventually([&] { return closed_serial.load() == 7; }));
}

class NetServeBlobs : public ServeFixture {
  protected:
    void SetUp() override {
        ServeFixture::SetUp();
        auto store = velkaron_blob::store::FsStore::open(dir.path(), velkaron_blob::store::FlushMode::Never);
        // A fatal failure leaves SetUp here, before the result is dereferenced below.
        ASSERT_TRUE(store);
        services->objects = std::shared_ptr<velkaron_blob::store::FsStore>(std::move(*store));
    }
    // The id is the hash of the bytes, so the same content gets the same id. It is returned for
    // use in requests.
    velkaron_sync::Id put(const Bytes& bytes) {
        const auto digest = velkaron_crypto::derive::hash(bytes);
        velkaron_sync::Id id{};
        std::copy(digest.begin(), digest.end(), id.begin());
        EXPECT_TRUE(services->objects->put(id, bytes));
        return id;
    }
    TempDir dir;
};

TEST_F(NetServeBlobs, ObjectsAreServedInTheOrderAskedHeldBackOnesMissing) {
    const Bytes a(1000, 1), b(10, 2);
    const auto ia = put(a), ib = put(b);
    velkaron_sync::Id absent{};
    absent.fill(0xee);
    // The object stays in the store and is only marked as held back, so its missing bytes below
    // are due to the mark.
    services->held_back->add(std::span(&ib, 1));
    set_kind(peer::Contact{key_of(2), key_of(3)});
    start_serving();
    auto stream = open_core(2);
    // One id is absent, one held back and one asked for twice. The reply must have four items in
    // this order, with ia answered both times.
    const velkaron_sync::blob::BlobRequest request{{ia, absent, ib, ia}};
    ASSERT_TRUE(pair.run(stream.send_message_bytes(request.encode())));
    auto got = pair.run(stream.recv_message_bytes_max(1 << 20));
    ASSERT_TRUE(got && *got);
    auto reply = velkaron_sync::blob::BlobReply::decode(**got);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->items.size(), 4u);
    EXPECT_EQ(reply->items[0], (velkaron_sync::blob::BlobItem{ia, a}));
    EXPECT_EQ(reply->items[1], (velkaron_sync::blob::BlobItem{absent, std::nullopt}));
    // A held-back object is answered exactly like an absent one, so the asker cannot tell that it
    // exists.
    EXPECT_EQ(reply->items[2], (velkaron_sync::blob::BlobItem{ib, std::nullopt}));
    EXPECT_EQ(reply->items[3], (velkaron_sync::blob::BlobItem{ia, a}));
    EXPECT_EQ(back(stream).kind, Back::Kind::Ended);
}

TEST_F(NetServeBlobs, InvitedPeopleGetNoBlobs) {
    // With a store in place, the reset can only come from the kind of peer; the table test above
    // has no store.
    put(Bytes(5, 5));
    set_kind(peer::Inviting{key_of(4), key_of(5)});
    start_serving();
    auto stream = open_core(2);
    send(stream, plain_request);
    EXPECT_EQ(outcome(stream), "reset");
}

}  // namespace
