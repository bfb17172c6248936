// The rendezvous handlers behind the request server, driven through the
// dispatch for every class of asker: presence, connects among own devices,
// to contacts and by token (with its one-second gathering), notices, heard
// addresses, answers, and relays with their ids, introductions and budgets.

#include <gtest/gtest.h>

#include <thread>

#include "crypto/hybrid.hpp"
#include "velkarond/net/requests.hpp"
#include "velkarond/rendezvous/server.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/peer_session_double.hpp"
#include "velkarond/tests/sessions_fakes.hpp"
#include "velkarond/tests/test_requests.hpp"

namespace {

namespace rdv = velkarond::rendezvous;
namespace hosting = velkarond::hosting;
using velkarond::Env;
using rdv::Duration;
using velkarond::daemon::DialDevice;
using velkarond::daemon::Token16;
using velkarond::tests::BareSession;
using velkaron_encoding::value::Bytes;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

Token16 token(std::uint8_t b) {
    Token16 t{};
    t.fill(b);
    return t;
}

const velkaron_crypto::hybrid::HybridPublicKey& some_key() {
    static const auto pair = velkaron_crypto::hybrid::HybridKeyPair::generate();
    return pair.public_key();
}

// Polls the condition until it holds or the time is up.
template <class F>
bool wait_for(F&& holds, std::chrono::milliseconds within = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string refused(std::uint64_t code) { return rdv::error(code).to_string(); }

struct ServerSent {
    Key32 to{};
    std::uint64_t service = 0;
    Record record;
};

struct Opened {
    std::uint32_t id = 0;
    Key32 a{}, b{};
    rdv::Budget budget;
};

struct Mailbox final : rdv::Mailbox {
    std::set<Token16> active;
    bool is_active(const Token16& t) override { return active.contains(t); }
    std::optional<Going> going_to(const Key32&) override { return std::nullopt; }
};

struct Hosting final : hosting::Handlers {
    std::vector<hosting::Serving> hostings;
    std::map<Token16, hosting::Serving> tokens;
    std::vector<rdv::Present> present;
    std::optional<std::uint64_t> allowance;
    std::set<Key32> hosts;
    rdv::Budget given;

    std::vector<hosting::Serving> serving() override { return hostings; }
    std::vector<rdv::Present> present_of(const Key32&) override { return present; }
    std::optional<hosting::Serving> token_owner(const Token16& t) override {
        auto it = tokens.find(t);
        return it == tokens.end() ? std::nullopt : std::optional(it->second);
    }
    hosting::Budget relay_budget(const Key32&, const hosting::Serving&) override {
        if (!allowance) return nullptr;
        if (!given) given = std::make_shared<std::atomic<std::uint64_t>>(*allowance);
        return given;
    }
    bool hosts_me(const Key32& person) override { return hosts.contains(person); }
    std::vector<hosting::MyHost> my_hosts() override {
        std::vector<hosting::MyHost> out;
        for (const auto& h : hosts) out.push_back({h, key(0x77), {}});
        return out;
    }
    void told_waiting(const Key32&, const Key32&) override {}
};

class RendezvousServer : public ::testing::Test {
  protected:
    RendezvousServer() {
        rdv::ServerHub hub;
        hub.runtime = runtime.handle();
        hub.tell = [this](const SessionRef& to, std::uint64_t service, Record r) {
            std::lock_guard g(mutex);
            told.push_back({to->peer_key(), service, std::move(r)});
        };
        hub.contacts_in_touch = [this] { return in_touch; };
        hub.session = [this](const Key32& k) -> SessionRef {
            auto it = sessions.find(k);
            return it == sessions.end() ? nullptr : it->second;
        };
        hub.heard_ago = [this](const SessionRef&) { return heard_ago; };
        hub.is_direct_ip = [this](const Key32& k) { return direct.contains(k); };
        hub.hear_addresses = [this](const Key32& d, std::span<const SocketAddr> a) {
            heard.emplace_back(d, std::vector<SocketAddr>(a.begin(), a.end()));
        };
        hub.token_match = [this](const Token16& t, const Key32& host, const Key32& looking) -> std::optional<DialDevice> {
            if (t == match_token && host == match_host && looking == match_looking) return device(0xdd);
            return std::nullopt;
        };
        hub.connects = [this](const Key32& p) { return connecting.contains(p); };
        hub.wanted = [this](const Key32& k) -> std::optional<DialDevice> {
            if (!wanted.contains(k)) return std::nullopt;
            return device(k[0]);
        };
        hub.contact_device = [this](const Key32& p, const Key32& k) -> std::optional<DialDevice> {
            if (!contact_devices.contains({p, k})) return std::nullopt;
            return device(k[0]);
        };
        hub.meet = [this](DialDevice d, std::vector<SocketAddr> a) { met.emplace_back(d.device, std::move(a)); };
        hub.punch = [this](DialDevice d, SocketAddr a) { punched.emplace_back(d.device, a); };
        hub.known_heard = [this](const Key32& k) { known_heard.push_back(k); };
        hub.relay_open = [this](std::uint32_t id, const SessionRef& a, const SessionRef& b, rdv::Budget budget) {
            opened.push_back({id, a->peer_key(), b->peer_key(), std::move(budget)});
        };
        hub.relay_close = [this](std::uint32_t id) { closed.push_back(id); };
        hub.use_token = [this](const Token16& t, const SessionRef&) {
            if (ends_now == t) {
                // The mailbox ends it between the request's check and its relay.
                mailbox->active.erase(t);
                hostings->tokens.erase(t);
                server->token_ended(t);
            }
            return !full_tokens.contains(t);
        };
        hub.hosted_token_live = [this](const Token16& t) { return hostings->tokens.contains(t); };
        hub.serial = [this](const Key32& k) -> std::optional<std::uint64_t> {
            auto it = recorded.find(k);
            return it == recorded.end() ? std::nullopt : std::optional(it->second);
        };
        hub.hosting = hostings;
        hub.mailbox = mailbox;
        server = std::make_shared<rdv::Server>(state, std::move(hub));
        services.rendezvous = server;
        services.hosting = hostings;
        services.presence = state->presences;
        services.helps = [this] { return helping; };
        services.keep_outside = [this](const Key32& d, std::span<const SocketAddr>) { kept.push_back(d); };
    }

    static DialDevice device(std::uint8_t b) { return DialDevice{key(b), some_key()}; }

    // A session with link key `k`, device key `d`, seen at 203.0.113.k:k.
    static std::shared_ptr<BareSession> peer(std::uint8_t k, std::uint8_t d, bool udp = true) {
        auto s = std::make_shared<BareSession>(key(k), key(d));
        s->remote = SocketAddr::v4(203, 0, 113, k, k);
        if (!udp) s->kind = velkarond::daemon::CarrierKind::Tcp;
        return s;
    }

    rdv::Reply ask(const SessionRef& asker, const PeerKind& kind, bool core4, const Record& request) {
        return runtime.handle().block_on(rdv::answer(services, rdv::Asker{asker, kind}, core4, request));
    }
    std::string ask_text(const SessionRef& asker, const PeerKind& kind, bool core4, const Record& request) {
        auto reply = ask(asker, kind, core4, request);
        return reply ? reply->to_string() : "none";
    }
    // The request answered in a task of its own; the task keeps the
    // request and the asker it refers to.
    auto spawn_ask(const SessionRef& asker, const PeerKind& kind, bool core4, const Record& request) {
        return runtime.handle().spawn([this, a = rdv::Asker{asker, kind}, core4, r = request]() {
            return rdv::answer(services, a, core4, r);
        });
    }
    std::vector<ServerSent> told_now() {
        std::lock_guard g(mutex);
        return told;
    }

    TempDir dir;
    FakeClock clock;
    velkaron_platform::runtime::Runtime runtime{2, "rdv-server-test"};
    std::shared_ptr<rdv::Rendezvous> state = rdv::Rendezvous::load(dir / "in-use.json", clock, Env::with({}));
    std::shared_ptr<Hosting> hostings = std::make_shared<Hosting>();
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::shared_ptr<rdv::Server> server;
    velkarond::net::Services services;
    bool helping = true;
    // Tokens that have their four sessions already.
    std::set<Token16> full_tokens;
    // A token that ends as a relay under it is counted.
    std::optional<Token16> ends_now;

    std::mutex mutex;
    std::vector<ServerSent> told;
    std::vector<std::pair<Key32, SessionRef>> in_touch;
    std::map<Key32, SessionRef> sessions;
    std::optional<Duration> heard_ago;
    std::set<Key32> direct;
    std::vector<std::pair<Key32, std::vector<SocketAddr>>> heard;
    Token16 match_token{};
    Key32 match_host{}, match_looking{};
    std::set<Key32> connecting;
    std::set<Key32> wanted;
    std::set<std::pair<Key32, Key32>> contact_devices;
    std::vector<std::pair<Key32, std::vector<SocketAddr>>> met;
    std::vector<std::pair<Key32, SocketAddr>> punched;
    std::vector<Key32> known_heard;
    std::vector<Opened> opened;
    std::vector<std::uint32_t> closed;
    std::vector<Key32> kept;
    // The serial of the session the hub records for each device.
    std::map<Key32, std::uint64_t> recorded;

    const Key32 contact_id = key(0xc0);
};

TEST_F(RendezvousServer, PresentAndConnectAmongOwnDevices) {
    auto a = peer(1, 0x11);
    auto b = peer(2, 0x12);
    auto c = peer(3, 0x13, false);
    const auto lan_b = SocketAddr::v4(192, 168, 1, 2, 7171);
    EXPECT_EQ(ask_text(b, peer::Own{key(0x12)}, true, rdv::present_request(std::vector{lan_b})), "{0: 1}");
    EXPECT_EQ(ask_text(c, peer::Own{key(0x13)}, true, rdv::present_request({})), "{0: 1}");
    EXPECT_EQ(kept, (std::vector<Key32>{key(0x12), key(0x13)}));

    // A never presented: its notices carry no addresses of its own.
    auto reply = ask(a, peer::Own{key(0x11)}, true, rdv::connect_request(key(0x11), std::nullopt));
    ASSERT_TRUE(reply);
    const auto found = rdv::read_found_list(reply->get(1));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (rdv::Found{key(2), b->remote, {lan_b}}));
    // Over TCP there is no observed address.
    EXPECT_EQ(found[1], (rdv::Found{key(3), std::nullopt, {}}));
    const auto notices = told_now();
    ASSERT_EQ(notices.size(), 2u);
    const Record notice = rdv::incoming_notice({key(1), a->remote, std::nullopt, std::vector<SocketAddr>{}});
    EXPECT_EQ(notices[0].to, key(2));
    EXPECT_EQ(notices[0].service, 4u);
    EXPECT_EQ(notices[0].record, notice);
    EXPECT_EQ(notices[1].to, key(3));

    // A closed session's presence is dropped when read.
    c->closed = true;
    reply = ask(a, peer::Own{key(0x11)}, true, rdv::connect_request(key(0x11), std::nullopt));
    EXPECT_EQ(rdv::read_found_list(reply->get(1)).size(), 1u);
    // So is a closed one's by session_closed.
    server->session_closed(key(2), 1);
    EXPECT_TRUE(state->presences->own_live().empty());
}

TEST_F(RendezvousServer, ConnectToAContactsDevices) {
    auto a = peer(1, 0x11);
    // No session in touch: an empty answer.
    EXPECT_EQ(ask_text(a, peer::Own{key(0x11)}, true, rdv::connect_request(key(0x11), contact_id)), "{0: 2, 1: []}");
    auto c1 = peer(0x21, 0x31);
    auto other = peer(0x22, 0x32);
    in_touch = {{contact_id, c1}, {key(0xc1), other}};
    auto reply = ask(a, peer::Own{key(0x11)}, true, rdv::connect_request(key(0x11), contact_id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(rdv::read_found_list(reply->get(1)), (std::vector<rdv::Found>{{key(0x21), c1->remote, {}}}));
    const auto notices = told_now();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].to, key(0x21));
    EXPECT_EQ(notices[0].record, rdv::incoming_notice({key(1), a->remote, std::nullopt, std::nullopt}));
}

TEST_F(RendezvousServer, EveryAskerClassAndOpThroughTheDispatch) {
    auto s = peer(1, 0x11);
    const PeerKind own = peer::Own{key(0x11)};
    const PeerKind contact = peer::Contact{contact_id, key(0x11)};
    const PeerKind holder = peer::Token{token(7)};
    struct Case {
        const char* name;
        PeerKind kind;
        bool core4;
        Record request;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"own present", own, true, req(1), "{0: 1}"},
        {"own connect", own, true, req(2), "{0: 2, 1: []}"},
        {"own incoming", own, true, req(3), "none"},
        {"own heard", own, true, req(4), "none"},
        {"own answer", own, true, req(5), "none"},
        {"own op 6", own, true, req(6), refused(3)},
        {"own no op", own, true, Record(), refused(3)},
        {"own negative op", own, true, Record().with(0, std::int64_t{-2}), refused(3)},
        {"own relay without device", own, false, req(1), refused(3)},
        {"own relay to nobody", own, false, req(1).with(2, Bytes(31, 1)), refused(4)},
        {"own relay-opened", own, false, req(2), "none"},
        {"own relay op 3", own, false, req(3), refused(3)},
        {"contact present, not hosted", contact, true, req(1), refused(1)},
        {"contact connect", contact, true, req(2), refused(1)},
        {"contact notice", contact, true, req(3), "none"},
        {"contact token notice, not a host", contact, true, req(3).with(3, token(1)), refused(1)},
        {"contact heard", contact, true, req(4), refused(1)},
        {"contact relay-opened", contact, false, req(2), "none"},
        {"contact relay", contact, false, req(1).with(2, key(0x12)), refused(1)},
        {"holder, token not active", holder, true, req(2).with(1, token(7)), refused(1)},
        {"holder, no token", holder, true, req(2), refused(1)},
        {"stranger", peer::Stranger{}, true, req(1), refused(1)},
        {"restoring", peer::Restoring{}, false, req(1), refused(1)},
        {"inviting", peer::Inviting{contact_id, std::nullopt}, true, req(3), refused(1)},
    };
    for (const auto& c : cases) EXPECT_EQ(ask_text(s, c.kind, c.core4, c.request), c.reply) << c.name;

    // With the token active in this device's mailbox.
    mailbox->active.insert(token(7));
    EXPECT_EQ(ask_text(s, holder, true, req(4).with(1, token(7))), refused(3)) << "holder heard";
    EXPECT_EQ(ask_text(s, holder, false, req(1).with(1, token(7))), refused(3)) << "holder relay, no device";
    EXPECT_EQ(ask_text(s, holder, true, req(1).with(1, token(7))), refused(3)) << "holder present";
    // A session let in by another token may name this one, as a contact
    // may: holding it is what would let a session of its own in.
    EXPECT_EQ(ask_text(s, peer::Token{token(8)}, true, req(5).with(1, token(7))), refused(3));
    EXPECT_EQ(ask_text(s, peer::Token{token(8)}, false, req(1).with(1, token(7)).with(2, key(0x12))), refused(4));
    EXPECT_EQ(ask_text(s, contact, true, req(4).with(1, token(7))), refused(3));
    helping = false;
    EXPECT_EQ(ask_text(s, own, false, req(1).with(2, key(0x12))), refused(5));
    EXPECT_EQ(ask_text(s, holder, false, req(1).with(1, token(7)).with(2, key(0x12))), refused(5));
}

TEST_F(RendezvousServer, ATokenConnectWithNoYesNeverAnswersWithinOneSecond) {
    mailbox->active.insert(token(7));
    auto holder = peer(0x40, 0x50);
    auto own_b = peer(2, 0x12);
    ASSERT_TRUE(ask(own_b, peer::Own{key(0x12)}, true, rdv::present_request({})));

    auto task = spawn_ask(holder, peer::Token{token(7)}, true, rdv::token_connect(token(7)));
    // The question reached the present device.
    ASSERT_TRUE(wait_for([&] { return told_now().size() == 1; }));
    EXPECT_EQ(told_now()[0].record, rdv::incoming_notice({key(0x40), std::nullopt, token(7), std::nullopt}));
    // It says no at once; the answer still waits for the second.
    EXPECT_EQ(ask_text(own_b, peer::Own{key(0x12)}, true, rdv::answer_notice(key(0x40), false)), "none");
    ASSERT_TRUE(wait_for([&] { return clock.sleeping() >= 1; }));
    clock.advance(999ms);
    EXPECT_FALSE(wait_for([&] { return task.is_finished(); }, 100ms));
    clock.advance(1ms);
    ASSERT_TRUE(wait_for([&] { return task.is_finished(); }));
    auto reply = runtime.handle().block_on(task.join());
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((**reply).to_string(), "{0: 2, 1: []}");
    // The waiter is gone: a late answer finds nobody.
    EXPECT_TRUE(state->waiting.lock()->by_key.empty());
}

TEST_F(RendezvousServer, TokenConnectsAreOneASecondAndIntroduceThoseThatSayYes) {
    mailbox->active.insert(token(7));
    auto holder = peer(0x40, 0x50);
    auto b = peer(2, 0x12);
    auto c = peer(3, 0x13);
    // b is seen from the holder's own IP: its reported addresses are given.
    b->remote = SocketAddr::v4(203, 0, 113, 0x40, 9999);
    const auto lan = SocketAddr::v4(192, 168, 1, 2, 7171);
    ASSERT_TRUE(ask(b, peer::Own{key(0x12)}, true, rdv::present_request(std::vector{lan})));
    ASSERT_TRUE(ask(c, peer::Own{key(0x13)}, true, rdv::present_request(std::vector{lan})));

    auto task = spawn_ask(holder, peer::Contact{contact_id, key(0x50)}, true, rdv::token_connect(token(7)));
    ASSERT_TRUE(wait_for([&] { return told_now().size() == 2; })) << told_now().size() << " " << task.is_finished();
    ask(b, peer::Own{key(0x12)}, true, rdv::answer_notice(key(0x40), true));
    ask(c, peer::Own{key(0x13)}, true, rdv::answer_notice(key(0x40), true));
    // Everyone answered: no need to wait for the second.
    ASSERT_TRUE(wait_for([&] { return task.is_finished(); }));
    auto reply = runtime.handle().block_on(task.join());
    const auto found = rdv::read_found_list((**reply).get(1));
    EXPECT_EQ(found, (std::vector<rdv::Found>{{key(2), b->remote, {lan}}, {key(3), c->remote, {}}}));
    // The introductions went to both.
    const auto notices = told_now();
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[2].record, rdv::incoming_notice({key(0x40), holder->remote, token(7), std::nullopt}));

    // Again 0.5 s later: not now. 1.2 s after the first: served.
    clock.advance(500ms);
    EXPECT_EQ(ask_text(holder, peer::Contact{contact_id, key(0x50)}, true, rdv::token_connect(token(7))), refused(5));
    clock.advance(700ms);
    auto again = spawn_ask(holder, peer::Contact{contact_id, key(0x50)}, true, rdv::token_connect(token(7)));
    ASSERT_TRUE(wait_for([&] { return told_now().size() == 6; }));
    ASSERT_TRUE(wait_for([&] { return clock.sleeping() >= 1; }));
    clock.advance(1s);
    ASSERT_TRUE(wait_for([&] { return again.is_finished(); }));

    // A holder over TCP gets found records but introduces nobody.
    auto tcp_holder = peer(0x41, 0x51, false);
    auto third = spawn_ask(tcp_holder, peer::Token{token(7)}, true, rdv::token_connect(token(7)));
    ASSERT_TRUE(wait_for([&] { return told_now().size() == 8; })) << told_now().size() << " " << third.is_finished();
    ask(b, peer::Own{key(0x12)}, true, rdv::answer_notice(key(0x41), true));
    ask(c, peer::Own{key(0x13)}, true, rdv::answer_notice(key(0x41), false));
    ASSERT_TRUE(wait_for([&] { return third.is_finished(); }));
    auto third_reply = runtime.handle().block_on(third.join());
    EXPECT_EQ(rdv::read_found_list((**third_reply).get(1)), (std::vector<rdv::Found>{{key(2), b->remote, {}}}));
    EXPECT_EQ(told_now().size(), 8u);
}

TEST_F(RendezvousServer, IncomingNoticesAmongOwnDevicesAndTokenQuestions) {
    auto helper = peer(1, 0x11);
    // Among own devices: a wanted device is met at its addresses and the
    // observed one.
    wanted.insert(key(0x30));
    const auto lan = SocketAddr::v4(192, 168, 1, 30, 7171);
    const auto seen = SocketAddr::v4(203, 0, 113, 30, 4000);
    ask(helper, peer::Own{key(0x11)}, true, rdv::incoming_notice({key(0x30), seen, std::nullopt, std::vector{lan}}));
    ask(helper, peer::Own{key(0x11)}, true, rdv::incoming_notice({key(0x31), seen, std::nullopt, std::vector{lan}}));
    ask(helper, peer::Own{key(0x11)}, true, req(3).with(1, Bytes(31, 0)));
    ASSERT_EQ(met.size(), 1u);
    EXPECT_EQ(met[0], (std::pair<Key32, std::vector<SocketAddr>>{key(0x30), {lan, seen}}));

    // A token question that matches no reach entry is answered no.
    ask(helper, peer::Own{key(0x11)}, true, rdv::incoming_notice({key(0x40), std::nullopt, token(7), std::nullopt}));
    // One that matches is answered yes.
    match_token = token(7);
    match_host = key(1);
    match_looking = key(0x40);
    ask(helper, peer::Own{key(0x11)}, true, rdv::incoming_notice({key(0x40), std::nullopt, token(7), std::nullopt}));
    auto notices = told_now();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].to, key(1));
    EXPECT_EQ(notices[0].record, rdv::answer_notice(key(0x40), false));
    EXPECT_EQ(notices[1].record, rdv::answer_notice(key(0x40), true));
    // An introduction punches to the one address, unless a direct session runs.
    ask(helper, peer::Own{key(0x11)}, true, rdv::incoming_notice({key(0x40), seen, token(7), std::nullopt}));
    direct.insert(key(0x40));
    ask(helper, peer::Own{key(0x11)}, true, rdv::incoming_notice({key(0x40), seen, token(7), std::nullopt}));
    EXPECT_EQ(punched, (std::vector<std::pair<Key32, SocketAddr>>{{key(0xdd), seen}}));
    EXPECT_EQ(told_now().size(), 2u);

    // From a contact that hosts this person, token notices are taken too.
    auto host = peer(5, 0x15);
    hostings->hosts.insert(contact_id);
    match_host = key(5);
    direct.clear();
    ask(host, peer::Contact{contact_id, key(0x15)}, true, rdv::incoming_notice({key(0x40), std::nullopt, token(7), std::nullopt}));
    EXPECT_EQ(told_now().back().record, rdv::answer_notice(key(0x40), true));
}

TEST_F(RendezvousServer, ContactNoticesStartOneAttemptInFiveSeconds) {
    auto csession = peer(0x21, 0x31);
    const PeerKind from = peer::Contact{contact_id, key(0x31)};
    const auto seen = SocketAddr::v4(203, 0, 113, 9, 4000);
    const Record notice = rdv::incoming_notice({key(0x22), seen, std::nullopt, std::nullopt});

    // Not a device of the contact, or the contact not connecting: ignored.
    EXPECT_EQ(ask_text(csession, from, true, notice), "none");
    contact_devices.insert({contact_id, key(0x22)});
    ask(csession, from, true, notice);
    EXPECT_TRUE(punched.empty());
    connecting.insert(contact_id);
    // No address in field 2: ignored.
    ask(csession, from, true, rdv::incoming_notice({key(0x22), std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(punched.empty());

    ask(csession, from, true, notice);
    ASSERT_EQ(punched.size(), 1u);
    EXPECT_EQ(punched[0].second, seen);
    EXPECT_TRUE(state->in_use(contact_id));
    EXPECT_EQ(known_heard, std::vector<Key32>{key(0x22)});

    // Again within 5 s: ignored; after 5 s: a new attempt.
    clock.advance(4900ms);
    ask(csession, from, true, notice);
    EXPECT_EQ(punched.size(), 1u);
    clock.advance(100ms);
    ask(csession, from, true, notice);
    EXPECT_EQ(punched.size(), 2u);

    // A session with the looking device heard from within 5 s: ignored; a
    // quieter one is suspected.
    clock.advance(6s);
    sessions[key(0x22)] = peer(0x22, 0x32);
    heard_ago = 4s;
    ask(csession, from, true, notice);
    EXPECT_EQ(punched.size(), 2u);
    EXPECT_FALSE(state->is_suspect(key(0x22)));
    heard_ago = 6s;
    ask(csession, from, true, notice);
    EXPECT_EQ(punched.size(), 3u);
    EXPECT_TRUE(state->is_suspect(key(0x22)));

    // A host's notice about a wanted own device starts a meeting.
    hostings->hosts.insert(contact_id);
    wanted.insert(key(0x33));
    ask(csession, from, true, rdv::incoming_notice({key(0x33), seen, std::nullopt, std::nullopt}));
    ASSERT_EQ(met.size(), 1u);
    EXPECT_EQ(met[0].second, std::vector<SocketAddr>{seen});
}

TEST_F(RendezvousServer, HeardAddressesAndStrayAnswers) {
    auto own = peer(1, 0x11);
    std::vector<rdv::Heard> seventy;
    for (std::uint8_t i = 0; i < 70; ++i) seventy.push_back({key(i), {SocketAddr::v4(10, 0, 0, i, 1)}});
    Record notice = rdv::heard_notice(seventy);
    auto list = *notice.get(1)->as_list();
    for (std::size_t i = 64; i < 70; ++i) list.push_back(Value(Record().with(1, key(static_cast<std::uint8_t>(i)))));
    notice = Record().with(0, std::uint64_t{4}).with(1, Value(std::move(list)));
    EXPECT_EQ(ask_text(own, peer::Own{key(0x11)}, true, notice), "none");
    ASSERT_EQ(heard.size(), 64u);
    EXPECT_EQ(heard[63].first, key(63));
    // Nobody waits: the answer is dropped.
    EXPECT_EQ(ask_text(own, peer::Own{key(0x11)}, true, rdv::answer_notice(key(9), true)), "none");
}

TEST_F(RendezvousServer, RelaysForOwnDevicesShareOneIdAndEndWithASession) {
    auto a = peer(1, 0x11);
    auto b = peer(2, 0x12);
    ASSERT_TRUE(ask(b, peer::Own{key(0x12)}, true, rdv::present_request({})));
    auto reply = ask(a, peer::Own{key(0x11)}, false, rdv::relay_request(std::nullopt, key(0x12)));
    const auto id = rdv::read_relay_id(*reply);
    ASSERT_TRUE(id);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].a, key(1));
    EXPECT_FALSE(opened[0].budget);
    EXPECT_EQ(told_now().back().record, rdv::relay_opened_notice(*id, key(1)));
    EXPECT_EQ(told_now().back().service, 5u);

    // The other way round: the same id, b now the asking end.
    ASSERT_TRUE(ask(a, peer::Own{key(0x11)}, true, rdv::present_request({})));
    auto back = ask(b, peer::Own{key(0x12)}, false, rdv::relay_request(std::nullopt, key(0x11)));
    EXPECT_EQ(rdv::read_relay_id(*back), id);
    EXPECT_EQ(state->relays.lock()->at(*id), (rdv::RelayEnds{key(2), key(1), std::nullopt}));

    // A contact in touch can be relayed to as well.
    auto c = peer(3, 0x13);
    in_touch = {{contact_id, c}};
    EXPECT_TRUE(rdv::read_relay_id(*ask(a, peer::Own{key(0x11)}, false, rdv::relay_request(std::nullopt, key(0x13)))));

    // A relayed asker never chains relays.
    auto relayed = peer(4, 0x14);
    relayed->relayed = true;
    EXPECT_EQ(ask_text(relayed, peer::Own{key(0x14)}, false, rdv::relay_request(std::nullopt, key(0x12))), refused(4));

    // Closing either end closes its relays; a later request draws anew.
    server->session_closed(key(1), 1);
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_TRUE(state->relays.lock()->empty());
}

// A device's newer session replaced its older one before the older one's
// close came through: that close leaves the newer session's presence and
// relays alone; the newer one's own close takes them.
TEST_F(RendezvousServer, AnOlderSessionsCloseKeepsTheNewerSessionsPresenceAndRelays) {
    auto a = peer(1, 0x11);
    auto older = peer(2, 0x12);
    auto newer = peer(2, 0x12);
    ASSERT_TRUE(ask(older, peer::Own{key(0x12)}, true, rdv::present_request({})));
    recorded[key(2)] = 8;
    ASSERT_TRUE(ask(newer, peer::Own{key(0x12)}, true, rdv::present_request({})));
    const auto id = rdv::read_relay_id(*ask(a, peer::Own{key(0x11)}, false, rdv::relay_request(std::nullopt, key(0x12))));
    ASSERT_TRUE(id);

    older->closed = true;
    server->session_closed(key(2), 7);
    const auto live = state->presences->own_live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].session, newer);
    EXPECT_TRUE(state->relays.lock()->contains(*id));
    EXPECT_TRUE(closed.empty());

    newer->closed = true;
    recorded.erase(key(2));
    server->session_closed(key(2), 8);
    EXPECT_TRUE(state->presences->own_live().empty());
    EXPECT_TRUE(state->relays.lock()->empty());
    EXPECT_EQ(closed, (std::vector<std::uint32_t>{*id}));
}

TEST_F(RendezvousServer, TokenHoldersAreRelayedOnlyToDevicesIntroducedWithinAMinute) {
    mailbox->active.insert(token(7));
    auto holder = peer(0x40, 0x50);
    auto b = peer(2, 0x12);
    ASSERT_TRUE(ask(b, peer::Own{key(0x12)}, true, rdv::present_request({})));
    const PeerKind kind = peer::Token{token(7)};
    const Record relay = rdv::relay_request(token(7), key(0x12));
    EXPECT_EQ(ask_text(holder, kind, false, relay), refused(4));

    auto task = spawn_ask(holder, kind, true, rdv::token_connect(token(7)));
    ASSERT_TRUE(wait_for([&] { return told_now().size() == 1; }));
    ask(b, peer::Own{key(0x12)}, true, rdv::answer_notice(key(0x40), true));
    ASSERT_TRUE(wait_for([&] { return task.is_finished(); }));

    clock.advance(30s);
    auto reply = ask(holder, kind, false, relay);
    ASSERT_TRUE(rdv::read_relay_id(*reply)) << reply->to_string();
    // This person's own token: no budget.
    EXPECT_FALSE(opened.back().budget);
    clock.advance(31s);
    EXPECT_EQ(ask_text(holder, kind, false, relay), refused(4));
}

TEST_F(RendezvousServer, HostedRelaysSpendTheHostedPersonsBudget) {
    hostings->hostings = {{contact_id, true, true}};
    auto asker = peer(0x21, 0x31);
    auto wanted_device = peer(0x22, 0x32);
    hostings->present = {{key(0x22), wanted_device, {}}};
    const PeerKind kind = peer::Contact{contact_id, key(0x31)};
    const Record relay = rdv::relay_request(std::nullopt, key(0x32));

    // No relay allowance: no relays.
    EXPECT_EQ(ask_text(asker, kind, false, relay), refused(3));
    hostings->allowance = 10000;
    auto reply = ask(asker, kind, false, relay);
    ASSERT_TRUE(rdv::read_relay_id(*reply));
    ASSERT_TRUE(opened.back().budget);
    EXPECT_EQ(opened.back().budget->load(), 10000u);
    // No such device here.
    EXPECT_EQ(ask_text(asker, kind, false, rdv::relay_request(std::nullopt, key(0x33))), refused(4));
    // A hosted person's connect is among its present devices.
    auto connect = ask(asker, kind, true, req(2));
    EXPECT_EQ(rdv::read_found_list(connect->get(1)).size(), 1u);
}

// A session let in by one token may relay under another it holds: the
// relay keeps the token it opened under and counts among that token's
// sessions, and it closes when that token ends, while the session and
// every other relay stay.
TEST_F(RendezvousServer, ARelayOpenedUnderATokenEndsWithThatToken) {
    const Token16 hosted = token(9);
    hostings->tokens[hosted] = {contact_id, true, true};
    hostings->allowance = 10000;
    auto holder = peer(0x40, 0x50);
    auto wanted_device = peer(0x22, 0x32);
    hostings->present = {{key(0x22), wanted_device, {}}};
    const PeerKind kind = peer::Token{token(8)};
    (*state->introduced.lock())[{key(0x40), key(0x22)}] = clock.mono();
    const Record relay = rdv::relay_request(hosted, key(0x32));
    const auto id = rdv::read_relay_id(*ask(holder, kind, false, relay));
    ASSERT_TRUE(id);
    EXPECT_TRUE(opened.back().budget) << "the hosted person's budget";
    EXPECT_EQ(state->relays.lock()->at(*id), (rdv::RelayEnds{key(0x40), key(0x22), hosted}));

    auto a = peer(1, 0x11);
    auto b = peer(2, 0x12);
    ASSERT_TRUE(ask(b, peer::Own{key(0x12)}, true, rdv::present_request({})));
    const auto own_id =
        rdv::read_relay_id(*ask(a, peer::Own{key(0x11)}, false, rdv::relay_request(std::nullopt, key(0x12))));
    ASSERT_TRUE(own_id);

    server->token_ended(token(8));
    EXPECT_TRUE(closed.empty()) << "the token the holder came in by opened nothing";
    server->token_ended(hosted);
    EXPECT_EQ(closed, (std::vector<std::uint32_t>{*id}));
    EXPECT_FALSE(state->relays.lock()->contains(*id));
    EXPECT_TRUE(state->relays.lock()->contains(*own_id));

    // A token with its four sessions: no relay opens under it.
    full_tokens.insert(hosted);
    const auto before = opened.size();
    EXPECT_EQ(ask_text(holder, kind, false, relay), refused(4));
    EXPECT_EQ(opened.size(), before);
}

// A token that ends while a relay under it opens (the request checked it,
// then the mailbox ended it and closed its relays) leaves no relay under it,
// the own mailbox's token and a hosted person's alike: it would live on
// until one of its sessions closed.
TEST_F(RendezvousServer, ATokenEndingAsARelayOpensLeavesNoRelayUnderIt) {
    const Token16 own = token(7);
    const Token16 hosted = token(9);
    mailbox->active.insert(own);
    hostings->tokens[hosted] = {contact_id, true, true};
    hostings->allowance = 10000;
    auto mine = peer(0x21, 0x31);
    ASSERT_TRUE(ask(mine, peer::Own{key(0x31)}, true, rdv::present_request({})));
    hostings->present = {{key(0x22), peer(0x22, 0x32), {}}};
    auto holder = peer(0x40, 0x50);
    const PeerKind kind = peer::Token{token(8)};
    (*state->introduced.lock())[{key(0x40), key(0x21)}] = clock.mono();
    (*state->introduced.lock())[{key(0x40), key(0x22)}] = clock.mono();
    const std::vector<std::pair<Token16, Key32>> rows = {{own, key(0x31)}, {hosted, key(0x32)}};
    for (const auto& [t, device] : rows) {
        SCOPED_TRACE(t == own ? "own" : "hosted");
        // Before it ends, a relay opens under it.
        const auto before = opened.size();
        ASSERT_TRUE(rdv::read_relay_id(*ask(holder, kind, false, rdv::relay_request(t, device))));
        ASSERT_EQ(opened.size(), before + 1);
        server->token_ended(t);
        ends_now = t;
        (void)ask(holder, kind, false, rdv::relay_request(t, device));
        ends_now.reset();
        EXPECT_TRUE(std::ranges::none_of(*state->relays.lock(), [&](const auto& e) { return e.second.token == t; }));
        for (const auto& o : opened) EXPECT_NE(std::ranges::find(closed, o.id), closed.end()) << o.id;
    }
}

}  // namespace
