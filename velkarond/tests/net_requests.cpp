// The rendezvous and relay request server: which handler a request reaches
// for which asker, the replies and the refusals 1, 3 and 5, and the checks
// of a hosted person's grant.

#include <map>
#include <set>

#include "velkarond/net/requests.hpp"
#include "velkarond/tests/net_serve_fixture.hpp"
#include "velkarond/tests/peer_session_double.hpp"
#include "velkarond/tests/test_keys.hpp"
#include "velkarond/tests/test_requests.hpp"

namespace {

namespace rendezvous = velkarond::rendezvous;
namespace hosting = velkarond::hosting;
using velkarond::daemon::Token16;

// Drives the request server with fake rendezvous and hosting handlers and checks which handler
// each request reaches. The fakes answer with their own names or note the call in a list, and
// ask() turns a reply into text, so a test reads as a table of asker, service, request and result.
// A test steers the outcome between asks by changing the fakes' grants, tokens and allowance or
// the helping flag. The last test sends requests over real streams instead, to check that one
// request gets one reply and the stream then ends.
Token16 token_of(std::uint8_t b) {
    Token16 t{};
    t.fill(b);
    return t;
}

// A session that is nothing but its keys.
std::shared_ptr<velkarond::tests::BareSession> bare(Key32 key, Key32 device) {
    return std::make_shared<velkarond::tests::BareSession>(key, device);
}

Record named(const std::string& name) { return Record().with(0, std::string_view(name)); }

// A handler that returns a record puts its name in field 0, where ask() finds it. The void
// handlers have no reply, so only the called list shows that they ran.
struct FakeRendezvous final : rendezvous::Handlers {
    // Grows over a whole test and is not cleared between asks, so an expected list must cover all
    // recorded calls made so far, in order.
    std::vector<std::string> called;
    std::optional<Token16> accepted;  // the one token of the own mailbox
    bool budget_given = false;
    SessionRef target;

    std::vector<velkarond::daemon::SocketAddr> read_addresses(const Value*) override { return {}; }
    Record connect_among(const SessionRef&, std::vector<rendezvous::Present>) override {
        called.push_back("connect_among");
        return named("connect_among");
    }
    Record connect_contact(const SessionRef&, const Key32&) override {
        called.push_back("connect_contact");
        return named("connect_contact");
    }
    Record connect(const SessionRef&) override {
        called.push_back("connect");
        return named("connect");
    }
    asio::awaitable<Record> connect_holder_among(SessionRef, std::vector<rendezvous::Present>, Token16) override {
        called.push_back("connect_holder_among");
        co_return named("connect_holder_among");
    }
    void incoming(const SessionRef&, const Record&) override { called.push_back("incoming"); }
    void contact_incoming(const Key32&, const Record&) override { called.push_back("contact_incoming"); }
    void heard_addresses(const Record&) override { called.push_back("heard_addresses"); }
    void answered(const SessionRef&, const Record&) override { called.push_back("answered"); }
    // Takes field 1 only if it is exactly 16 bytes and equals the accepted token; with no accepted
    // token it refuses everything. The size is checked before the copy, which would otherwise run
    // past the end of t.
    std::optional<Token16> holder_token(const PeerKind&, const Record& request) override {
        const auto* f = request.get(1);
        if (!f || !f->as_bytes() || f->as_bytes()->size() != 16 || !accepted) return std::nullopt;
        Token16 t{};
        std::copy(f->as_bytes()->begin(), f->as_bytes()->end(), t.begin());
        if (t != *accepted) return std::nullopt;
        return t;
    }
    Record relay_holder(const SessionRef&, const Record&) override {
        called.push_back("relay_holder");
        return named("relay_holder");
    }
    Record relay_holder_to(const SessionRef&, SessionRef t, Budget budget, const Token16&) override {
        called.push_back("relay_holder_to");
        // Only whether a budget came along is noted, not how much it holds.
        budget_given = budget != nullptr;
        target = std::move(t);
        return named("relay_holder_to");
    }
    Record relay_to(const SessionRef&, SessionRef t, Budget budget) override {
        called.push_back("relay_to");
        budget_given = budget != nullptr;
        target = std::move(t);
        return named("relay_to");
    }
    Record open_relay(const SessionRef&, const Record&) override {
        called.push_back("open_relay");
        return named("open_relay");
    }
};

struct FakeHosting final : hosting::Handlers {
    std::vector<hosting::Serving> hostings;
    std::map<Token16, hosting::Serving> tokens;
    // Unset gives a null budget, which refuses a hosted relay. Zero is different: it gives a real
    // budget with nothing in it, and the request still reaches the handler.
    std::optional<std::uint64_t> relay_allowance;
    // Handed out for whichever person is asked about, so a test fills it for one person at a time.
    std::vector<rendezvous::Present> present;
    std::set<Key32> hosts;

    std::vector<hosting::Serving> serving() override { return hostings; }
    std::vector<rendezvous::Present> present_of(const Key32&) override { return present; }
    std::optional<hosting::Serving> token_owner(const Token16& t) override {
        if (auto it = tokens.find(t); it != tokens.end()) return it->second;
        return std::nullopt;
    }
    // Makes a new counter at every call, so relays asked for one after another do not draw on a
    // common allowance here.
    hosting::Budget relay_budget(const Key32&, const hosting::Serving&) override {
        if (!relay_allowance) return nullptr;
        return std::make_shared<std::atomic<std::uint64_t>>(*relay_allowance);
    }
    bool hosts_me(const Key32& person) override { return hosts.contains(person); }
    void told_waiting(const Key32&, const Key32&) override {}
};

class NetRequests : public ::testing::Test {
  protected:
    // Members are initialised before this body runs, so handlers and hostings exist although they
    // are declared further down. The two lambdas keep a pointer to the fixture and read or change
    // its members when called, which lets a test flip helping between two asks.
    NetRequests() {
        services.rendezvous = handlers;
        services.hosting = hostings;
        services.helps = [this] { return helping; };
        services.keep_outside = [this](const Key32& device, std::span<const velkarond::daemon::SocketAddr>) {
            kept.push_back(device);
        };
    }

    // The reply, or "none".
    std::string ask(const PeerKind& kind, bool core4, const Record& request) {
        // Blocks until the answer is complete, so a test can look at the fakes right after ask()
        // without waiting.
        auto reply = runtime.handle().block_on(
            rendezvous::answer(services, rendezvous::Asker{asker, kind}, core4, request));
        if (!reply) return "none";
        // A text in field 0 is the name of a fake handler. Success records and refusals do not
        // have one and are compared through to_string, just as refused() builds them.
        if (const auto* name = reply->get(0); name && name->as_text()) return *name->as_text();
        return reply->to_string();
    }
    static std::string refused(std::uint64_t code) { return velkarond::net::refusal(code).to_string(); }

    velkaron_platform::runtime::Runtime runtime{1, "requests-test"};
    std::shared_ptr<FakeRendezvous> handlers = std::make_shared<FakeRendezvous>();
    std::shared_ptr<FakeHosting> hostings = std::make_shared<FakeHosting>();
    net::Services services;
    bool helping = true;
    std::vector<Key32> kept;
    // The session key and the device key differ on purpose of comparison: presence is expected to
    // list 0xa1, while keep_outside is expected to get 0xd1.
    SessionRef asker = bare(filled(0xa1), filled(0xd1));
    const Key32 person = filled(0x33);
    const PeerKind own = peer::Own{filled(0xd1)};
    // Carries the same person key as the member person, so a grant or host entry made for person
    // applies to this contact.
    const PeerKind contact = peer::Contact{filled(0x33), filled(0xd1)};
};

TEST_F(NetRequests, OwnDevicesReachEveryRendezvousHandler) {
    EXPECT_EQ(ask(own, true, req(1).with(1, Value::list({}))), Record().with(0, std::uint64_t{1}).to_string());
    ASSERT_EQ(services.presence->own_live().size(), 1u);
    EXPECT_EQ(services.presence->own_live()[0].key, filled(0xa1));
    EXPECT_EQ(kept, std::vector<Key32>{filled(0xd1)});
    EXPECT_EQ(ask(own, true, req(2)), "connect");
    EXPECT_EQ(ask(own, true, req(2).with(3, filled(0x44))), "connect_contact");
    // A field 3 of 31 bytes is not a key, and the request is handled as if the field were absent
    // instead of being refused.
    EXPECT_EQ(ask(own, true, req(2).with(3, Bytes(31, 0))), "connect");
    EXPECT_EQ(ask(own, true, req(3)), "none");
    EXPECT_EQ(ask(own, true, req(4)), "none");
    EXPECT_EQ(ask(own, true, req(5)), "none");
    // Ops 3, 4 and 5 give no reply, so this list is the only proof that they arrived. Op 1 is
    // missing from it because presence is recorded without calling one of the noted handlers.
    EXPECT_EQ(handlers->called, (std::vector<std::string>{"connect", "connect_contact", "connect", "incoming",
                                                          "heard_addresses", "answered"}));
    EXPECT_EQ(ask(own, false, req(1)), "open_relay");
    EXPECT_EQ(ask(own, false, req(2)), "none");
}

TEST_F(NetRequests, RefusalsOneThreeAndFive) {
    // Not an own device, no accepted token: 1.
    EXPECT_EQ(ask(contact, true, req(1)), refused(1));
    EXPECT_EQ(ask(peer::Stranger{}, true, req(2)), refused(1));
    // No handler for the op: 3, on either service, and for a text op.
    EXPECT_EQ(ask(own, true, req(6)), refused(3));
    EXPECT_EQ(ask(own, false, req(6)), refused(3));
    // The op must be a number; the text "1" is not read as op 1.
    EXPECT_EQ(ask(own, true, Record().with(0, std::string_view("1"))), refused(3));
    // Relaying while this device does not help: 5.
    helping = false;
    EXPECT_EQ(ask(own, false, req(1)), refused(5));
    handlers->accepted = token_of(7);
    // The token is an accepted one, so the refusal can only come from not helping.
    EXPECT_EQ(ask(peer::Token{token_of(7)}, false, req(1).with(1, token_of(7))), refused(5));
    helping = true;
    // An accepted token gets past refusal 1, so an op without a handler is answered with 3.
    EXPECT_EQ(ask(peer::Token{token_of(7)}, true, req(9).with(1, token_of(7))), refused(3));
}

TEST_F(NetRequests, TokensOfTheOwnMailboxAreDecidedByTheGenericStage) {
    handlers->accepted = token_of(8);
    // A holder of T asking with another token T': passed on, then accepted or not.
    EXPECT_EQ(ask(peer::Token{token_of(7)}, true, req(2).with(1, token_of(8))), "connect_holder_among");
    EXPECT_EQ(ask(peer::Token{token_of(7)}, true, req(2).with(1, token_of(9))), refused(1));
    EXPECT_EQ(ask(peer::Token{token_of(8)}, false, req(1).with(1, token_of(8))), "relay_holder");
}

TEST_F(NetRequests, ContactNoticesAndDroppedRelayNotices) {
    EXPECT_EQ(ask(contact, true, req(3)), "none");
    // With a 16-byte field 3 the notice is taken only from a person who hosts this device, and the
    // hosts set is still empty here.
    EXPECT_EQ(ask(contact, true, req(3).with(3, Bytes(16, 1))), refused(1));
    hostings->hosts.insert(person);
    EXPECT_EQ(ask(contact, true, req(3).with(3, Bytes(16, 1))), "none");
    EXPECT_EQ(ask(contact, false, req(2)), "none");
    // The relay notice of op 2 left no entry: it was dropped without a reply and without reaching
    // a handler.
    EXPECT_EQ(handlers->called, (std::vector<std::string>{"contact_incoming", "incoming"}));
}

TEST_F(NetRequests, HostedPeopleAreIntroducedOnlyWithTheRendezvousGrant) {
    hostings->hostings = {{person, true, true}};
    EXPECT_EQ(ask(contact, true, req(1)), Record().with(0, std::uint64_t{1}).to_string());
    EXPECT_EQ(services.presence->hosted_live(person).size(), 1u);
    EXPECT_EQ(ask(contact, true, req(2)), "connect_among");
    EXPECT_EQ(ask(contact, true, req(5)), "none");

    // A grant without rendezvous is no hosting on Core(4).
    NetRequests::hostings->hostings = {{person, true, false}};
    // The earlier op 1 left the person in the old tables, so the check for an empty list below
    // needs new ones.
    services.presence = std::make_shared<velkarond::rendezvous::PresenceTables>();
    EXPECT_EQ(ask(contact, true, req(1)), refused(1));
    EXPECT_TRUE(services.presence->hosted_live(person).empty());
    EXPECT_EQ(ask(contact, true, req(2)), refused(1));
    // Nor is an ended one.
    hostings->hostings = {{person, false, true}};
    EXPECT_EQ(ask(contact, true, req(2)), refused(1));
}

TEST_F(NetRequests, AHostedRelayNeedsARelayAllowance) {
    hostings->hostings = {{person, true, false}};
    const Key32 wanted = filled(0xd9);
    // The request names device 0xd9, while the session found for it has peer key 0xb9. The two
    // differ so that the check of the target shows the lookup went by device.
    hostings->present = {{filled(0xb9), bare(filled(0xb9), wanted), {}}};
    const Record relay = req(1).with(2, wanted);

    EXPECT_EQ(ask(contact, false, relay), refused(3));
    // The refusal comes before any handler is called, so no relay is started without a budget.
    EXPECT_TRUE(handlers->called.empty());

    hostings->relay_allowance = 10000;
    EXPECT_EQ(ask(contact, false, relay), "relay_to");
    EXPECT_TRUE(handlers->budget_given);
    ASSERT_TRUE(handlers->target);
    EXPECT_EQ(handlers->target->peer_key(), filled(0xb9));

    helping = false;
    EXPECT_EQ(ask(contact, false, relay), refused(5));
    helping = true;
    // Without field 2 the request goes on to the generic stage.
    EXPECT_EQ(ask(contact, false, req(1)), refused(1));
}

TEST_F(NetRequests, HoldersOfAHostedTokenAtItsHost) {
    const Token16 t = token_of(5);
    // The token is known through hosting only; accepted stays unset, so a success below cannot
    // come from the own mailbox.
    hostings->tokens[t] = {person, true, true};
    EXPECT_EQ(ask(peer::Token{t}, true, req(2).with(1, t)), "connect_holder_among");
    // Refusal 3 rather than 1: the holder is recognised, but this op is not offered to holders.
    EXPECT_EQ(ask(peer::Token{t}, true, req(4).with(1, t)), refused(3));
    EXPECT_EQ(ask(peer::Token{t}, false, req(1).with(1, t).with(2, filled(0xd9))), refused(3));
    // An allowance of 0 is enough to reach the handler, even with nobody listed as present;
    // spending the budget is not decided at this stage.
    hostings->relay_allowance = 0;
    EXPECT_EQ(ask(peer::Token{t}, false, req(1).with(1, t).with(2, filled(0xd9))), "relay_holder_to");
    // A grant without rendezvous: the generic stage decides.
    hostings->tokens[t] = {person, true, false};
    EXPECT_EQ(ask(peer::Token{t}, true, req(2).with(1, t)), refused(1));
    // A session let in by another token may name this one: holding it is
    // what would let a session of its own in. One no store here holds is
    // refused.
    hostings->tokens[t] = {person, true, true};
    EXPECT_EQ(ask(peer::Token{token_of(6)}, true, req(2).with(1, t)), "connect_holder_among");
    EXPECT_EQ(ask(peer::Token{token_of(6)}, false, req(1).with(1, t).with(2, filled(0xd9))), "relay_holder_to");
    EXPECT_EQ(ask(peer::Token{t}, true, req(2).with(1, token_of(6))), refused(1));
}

using NetRequestsStream = ServeFixture;

TEST_F(NetRequestsStream, OneRequestOneReplyOnTheStream) {
    services->rendezvous = std::make_shared<FakeRendezvous>();
    set_kind(peer::Own{filled(1)});
    start_serving();
    auto present = open_core(4);
    send(present, Value(Record().with(0, std::uint64_t{1}).with(1, Value::list({}))));
    auto b = back(present);
    ASSERT_EQ(b.kind, Back::Kind::Message);
    EXPECT_EQ(*b.value, Value(Record().with(0, std::uint64_t{1})));
    // The server ends the stream after its single reply, so a second request needs a new stream.
    EXPECT_EQ(back(present).kind, Back::Kind::Ended);

    auto text = open_core(5);
    send(text, Value("not a record"));
    // Only the absence of a message is checked, which leaves open whether the stream is reset or
    // ended.
    EXPECT_NE(back(text).kind, Back::Kind::Message);

    auto early = open_core(4);
    early.finish();
    EXPECT_NE(back(early).kind, Back::Kind::Message);
}

}  // namespace
