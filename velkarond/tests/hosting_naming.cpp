// Naming a host in bob's reach records of his three relationship spaces,
// with the host a bare link endpoint on 127.0.0.1 that lets in a session
// made with a token and answers each mailbox request as the test scripts
// it. A registration refused for the second space leaves the first named
// and the third untried; a reach decision that changes while the host
// registers the first token leaves that space as the other writer left it
// and revokes that token, once.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "crypto/derive.hpp"
#include "link/endpoint.hpp"
#include "link/session.hpp"
#include "velkarond/host/hosted_side.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/tests/hosting_people.hpp"

namespace {

namespace hosting_naming_test {

using namespace hosting_people;
namespace account = velkaron_space::account;
namespace hs = velkarond::hosting;
using velkaron_encoding::value::Record;
using velkaron_identity::log::DeviceKeys;
using velkarond::daemon::Token16;

// Vouches for no device: only a session made with the token comes in.
struct VouchesForNobody final : velkaron_link::directory::PeerDirectory {
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32&) const override { return {}; }
    bool verify_device(const Key32&, const Key32&, const Key32&) const override { return false; }
};

// One mailbox request as the host read it: its op and the tokens it names,
// whether bare (a revoke) or in a record's field 1 (a registration).
struct Asked {
    std::uint64_t op = 0;
    std::vector<Token16> tokens;
};

Asked read_asked(const Record& request) {
    Asked out;
    if (const auto* op = request.get(0) ? request.get(0)->as_int() : nullptr) out.op = static_cast<std::uint64_t>(op->get());
    const auto* items = request.get(1) ? request.get(1)->as_list() : nullptr;
    for (const auto& item : items ? *items : velkaron_encoding::value::List{}) {
        const auto* bytes = item.as_bytes();
        if (const auto* r = item.as_record(); r && r->get(1)) bytes = r->get(1)->as_bytes();
        if (!bytes || bytes->size() != 16) continue;
        Token16 t{};
        std::copy(bytes->begin(), bytes->end(), t.begin());
        out.tokens.push_back(t);
    }
    return out;
}

// The host: every request is kept, then answered by the script (given the
// request and how many came before it) on the host's own runtime.
class ScriptedHost {
  public:
    using Script = std::function<Record(const Asked&, std::size_t)>;

    ScriptedHost(const Token16& token, Script script) : script_(std::move(script)) {
        keys_ = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(velkaron_crypto::hybrid::HybridKeyPair::generate());
        velkaron_link::endpoint::EndpointConfig config(keys_, std::make_shared<VouchesForNobody>());
        const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
        auto bound = runtime_.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, loopback, std::nullopt));
        if (!bound) std::abort();
        endpoint_.emplace(std::move(*bound));
        velkaron_link::endpoint::SecretEntry secret(
            velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, token).bytes());
        secret.uses.reset();
        endpoint_->add_secret(std::move(secret));
        (void)runtime_.handle().spawn([this] { return take_sessions(); });
    }
    ~ScriptedHost() {
        endpoint_->close();
        runtime_.shutdown(std::chrono::milliseconds(2000));
    }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    const velkaron_crypto::hybrid::HybridPublicKey& key() const { return keys_->public_key(); }
    std::uint16_t port() const { return endpoint_->udp_addr()->port; }
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    asio::awaitable<void> take_sessions() {
        while (auto session = co_await endpoint_->accept()) {
            sessions_.push_back(*session);
            (void)runtime_.handle().spawn([this, s = *session] { return answer_streams(s); });
        }
    }
    asio::awaitable<void> answer_streams(velkaron_link::session::Session session) {
        while (auto stream = co_await session.accept_stream()) {
            auto got = co_await stream->recv_message_max(65536);
            if (!got || !*got || !(*got)->as_record()) co_return;
            const Asked asked = read_asked(*(*got)->as_record());
            std::size_t before = 0;
            {
                std::lock_guard lock(mutex_);
                before = asked_.size();
                asked_.push_back(asked);
            }
            (void)co_await stream->send_message(velkaron_encoding::value::Value(script_(asked, before)));
            stream->finish();
            (void)co_await stream->flush();
        }
    }

    velkaron_platform::runtime::Runtime runtime_{2, "scripted-host"};
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys_;
    std::optional<velkaron_link::endpoint::Endpoint> endpoint_;
    Script script_;
    std::vector<velkaron_link::session::Session> sessions_;
    std::mutex mutex_;
    std::vector<Asked> asked_;
};

Record took() { return Record().with(0, std::uint64_t{4}); }
Record refused() { return Record().with(0, std::uint64_t{0}).with(1, std::uint64_t{2}); }

// Bob's device B, with carol, dave and erin trusted contacts, each with a
// relationship space; carol's grant names the scripted host.
class HostingNaming : public ::testing::Test {
  protected:
    void SetUp() override {
        bob = std::make_unique<NatPerson>(make_person({&b}));
        std::vector<velkaron_space::entry::SpaceOp> ops{account::create_device(b.device(), "B", false, false)};
        for (int i = 0; i < 3; ++i) {
            auto keys = DeviceKeys::generate();
            auto created = velkaron_identity::log::IdentityLog::create(keys);
            ASSERT_TRUE(created);
            contacts.push_back(std::make_unique<NatPerson>(NatPerson{std::move(*created), std::move(keys)}));
            spaces.push_back(relationship_of(*bob, *contacts.back()));
            ops.push_back(account::create_contact(contacts.back()->id(), "contact " + std::to_string(i),
                                                  spaces.back().first, true, true));
        }
        const auto acc = account_of(*bob, std::move(ops));
        hold(b, {contacts[0].get(), contacts[1].get(), contacts[2].get()}, {&acc, &spaces[0], &spaces[1], &spaces[2]});
        ASSERT_TRUE(b.start("127.0.0.1:0", [](Daemon& hub) { hub.mailbox->service_loop = false; }));
        ASSERT_EQ(b.hub()->core()->shared_spaces().size(), 3u);
        token.fill(0x42);
    }
    void TearDown() override {
        visit.reset();
        session.reset();
        host.reset();
    }

    void start_host(ScriptedHost::Script script) {
        host = std::make_unique<ScriptedHost>(token, std::move(script));
        velkaron_space::relationship::Reach entry;
        entry.host = host->key().x25519();
        entry.token = token;
        entry.endpoints.push_back(endpoint().record());
        const auto addr = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(host->port()));
        auto got = b.hub()->runtime.block_on(velkarond::mailbox::at_host(addr, *b.hub(), entry));
        ASSERT_TRUE(got) << "the scripted host let nobody in";
        session = got->session();
        visit = std::move(*got);
    }
    velkaron_space::grant::Endpoint endpoint() const {
        return *velkaron_space::grant::Endpoint::parse("127.0.0.1:" + std::to_string(host->port()));
    }
    std::expected<void, velkarond::Error> name() {
        velkaron_space::grant::Grant grant{
            .field5 = 0,
            .field6 = std::nullopt,
            .quota = velkaron_space::grant::Quota{10, 10, 50'000'000},
            .services = hs::services(true),
            .endpoints = {endpoint()},
            .key = host->key(),
            .host_id = contacts[0]->id(),
            .hosted_id = bob->id(),
            .signer = {},
        };
        const hs::MyHost mine{contacts[0]->id(), host->key().x25519(), std::move(grant)};
        return b.hub()->runtime.block_on(hs::name(*b.hub(), mine, session));
    }
    std::vector<velkaron_space::relationship::Reach> reach(std::size_t i) {
        return b.hub()->core()->reach_of(spaces[i].first, bob->id());
    }
    // The space whose reach names the token, or 3.
    std::size_t space_naming(const Token16& t) {
        for (std::size_t i = 0; i < spaces.size(); ++i)
            for (const auto& r : reach(i))
                if (r.token == t) return i;
        return spaces.size();
    }

    Device b{"naming-b"};
    std::unique_ptr<NatPerson> bob;
    std::vector<std::unique_ptr<NatPerson>> contacts;
    std::vector<std::pair<Key32, Entries>> spaces;
    Token16 token{};
    std::unique_ptr<ScriptedHost> host;
    velkarond::daemon::SessionRef session;
    // Holds the session open while the test runs.
    std::optional<velkarond::rendezvous::HostVisit> visit;
};

TEST_F(HostingNaming, ARefusalForTheSecondSpaceKeepsTheFirstAndTriesNoThird) {
    start_host([](const Asked& asked, std::size_t before) { return asked.op == 4 && before == 0 ? took() : refused(); });
    if (HasFatalFailure()) return;
    EXPECT_FALSE(name()) << "a refused registration fails the naming";
    const auto asked = host->asked();
    ASSERT_EQ(asked.size(), 2u) << "the third space was not tried";
    for (const auto& a : asked) {
        EXPECT_EQ(a.op, 4u) << "nothing was revoked";
        ASSERT_EQ(a.tokens.size(), 1u);
    }
    EXPECT_NE(asked[0].tokens[0], asked[1].tokens[0]);
    const auto first = space_naming(asked[0].tokens[0]);
    ASSERT_LT(first, 3u) << "the first space keeps its new record";
    std::size_t named = 0;
    for (std::size_t i = 0; i < 3; ++i) named += reach(i).size();
    EXPECT_EQ(named, 1u);
    const auto kept = reach(first);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].host, host->key().x25519());
    EXPECT_EQ(kept[0].endpoints, std::vector{endpoint().record()});
    EXPECT_EQ(space_naming(asked[1].tokens[0]), 3u);
}

TEST_F(HostingNaming, ADecisionChangedWhileTheHostRegistersRevokesThatTokenOnce) {
    // Another writer names another host in every space while the host takes
    // the first token: the first space's decision no longer holds; the
    // others decide after it.
    velkaron_space::relationship::Reach other;
    other.host.fill(0x77);
    other.token.fill(0x78);
    std::atomic<bool> wrote_other{true};
    start_host([&](const Asked& asked, std::size_t before) {
        if (asked.op != 4) return Record().with(0, std::uint64_t{5});
        if (before == 0) {
            for (const auto& [space, entries] : spaces) {
                auto wrote = b.hub()->write_and_push(space, {velkaron_space::relationship::set_reach(bob->id(), std::vector{other})});
                if (!wrote) wrote_other = false;
            }
        }
        return took();
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(name());
    ASSERT_TRUE(wrote_other.load());
    const auto asked = host->asked();
    ASSERT_EQ(asked.size(), 4u);
    const std::vector<std::uint64_t> ops{asked[0].op, asked[1].op, asked[2].op, asked[3].op};
    EXPECT_EQ(ops, (std::vector<std::uint64_t>{4, 5, 4, 4})) << "one revoke, right after its registration";
    for (const auto& a : asked) ASSERT_EQ(a.tokens.size(), 1u);
    EXPECT_EQ(asked[1].tokens[0], asked[0].tokens[0]);
    EXPECT_EQ(space_naming(asked[0].tokens[0]), 3u) << "the revoked token is named nowhere";
    std::set<std::size_t> named_in;
    for (std::size_t i = 2; i < 4; ++i) named_in.insert(space_naming(asked[i].tokens[0]));
    ASSERT_EQ(named_in.size(), 2u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto r = reach(i);
        ASSERT_FALSE(r.empty()) << i;
        EXPECT_EQ(r[0].host, other.host) << "the other writer's record stays first";
        EXPECT_EQ(r.size(), named_in.contains(i) ? 2u : 1u) << i;
    }
}

}  // namespace hosting_naming_test

}  // namespace
