// Holders of this person's mailbox token through the NAT pair: a contact's
// device in lan a presents the token to the helper, one of this person's
// devices on the internet link, and asks for this person's device in lan b.
// That device recognises the holder by the reach record it keeps with the
// contact and says yes; the holder is introduced and may be relayed for
// less than a minute after. A token no device recognises gets no answer
// before one second has passed. The helper's request server runs on a
// clock the test moves; the mailbox, not yet built, is a double naming the
// tokens active. Needs root (skips elsewhere).

#include <gtest/gtest.h>

#include <set>

#include "link/endpoint.hpp"
#include "platform/runtime.hpp"
#include "velkarond/net/serve.hpp"
#include "space/grant.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/records.hpp"
#include "velkarond/rendezvous/server.hpp"
#include "velkarond/rendezvous/server_hub.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/tests/nat_pair.hpp"
#include "velkarond/tests/sessions_fakes.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace rendezvous_nat_token {

using namespace nat_pair;
namespace rv = velkarond::rendezvous;
using velkaron_encoding::value::Record;
using velkarond::daemon::Token16;

Token16 token_of(std::uint8_t b) {
    Token16 t{};
    t.fill(b);
    return t;
}

const Token16 given = token_of(0x7a);    // named in this person's reach record for the contact
const Token16 unknown = token_of(0x7b);  // active here, named nowhere

struct ActiveTokens final : rv::Mailbox {
    bool is_active(const Token16& t) override { return t == given || t == unknown; }
    std::optional<Going> going_to(const Key32&) override { return std::nullopt; }
};

// This person's helper and device b, the contact's device in lan a, and
// what each holds of the other person.
class TokenPair {
  public:
    TokenPair() : net_(Nat::PortRestricted) {
        if (!net_.ok()) return;
        helper_ = device_in(net_.helper(), "helper");
        b_ = device_in(net_.lan_b(), "lan-b");
        holder_ = device_in(net_.lan_a(), "holder");
        if (!helper_ || !b_ || !holder_) {
            error_ = "could not enter the namespaces";
            return;
        }
        me_.emplace(make_person({helper_.get(), b_.get()}));
        contact_.emplace(make_person({holder_.get()}));
        velkaron_space::relationship::Reach reach;
        reach.endpoints.push_back(velkaron_space::grant::Endpoint::parse(std::string(helper_ip) + ":7171")->record());
        reach.host = helper_->link();
        reach.token = given;
        const auto spaces = contact_spaces(*me_, *contact_, {reach});
        hold_contact(*helper_, *contact_, spaces);
        hold_contact(*b_, *contact_, spaces);
        // The holder knows this person too, or its link refuses the helper.
        hold_contact(*holder_, *me_, contact_spaces(*contact_, *me_, {}));
    }
    ~TokenPair() {
        b_.reset();
        holder_.reset();
        helper_.reset();
    }
    TokenPair(const TokenPair&) = delete;
    TokenPair& operator=(const TokenPair&) = delete;

    std::string unavailable() const { return net_.ok() ? error_ : net_.error(); }

    // Starts the three hubs, the helper's request server on the test's
    // clock and with the tokens active; b joins the helper and presents.
    std::optional<std::string> start() {
        // The requests here stand for the mailbox's own visits, so its
        // service loop must not dial the same hosts beside them.
        const auto no_loop = [](velkarond::daemon::Daemon& hub) {
            if (hub.mailbox) hub.mailbox->service_loop = false;
        };
        auto on_helper = [this, no_loop](velkarond::daemon::Daemon& hub) {
            no_loop(hub);
            state_ = rv::Rendezvous::load(hub.paths.data_dir / "in-use-server.json", clock, velkarond::Env::with({}));
            state_->presences = hub.net->presence;
            auto wired = rv::server_hub(hub);
            wired.mailbox = std::make_shared<ActiveTokens>();
            auto server = std::make_shared<rv::Server>(state_, std::move(wired));
            hub.net->rendezvous = server;
            std::weak_ptr<rv::Server> weak = server;
            hub.net->session_closed = [earlier = hub.net->session_closed, weak](const Key32& peer,
                                                                              std::uint64_t serial) {
                if (earlier) earlier(peer, serial);
                if (auto s = weak.lock()) s->session_closed(peer, serial);
            };
        };
        const auto listen = [](const char* ip) { return std::string(ip) + ":" + std::to_string(port); };
        if (auto s = helper_->start(listen(helper_ip), on_helper); !s) return s.error().message();
        if (auto s = b_->start(listen(lan_b_ip), no_loop); !s) return s.error().message();
        if (auto s = holder_->start(listen(lan_a_ip), no_loop); !s) return s.error().message();
        if (auto e = dial(*b_, *helper_, at(helper_ip))) return "b to the helper: " + *e;
        auto b = b_->hub();
        b->runtime.block_on(rv::present(*b, b->sessions->session(helper_->link())));
        if (!own_devices::until([&] { return state_->presences->own_live().size() == 1; })) return "b never presented";
        return std::nullopt;
    }

    // The holder's session with the helper, which the helper admits as the
    // contact's; the holder's own hub is not told of it.
    velkarond::daemon::SessionRef holder_at_helper() {
        auto hub = holder_->hub();
        auto target = velkaron_link::endpoint::Target::make(at(helper_ip), velkaron_link::carrier::CarrierKind::Udp,
                                                            helper_->hub()->keys->link->public_key());
        auto got = hub->runtime.block_on(hub->endpoint.connect(std::move(target)));
        if (!got) {
            ADD_FAILURE() << "the holder to the helper: " << got.error().display();
            return nullptr;
        }
        auto session = velkarond::daemon::link_session(std::move(*got));
        const auto link = holder_->link();
        auto helper = helper_->hub();
        const bool admitted = own_devices::until([&] {
            return std::ranges::any_of(helper->sessions->contacts_in_touch(),
                                       [&](const auto& c) { return c.second->peer_key() == link; });
        });
        if (!admitted) ADD_FAILURE() << "the helper did not admit the holder as a contact's device";
        return admitted ? session : nullptr;
    }

    // One request from the holder, answered within the limit.
    std::expected<velkaron_encoding::value::Record, velkarond::Error> ask(std::uint64_t service,
                                                                          const velkarond::daemon::SessionRef& s,
                                                                          velkaron_encoding::value::Record r) {
        return holder_->hub()->runtime.block_on(rv::call(service, s, std::move(r), std::chrono::seconds(20)));
    }

    FakeClock clock;
    Device& helper() { return *helper_; }
    Device& b() { return *b_; }
    Device& holder() { return *holder_; }
    rv::Rendezvous& server_state() { return *state_; }

  private:
    Network net_;
    std::string error_;
    std::shared_ptr<rv::Rendezvous> state_;
    std::unique_ptr<Device> helper_, b_, holder_;
    std::optional<NatPerson> me_, contact_;
};

TEST(RendezvousNatToken, AHolderIsRelayedWithinAMinuteOfItsIntroduction) {
    TokenPair pair;
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(pair.start(), std::nullopt);
    auto holder = pair.holder_at_helper();
    ASSERT_TRUE(holder);
    const Record relay = rv::relay_request(given, pair.b().device());
    // Not introduced yet: no relay.
    auto early = pair.ask(rv::service::relay, holder, relay);
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ(early->to_string(), rv::error(rv::code::cannot_relay).to_string());

    // b recognises the holder and says yes at once: the answer names b as
    // the helper sees it, and no addresses of b's own, as the holder is
    // behind another router.
    auto answer = pair.ask(rv::service::rendezvous, holder, rv::token_connect(given));
    ASSERT_TRUE(answer) << answer.error().message();
    const auto found = rv::read_found_list(answer->get(1));
    ASSERT_EQ(found.size(), 1u) << answer->to_string();
    EXPECT_EQ(found[0], (rv::Found{pair.b().link(), at(router_b_ip), {}}));

    // 30 s after the introduction: relayed, and the holder reaches b
    // through the helper.
    pair.clock.advance(std::chrono::seconds(30));
    auto relayed = pair.ask(rv::service::relay, holder, relay);
    ASSERT_TRUE(relayed) << relayed.error().message();
    const auto id = rv::read_relay_id(*relayed);
    ASSERT_TRUE(id) << relayed->to_string();
    auto hub = pair.holder().hub();
    auto target = velkaron_link::endpoint::Target::make(at(helper_ip), velkaron_link::carrier::CarrierKind::Udp,
                                                        pair.b().hub()->keys->link->public_key())
                      .through(*holder->link(), *id);
    target.limit = std::chrono::duration_cast<velkaron_link::Duration>(std::chrono::seconds(5));
    auto through = hub->runtime.block_on(hub->endpoint.connect(std::move(target)));
    ASSERT_TRUE(through) << through.error().display();
    EXPECT_TRUE(through->is_relayed());
    auto b = pair.b().hub();
    EXPECT_TRUE(own_devices::until([&] {
        auto s = b->sessions->session(pair.holder().link());
        return s && s->is_relayed();
    }));

    // 61 s after it: refused, however often asked.
    pair.clock.advance(std::chrono::seconds(31));
    for (int i = 0; i < 2; ++i) {
        auto late = pair.ask(rv::service::relay, holder, relay);
        ASSERT_TRUE(late) << late.error().message();
        EXPECT_EQ(late->to_string(), rv::error(rv::code::cannot_relay).to_string());
    }
}

TEST(RendezvousNatToken, NoYesIsNeverAnsweredWithinASecond) {
    TokenPair pair;
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(pair.start(), std::nullopt);
    auto holder = pair.holder_at_helper();
    ASSERT_TRUE(holder);
    auto hub = pair.holder().hub();
    auto asking = hub->runtime.spawn([holder] {
        return rv::call(rv::service::rendezvous, holder, rv::token_connect(unknown), std::chrono::seconds(20));
    });
    // b answers no at once: the gathering ends and the server waits out
    // the second (its second wait on the clock).
    ASSERT_TRUE(own_devices::until([&] { return pair.clock.sleeping() >= 2; }));
    EXPECT_TRUE(pair.server_state().waiting.lock()->by_key.empty());
    pair.clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(own_devices::until([&] { return asking.is_finished(); }, std::chrono::seconds(1)));
    pair.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(own_devices::until([&] { return asking.is_finished(); }));
    auto answer = hub->runtime.block_on(asking.join());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer).to_string(), "{0: 2, 1: []}");
    // Nobody was introduced: no relay to b.
    auto relay = pair.ask(rv::service::relay, holder, rv::relay_request(unknown, pair.b().device()));
    ASSERT_TRUE(relay) << relay.error().message();
    EXPECT_EQ(relay->to_string(), rv::error(rv::code::cannot_relay).to_string());
}

}  // namespace rendezvous_nat_token
}  // namespace
