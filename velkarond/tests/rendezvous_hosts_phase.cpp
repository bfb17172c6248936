// The hosts phase of a reach: alice's hub reaches bob, whose reach record
// in their relationship space names a host at a loopback address. The host
// is a bare link endpoint that lets in sessions made with the record's
// token and answers connects as each case says. A host session this reach
// opened is closed with "no answer" when its request fails and with "done"
// after its devices were tried, unless a relayed session with bob exists
// then; a request that fails on a session already held is sent once more
// on a fresh one. The trail's texts come in the phases' order.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "crypto/derive.hpp"
#include "link/endpoint.hpp"
#include "link/session.hpp"
#include "space/grant.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/host_session.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/rendezvous/records.hpp"
#include "velkarond/tests/following_people.hpp"
#include "velkarond/tests/sessions_fakes.hpp"

namespace {

namespace rv = velkarond::rendezvous;
using velkaron_encoding::value::Record;
using velkaron_link::session::Session;
using velkarond::daemon::Token16;

// Knows no device: the host lets in only those who hold the token.
struct NoDirectory final : velkaron_link::directory::PeerDirectory {
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32&) const override {
        return std::nullopt;
    }
    bool verify_device(const Key32&, const Key32&, const Key32&) const override { return false; }
};

// A host on loopback. Its n-th session (from 0) answers connects with the
// found records unless n is silent, when it ends the stream without a
// word, or refuses them, when it answers with that error; relay requests
// are refused with error 4.
class Host {
  public:
    Host(velkaron_platform::runtime::Handle runtime, const Token16& token) : runtime_(runtime) {
        auto keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        link_ = keys->public_key().x25519();
        velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<NoDirectory>());
        const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
        auto bound = runtime.block_on(velkaron_link::endpoint::Endpoint::bind(config, loopback, loopback));
        if (!bound) std::abort();
        endpoint_.emplace(std::move(*bound));
        const auto secret = velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, token);
        velkaron_link::endpoint::SecretEntry entry(secret.bytes());
        entry.uses.reset();
        endpoint_->add_secret(std::move(entry));
        (void)runtime.spawn([this] { return accept(); });
    }
    // Before the runtime its tasks run on stops.
    void close() { endpoint_->close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const Key32& link() const { return link_; }
    velkarond::SocketAddr addr() const { return *endpoint_->udp_addr(); }

    std::vector<Session> sessions() {
        std::lock_guard g(mutex_);
        return sessions_;
    }
    // How the host saw its n-th session end, or none while it is open.
    std::optional<std::string> ended(std::size_t n) {
        const auto all = sessions();
        if (n >= all.size() || !all[n].is_closed()) return std::nullopt;
        const auto reason = all[n].close_reason();
        return reason ? reason->text() : std::string("closed");
    }

    void silence(std::size_t n) {
        std::lock_guard g(mutex_);
        silent_.insert(n);
    }
    void refuse(std::size_t n, std::uint64_t code) {
        std::lock_guard g(mutex_);
        refused_[n] = code;
    }
    void name(std::vector<rv::Found> found) {
        std::lock_guard g(mutex_);
        found_ = std::move(found);
    }

  private:
    // The reply to one request of the n-th session; none for silence.
    std::optional<Record> reply(bool relay, std::size_t n) {
        std::lock_guard g(mutex_);
        if (relay) return rv::error(rv::code::cannot_relay);
        if (silent_.contains(n)) return std::nullopt;
        if (const auto it = refused_.find(n); it != refused_.end()) return rv::error(it->second);
        return rv::connect_answer(found_);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto s = co_await endpoint_->accept();
            if (!s) co_return;
            std::size_t n = 0;
            {
                std::lock_guard g(mutex_);
                n = sessions_.size();
                sessions_.push_back(*s);
            }
            (void)runtime_.spawn([this, session = *s, n] { return serve(session, n); });
        }
    }
    asio::awaitable<void> serve(Session session, std::size_t n) {
        for (;;) {
            auto stream = co_await session.accept_stream();
            if (!stream) co_return;
            auto got = co_await stream->recv_message_max(rv::answer_limit);
            if (!got || !*got) co_return;
            auto answer = reply(stream->service() == velkaron_link::frame::Service::core_service(rv::service::relay), n);
            if (answer) (void)co_await stream->send_message(velkaron_encoding::value::Value(std::move(*answer)));
            stream->finish();
            (void)co_await stream->flush();
        }
    }

    velkaron_platform::runtime::Handle runtime_;
    Key32 link_{};
    std::optional<velkaron_link::endpoint::Endpoint> endpoint_;
    std::mutex mutex_;
    std::vector<Session> sessions_;
    std::set<std::size_t> silent_;
    std::map<std::size_t, std::uint64_t> refused_;
    std::vector<rv::Found> found_;
};

// Alice's hub with bob (two devices) as a trusted contact whose reach
// record names the host; the known paths and the sweep are the test's.
class RendezvousHostsPhase : public PeopleHubs {
  protected:
    RendezvousHostsPhase() { second = true; }

    void SetUp() override {
        PeopleHubs::SetUp();
        if (HasFatalFailure()) return;
        host.emplace(runtime.handle(), token);
        velkaron_space::relationship::Reach reach;
        reach.endpoints.push_back(velkaron_space::grant::Endpoint::parse(at())->record());
        reach.host = host->link();
        reach.token = token;
        auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
        auto kb2 = velkarond::keys::Keys::load_or_create(pb2.device_key());
        ASSERT_TRUE(kb && kb2);
        b_link.emplace(kb->link->public_key());
        b_device = kb->device.signing.public_key();
        b2_link = kb2->link->public_key().x25519();
        b2_device = kb2->device.signing.public_key();
        relationship->made.space.set_identities(std::vector{alice->log.state(), bob->log.state()});
        auto written = relationship->made.space.write(
            bob->log, kb->device.signing, {velkaron_space::relationship::set_reach(bob->log.id(), std::vector{reach})}, 3);
        ASSERT_TRUE(written) << written.error().message();
        ASSERT_TRUE(place(pa, relationship->id(), {written->encode()}));

        a = start(pa);
        ASSERT_TRUE(a);
        auto& links = rv::links_of(*a);
        links.devices_of = [](const Key32&) { return std::vector<rv::KnownDevice>{}; };
        links.sweep = [this](const Key32& p) -> asio::awaitable<void> {
            rv::state::step(*a, p, rv::mark::note, "swept");
            co_return;
        };
        ASSERT_EQ(a->core()->reach_of(relationship->id(), bob->log.id()).size(), 1u);
    }

    void TearDown() override {
        if (host) host->close();
        PeopleHubs::TearDown();
    }

    std::string at() const { return velkarond::socket_addr_text(host->addr()); }
    std::string host_text() const { return "their host at " + at(); }

    void reach() { runtime.handle().block_on(rv::reach(a, bob->log.id(), relationship->id())); }

    std::vector<std::pair<std::uint8_t, std::string>> trail() {
        std::vector<std::pair<std::uint8_t, std::string>> out;
        for (const auto& s : a->rendezvous->trail(bob->log.id()).steps) out.emplace_back(s.mark, s.text);
        return out;
    }
    std::vector<std::pair<std::uint8_t, std::string>> opening() const {
        return {{rv::mark::note, "looking for them: 1 host named in your space, 1 address to try"},
                {rv::mark::note, "no other device of yours to ask: none has a direct session here"}};
    }

    // A host session held from before, as an earlier reach keeps one.
    velkarond::daemon::SessionRef hold_a_session() {
        velkaron_space::relationship::Reach record;
        record.host = host->link();
        record.token = token;
        auto got = runtime.handle().block_on(rv::host_session(*a, record, host->addr(), true));
        if (!got) return nullptr;
        auto session = got->session();
        rv::state::keep_host_session(*a, host->link(), std::move(*got), bob->log.id());
        return session;
    }

    Token16 token = [] {
        Token16 t{};
        t.fill(0x3c);
        return t;
    }();
    std::optional<Host> host;
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> b_link;
    Key32 b_device{}, b2_link{}, b2_device{};
};

TEST_F(RendezvousHostsPhase, AnOpenedHostSessionEndsWithDoneOrNoAnswer) {
    struct Case {
        const char* name;
        bool silent;
        std::pair<std::uint8_t, std::string> step;
        std::string reason;
        std::uint64_t refusal = 0;
    };
    // A refusal is no empty list: the trail says the host refused.
    const std::vector<Case> cases{
        {"answers", false, {rv::mark::failed, host_text() + ": 0 of their devices there, and agreeing"},
         "closed by peer: done"},
        {"silent", true, {rv::mark::failed, host_text() + ": no reply"}, "closed by peer: no answer"},
        {"refuses the token", false, {rv::mark::failed, host_text() + ": it refused the token"},
         "closed by peer: refused", rv::code::not_allowed},
        {"refuses for now", false, {rv::mark::failed, host_text() + ": it refused: asked again within a second"},
         "closed by peer: refused", rv::code::not_now},
        {"refuses otherwise", false, {rv::mark::failed, host_text() + ": it refused (error 3)"},
         "closed by peer: refused", rv::code::not_yours},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        if (c.silent) host->silence(n);
        if (c.refusal != 0) host->refuse(n, c.refusal);
        reach();
        auto want = opening();
        want.push_back(c.step);
        want.push_back({rv::mark::note, "swept"});
        EXPECT_EQ(trail(), want) << c.name;
        EXPECT_EQ(host->sessions().size(), n + 1) << c.name;
        EXPECT_TRUE(within(10s, [&] { return host->ended(n) == c.reason; })) << c.name << ": " << host->ended(n).value_or("open");
        EXPECT_TRUE(rv::state::host_sessions(*a).empty()) << c.name;
        ++n;
    }
}

TEST_F(RendezvousHostsPhase, AFailureOnAHeldSessionIsTriedOnceMoreOnAFreshOne) {
    struct Case {
        const char* name;
        bool fresh_answers;
        std::pair<std::uint8_t, std::string> step;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"fresh answers", true, {rv::mark::failed, host_text() + ": 0 of their devices there, and agreeing"},
         "closed by peer: done"},
        {"fresh silent too", false, {rv::mark::failed, host_text() + ": no reply"}, "closed by peer: no answer"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        // The held session is silent; the fresh one answers or not.
        host->silence(n);
        if (!c.fresh_answers) host->silence(n + 1);
        auto held = hold_a_session();
        ASSERT_TRUE(held) << c.name;
        reach();
        auto want = opening();
        want.push_back(c.step);
        want.push_back({rv::mark::note, "swept"});
        EXPECT_EQ(trail(), want) << c.name;
        ASSERT_EQ(host->sessions().size(), n + 2) << c.name;
        EXPECT_TRUE(within(10s, [&] { return host->ended(n + 1) == c.reason; }))
            << c.name << ": " << host->ended(n + 1).value_or("open");
        // The reach does not close the held one: the link keeps one session
        // per peer, so the fresh one replaced it (either side may say so
        // first).
        EXPECT_TRUE(within(10s, [&] {
            const auto ended = host->ended(n);
            return ended == "replaced by a newer session" || ended == "closed by peer: replaced by a newer session";
        })) << c.name << ": " << host->ended(n).value_or("open");
        rv::state::drop_host_session(*a, host->link(), bob->log.id());
        n += 2;
    }
}

TEST_F(RendezvousHostsPhase, AHostSessionIsKeptWhileARelayedSessionWithThemExists) {
    // Bob's first device is reached through a relay already; the host names
    // his second, whom nothing reaches: the relay through the host is refused.
    auto relayed = std::make_shared<FakeSession>(b_link->x25519());
    relayed->with_fingerprint(b_link->fingerprint()).claims(bob->log.id(), b_device).relayed();
    a->sessions->on_session(relayed);
    ASSERT_TRUE(within(10s, [&] { return a->sessions->sessions_of(bob->log.id()).size() == 1; }));
    host->name({rv::Found{b2_link, std::nullopt, {}}});

    reach();
    const auto label = "their " + velkarond::daemon::short_device(b2_device);
    auto want = opening();
    want.push_back({rv::mark::succeeded, host_text() + ": 1 of their devices there, and agreeing"});
    want.push_back({rv::mark::failed, label + ": no answer directly at " + rv::addr_list({})});
    want.push_back({rv::mark::failed, label + ": relay through " + host_text() + ": refused"});
    // Bob is reached: no sweep.
    EXPECT_EQ(trail(), want);
    ASSERT_EQ(host->sessions().size(), 1u);
    const auto kept = rv::state::host_session_of(*a, host->link());
    ASSERT_TRUE(kept && *kept);
    EXPECT_FALSE((*kept)->is_closed());
    EXPECT_EQ(host->ended(0), std::nullopt);
    const auto held = rv::state::host_sessions(*a);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].person, bob->log.id());
}

}  // namespace
