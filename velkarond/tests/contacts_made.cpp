// Contacts made by invitation between running hubs on 127.0.0.1, each with
// an identity from setup and discovery, port mapping and update checks
// off: alice on A invites, bob on B (or carol on C) takes it up.

#include <gtest/gtest.h>

#include "contact/ble_memory.hpp"
#include "contact/endpoint.hpp"
#include "interface/table/streams.hpp"
#include "space/account.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/exchange.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/contact_people.hpp"

namespace contacts_made_test {

using namespace std::chrono_literals;
namespace contacts = velkarond::contacts;
namespace account = velkaron_space::account;
using own_devices::Device;
using own_devices::until;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

using contact_people::Person;

class ContactsMade : public ::testing::Test {
  protected:
    void SetUp() override {
        // The exchange's 20 s limit as 8 s: a refused invitee gives up sooner.
        contacts::pace().per_mille.store(400);
        a.start();
        b.start();
        events.emplace(a.hub()->events.subscribe());
    }
    void TearDown() override { contacts::pace().per_mille.store(1000); }

    std::string invite(contacts::InviteArgs args = {}) {
        auto made = contacts::invite_with(*a.hub(), args);
        EXPECT_TRUE(made) << made.error().message();
        return made ? made->to_text() : std::string();
    }
    std::expected<contacts::Accepted, contacts::AcceptFailure> accept(Person& who, const std::string& text,
                                                                      bool connects = true) {
        return who.hub()->runtime.block_on(contacts::accept(who.hub(), account::Met{.how = 1}, text, std::nullopt,
                                                            connects, true, true));
    }
    // Both hold one relationship space and each other's record, with equal
    // heads unless the session is let go (hosts-only), after which either
    // side may write what the other has not seen yet.
    void made_between(Person& x, Person& y, bool stays_in_touch = true) {
        ASSERT_TRUE(until([&] { return x.contacts().size() == 1 && y.contacts().size() == 1; }));
        const auto space = x.contacts()[0].relationship;
        EXPECT_EQ(x.contacts()[0].identity, y.id);
        EXPECT_EQ(y.contacts()[0].identity, x.id);
        EXPECT_EQ(y.contacts()[0].relationship, space);
        ASSERT_TRUE(x.holds(space) && y.holds(space));
        if (stays_in_touch) EXPECT_TRUE(until([&] { return x.heads(space) == y.heads(space); }));
    }
    bool told_new_contact() {
        while (auto e = events->try_recv()) {
            if (std::holds_alternative<velkaron_interface::table::NewContact>(e->payload())) return true;
        }
        return false;
    }
    std::size_t admitted() { return a.hub()->sessions->admitted_invitations()->size(); }

    static Key32 link_of(Person& p) { return p.hub()->keys->link->public_key().x25519(); }
    static std::optional<std::uint64_t> serial_with(Person& on, Person& peer) {
        return on.hub()->sessions->serial_of(link_of(peer));
    }
    // Just after the invitee's accept returned: the exchange's session on
    // both sides turns a contact's, and what each then says in their space
    // reaches the other over it, long before any periodic catching up and
    // without a session dialled again.
    void exchange_session_carries(Person& x, Person& y) {
        const auto x_serial = serial_with(x, y);
        const auto y_serial = serial_with(y, x);
        ASSERT_TRUE(x_serial && y_serial);
        const auto contact_of = [](Person& on, Person& peer) {
            const auto kind = on.hub()->sessions->session_kind(link_of(peer));
            return kind && velkarond::daemon::is<velkarond::daemon::peer::Contact>(*kind);
        };
        EXPECT_TRUE(until([&] { return contact_of(x, y) && contact_of(y, x); })) << "the exchange's sessions turn contacts'";
        for (const auto& [from, to] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
            const velkaron_interface::Ref ref = velkaron_interface::Ref::Id{velkaron_interface::Bytes(to->id.begin(), to->id.end())};
            const velkaron_interface::Ref back = velkaron_interface::Ref::Id{velkaron_interface::Bytes(from->id.begin(), from->id.end())};
            const std::string text = "from " + from->name;
            auto said = from->hub()->runtime.block_on(contacts::say(from->hub(), contacts::SayArgs{ref, text, {}, {}}));
            ASSERT_TRUE(said) << said.error().message();
            EXPECT_TRUE(until([&] {
                auto listed = contacts::messages(*to->hub(), back, std::nullopt);
                return listed && std::ranges::any_of(*listed, [&](const auto& m) { return m.text == text; });
            })) << text << " reaches " << to->name;
        }
        EXPECT_EQ(serial_with(x, y), x_serial) << "the same session on " << x.name;
        EXPECT_EQ(serial_with(y, x), y_serial) << "the same session on " << y.name;
    }

    Person a{"Alice", "made-a"};
    Person b{"Bob", "made-b"};
    std::optional<velkaron_platform::broadcast::Receiver<velkaron_interface::table::Event>> events;
};

TEST_F(ContactsMade, AnInvitationTakenUpMakesBothContactsInOneSpace) {
    const auto text = invite();
    auto accepted = accept(b, text);
    ASSERT_TRUE(accepted) << contacts::message(accepted.error());
    EXPECT_EQ(accepted->name, "Alice");
    EXPECT_FALSE(accepted->again);
    made_between(a, b);
    EXPECT_TRUE(until([&] { return told_new_contact(); }));
    const auto space = a.contacts()[0].relationship;
    EXPECT_EQ(a.contacts()[0].display_name, "Bob");
    EXPECT_EQ(a.contacts()[0].met, (account::Met{.how = 2}));
    EXPECT_TRUE(until([&] { return admitted() == 0; })) << "its one use is spent";
    // What the exchange carried counts as delivered: all the inviter wrote
    // in the space up to the end of its side, its first entry among them.
    // Later writes (each side's reach list again, once it made a new
    // presence secret) go by notice over the session, which records nothing
    // as delivered, and may come after any catch-up: they are not asked for.
    EXPECT_TRUE(until([&] {
        const auto ids = velkarond::mailbox::written_here(*a.hub(), space);
        return !ids.empty() && a.hub()->mailbox->not_sent(space, b.id, {ids.front()}).empty();
    }));

    // A second invitation: the two are contacts already and agree on their space.
    auto again = accept(b, invite());
    ASSERT_TRUE(again) << contacts::message(again.error());
    EXPECT_TRUE(again->again);
    EXPECT_EQ(again->name, "Alice");
    EXPECT_EQ(a.contacts().size(), 1u) << "no second record";
    EXPECT_EQ(b.contacts().size(), 1u);
    EXPECT_EQ(b.contacts()[0].relationship, space);
}

TEST_F(ContactsMade, TheExchangesSessionCarriesTheirSpaceAtOnce) {
    auto accepted = accept(b, invite());
    ASSERT_TRUE(accepted) << contacts::message(accepted.error());
    exchange_session_carries(a, b);
    made_between(a, b);
}

TEST_F(ContactsMade, ARefusedInvitationSendsAndWritesNothing) {
    const auto account_id = *b.hub()->core()->account_id();
    const auto written = b.hub()->core()->list_set_by(account_id);
    for (const auto& text : {std::string("velkaron:aaaa"), invite({.only_for = b.id}).substr(0, 40)}) {
        EXPECT_FALSE(accept(b, text));
    }
    // A's own invitation taken up on A.
    auto own = accept(a, invite());
    ASSERT_FALSE(own);
    EXPECT_EQ(contacts::message(own.error()), "that invitation is your own");
    EXPECT_TRUE(b.hub()->endpoint.sessions().empty());
    EXPECT_TRUE(a.hub()->endpoint.sessions().empty());
    EXPECT_EQ(b.hub()->core()->list_set_by(account_id), written);
}

TEST_F(ContactsMade, AHostsOnlyContactLetsTheSessionGo) {
    auto accepted = accept(b, invite(), false);
    ASSERT_TRUE(accepted) << contacts::message(accepted.error());
    made_between(a, b, false);
    EXPECT_FALSE(b.contacts()[0].trusted);
    const Key32 a_link = a.hub()->keys->link->public_key().x25519();
    EXPECT_TRUE(until([&] { return !b.hub()->sessions->is_online(a_link); }, 3s)) << "abandoned within 3 s";
}

TEST_F(ContactsMade, TheNewSpaceIsGivenUpWhenTheInviteeAlreadyKeepsOne) {
    ASSERT_TRUE(accept(b, invite()));
    made_between(a, b);
    const auto space = b.contacts()[0].relationship;
    // A loses bob's record: the next exchange offers a new space, bob sends
    // the one he keeps back, and A forgets the new one.
    const auto account_id = *a.hub()->core()->account_id();
    const auto node = a.contacts()[0].node;
    ASSERT_TRUE(a.hub()->write_and_push(account_id, {velkaron_space::space::SpaceOp::delete_(node)}));
    ASSERT_TRUE(until([&] { return a.contacts().empty(); }));
    const auto before = a.held();
    auto back = accept(b, invite());
    ASSERT_TRUE(back) << contacts::message(back.error());
    EXPECT_TRUE(back->again);
    ASSERT_TRUE(until([&] { return a.contacts().size() == 1; }));
    EXPECT_EQ(a.contacts()[0].relationship, space);
    EXPECT_EQ(a.held(), before) << "the offered space is forgotten";
}

TEST_F(ContactsMade, AnOnlyForInvitationUsedByAnotherMakesNothing) {
    Person c{"Carol", "made-c"};
    c.start();
    const auto before = a.held();
    auto refused = accept(c, invite({.only_for = b.id}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(a.held(), before) << "no space is made for the wrong person";
    EXPECT_TRUE(a.contacts().empty());
    EXPECT_EQ(admitted(), 1u) << "still outstanding for bob";
}

TEST_F(ContactsMade, OneUseIsTakenByOneOfTwoInvitees) {
    Person c{"Carol", "made-c"};
    c.start();
    const auto text = invite();
    auto by_bob = b.hub()->runtime.spawn(contacts::accept(b.hub(), account::Met{.how = 1}, text, std::nullopt, true,
                                                          true, true));
    auto by_carol = c.hub()->runtime.spawn(contacts::accept(c.hub(), account::Met{.how = 1}, text, std::nullopt, true,
                                                            true, true));
    const auto bob = b.hub()->runtime.block_on(by_bob.join());
    const auto carol = c.hub()->runtime.block_on(by_carol.join());
    ASSERT_TRUE(bob && carol);
    EXPECT_EQ(bob->has_value() + carol->has_value(), 1) << "exactly one takes the one use";
    ASSERT_TRUE(until([&] { return a.contacts().size() == 1; }));
    EXPECT_EQ(contacts::invitations(*a.hub()).at(0).used, 1u);
}

// An invitee written by hand: it dials with the invitation, introduces
// itself, reads the offered genesis and goes.
class ScriptedInvitee : public ContactsMade {
  protected:
    velkarond::daemon::SessionRef dial(const contacts::Invitation& invitation) {
        auto session = b.hub()->runtime.block_on(contacts::dial_invitation(b.hub(), invitation));
        if (!session) {
            ADD_FAILURE() << session.error().message();
            return nullptr;
        }
        auto ref = velkarond::daemon::link_session(std::move(*session));
        b.hub()->sessions->on_session(ref);
        return ref;
    }
    // The inviter's answer to an introduction on a new stream: none when it
    // sent nothing before the stream or the session ended.
    std::optional<contacts::ContactMessage> introduce(const velkarond::daemon::SessionRef& session) {
        auto stream = session->link()->open_stream(velkaron_link::frame::Service::core_service(8),
                                                   velkaron_link::frame::Priority::Interactive);
        if (!stream) return std::nullopt;
        auto& rt = b.hub()->runtime;
        if (!rt.block_on(contacts::send(*stream, contacts::ContactMessage{contacts::Introduce{b.id, "Bob"}})))
            return std::nullopt;
        auto got = rt.block_on(contacts::receive_within(*stream, 10s));
        if (!got || !*got) return std::nullopt;
        return **got;
    }
    bool a_sees_b() {
        return a.hub()->sessions->is_online(b.hub()->keys->link->public_key().x25519());
    }
    std::size_t tokens() {
        std::lock_guard lock(a.hub()->mailbox->own_mutex);
        return a.hub()->mailbox->own.active().size();
    }
};

TEST_F(ScriptedInvitee, StoppingAfterTheGenesisTwentyTimesLeavesTheInviterNothing) {
    auto made = contacts::invite_with(*a.hub(), {});
    ASSERT_TRUE(made);
    const auto held = a.held();
    const auto given = tokens();
    for (int round = 0; round < 20; ++round) {
        auto session = dial(*made);
        ASSERT_TRUE(session);
        auto answer = introduce(session);
        ASSERT_TRUE(answer) << "round " << round;
        EXPECT_TRUE(std::holds_alternative<contacts::Genesis>(answer->v));
        session->close("done");
        ASSERT_TRUE(until([&] { return !a_sees_b(); })) << "round " << round;
        ASSERT_TRUE(until([&] { return a.held() == held; })) << "round " << round << ": the offered space is forgotten";
    }
    EXPECT_EQ(tokens(), given);
    EXPECT_EQ(admitted(), 1u) << "the invitation stays outstanding, its one secret admitted";
    EXPECT_TRUE(a.contacts().empty());
}

TEST_F(ScriptedInvitee, AnInvitationCancelledWhileItsSessionIsUpStopsTheExchange) {
    auto made = contacts::invite_with(*a.hub(), {});
    ASSERT_TRUE(made);
    const auto held = a.held();
    auto session = dial(*made);
    ASSERT_TRUE(session);
    ASSERT_TRUE(contacts::cancel_outstanding(*a.hub()));
    EXPECT_FALSE(introduce(session)) << "abandoned at taking a use";
    EXPECT_EQ(a.held(), held);
    EXPECT_EQ(admitted(), 0u);
}

TEST_F(ContactsMade, AnInvitationWithoutAnIpAddressIsTakenUpOverBluetooth) {
    velkaron_platform::runtime::Runtime medium{1, "made-ether"};
    auto ether = velkaron_contact::ble::MemoryEther::make(medium.handle());
    for (auto* hub : {&a.hub(), &b.hub()}) {
        (*hub)->config()->bluetooth = "always";
        auto& st = velkarond::bluetooth::state(**hub);
        st.use_radio(ether->radio());
        st.timing.tick = 20ms;
        st.timing.supervise = 50ms;
        st.timing.retry = 20ms;
        velkarond::bluetooth::start(*hub);
    }
    ASSERT_TRUE(until([&] {
        return velkarond::bluetooth::state(*a.hub()).is_on() && velkarond::bluetooth::state(*b.hub()).is_on();
    }));
    auto made = contacts::invite_with(*a.hub(), {});
    ASSERT_TRUE(made);
    // The same secret, and an address record naming a host instead of an IP address.
    made->reach = velkaron_contact::endpoint::EndpointAddr::named(velkaron_link::carrier::CarrierKind::Udp,
                                                                  "inviter.example", 7171)
                      .record();
    auto accepted = accept(b, made->to_text());
    ASSERT_TRUE(accepted) << contacts::message(accepted.error());
    // Over Bluetooth no address is there to dial back: the one session
    // carries everything.
    exchange_session_carries(a, b);
    made_between(a, b);
    for (auto* hub : {&a.hub(), &b.hub()}) (*hub)->stop();
}

}  // namespace contacts_made_test
