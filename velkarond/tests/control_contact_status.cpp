// contact-status between two people's hubs on loopback, alice asking about
// bob ("someone" in her account): the session fields of a contact in
// session, a try at an address, the refusals and the paging of its lists.
#include <gtest/gtest.h>

#include "interface/typed/message.hpp"
#include "velkarond/contacts/settings.hpp"
#include "velkarond/control/contact_status.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace contact_status_test {

namespace table = velkaron_interface::table;
using velkaron_interface::typed::Reference;

struct Refused {
    std::uint64_t status = 0;
    std::string text;
};

// Both hubs run from the start but are not connected, so a test that needs a session makes one,
// and the others can rely on there being none.
class ContactStatus : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        b = start(pb);
        ASSERT_TRUE(a && b);
    }
    // Calls the handler directly on Alice's hub, without a control socket. A refusal comes back as
    // its full text. The reply's body is still encoded and read back, so the wire form is tested
    // as well.
    std::expected<table::ContactStatusReply, std::string> ask(table::ContactStatusArgs args) {
        // Fills in `who` when a test leaves it out. An empty text is a reference that is set, so
        // it stays as given.
        if (!args.who) args.who = Reference::text("someone");
        auto body = runtime.handle().block_on(
            velkarond::control::typed::Handler<table::ContactStatusArgs>::answer(std::move(args), a));
        if (!body) return std::unexpected(body.error().full());
        // The body as the frame sends it, read back as the client reads it.
        auto read = velkaron_interface::typed::read_reply_into<table::ContactStatusReply>("contact-status", *body);
        if (!read) return std::unexpected(std::string("unreadable or refused reply"));
        return std::move(*read);
    }
    std::string b_address() const { return velkarond::socket_addr_text(*b->endpoint.udp_addr()); }
    Key32 bob_id() const { return bob->log.id(); }
};

TEST_F(ContactStatus, AContactInSessionFillsTheSessionFields) {
    ASSERT_TRUE(connect(*a, *b));
    auto got = ask({});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "someone");
    EXPECT_EQ(got->identity, velkaron_interface::short_id(bob_id()));
    EXPECT_TRUE(got->trusted);
    EXPECT_FALSE(got->refused);
    EXPECT_TRUE(got->direct_sessions);
    EXPECT_EQ(got->look_every_s, 30u);
    ASSERT_EQ(got->devices.size(), 1u);
    const auto& d = got->devices[0];
    EXPECT_EQ(d.key, velkaron_interface::short_id(b->keys->device.signing.public_key()));
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.route, std::optional<std::string>("direct"));
    // The session was opened from Alice's side by `connect`, and the reply is written from her
    // point of view.
    EXPECT_EQ(d.opened_by, std::optional<std::string>("you"));
    EXPECT_EQ(d.addr, std::optional<std::string>(b_address()));
    EXPECT_TRUE(d.carrier);
    // These values differ from run to run, so the check is that they are present.
    EXPECT_TRUE(d.bytes_sent && d.bytes_received && d.open_for_s && d.heard_ms_ago);
    EXPECT_FALSE(d.through);
    EXPECT_FALSE(got->more);

    // A later page tries nothing and reads no `at`, even a bad one.
    table::ContactStatusArgs later;
    // Bob has one device, so a page that starts after one entry has none left to show.
    later.after = 1;
    later.at = "not an address";
    later.look = true;
    got = ask(later);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->devices.empty());
    EXPECT_TRUE(got->last_look.empty());
}

TEST_F(ContactStatus, Refusals) {
    table::ContactStatusArgs no_port;
    // An address needs its port; the host alone is refused, and the text is quoted back with an
    // example.
    no_port.at = "127.0.0.1";
    EXPECT_EQ(ask(no_port).error(), "127.0.0.1 is not an address; it looks like 192.168.1.20:7171");
    table::ContactStatusArgs nobody;
    nobody.who = Reference::text("nobody");
    EXPECT_FALSE(ask(nobody));
    table::ContactStatusArgs unnamed;
    unnamed.who = Reference::text("");
    unnamed.at = "nonsense";
    EXPECT_EQ(ask(unnamed).error(), "nonsense is not an address; it looks like 192.168.1.20:7171")
        << "the address is checked before the contact";
}

TEST_F(ContactStatus, AnUntrustedContactIsAnsweredAndNotLookedFor) {
    ASSERT_TRUE(velkarond::contacts::set(*a, velkaron_interface::Ref::Name{"someone"}, "hosts-only"));
    table::ContactStatusArgs look;
    look.look = true;
    // Asking to look for an untrusted contact is not an error: the status is answered, no look
    // starts, and `looked_for` gives the reason.
    auto got = ask(look);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->trusted);
    EXPECT_FALSE(got->direct_sessions);
    EXPECT_FALSE(got->looking);
    EXPECT_FALSE(got->looked_s_ago);
    EXPECT_EQ(got->looked_for, "never: you do not trust them, so your devices reach them only through hosts");
    table::ContactStatusArgs at;
    // A given address is different: it asks for a connection that trust would have to allow, so
    // the request is refused and no session appears.
    at.at = b_address();
    EXPECT_EQ(ask(at).error(), "you do not trust someone, so your devices do not connect to theirs");
    EXPECT_FALSE(a->sessions->is_online(peer_key(*b)));
}

TEST_F(ContactStatus, ATryAtTheirAddressReachesThem) {
    // Without this check, a session that already existed could pass for the result of the try.
    ASSERT_FALSE(a->sessions->is_online(peer_key(*b)));
    table::ContactStatusArgs at;
    at.at = b_address();
    auto got = ask(at);
    ASSERT_TRUE(got) << got.error();
    // Checked without waiting, so the answer has to come after the try has finished and not while
    // it is still running.
    EXPECT_TRUE(a->sessions->is_online(peer_key(*b)));
    // The text names the device by the first 8 bytes of its signing key, which is 16 hex digits.
    const std::string first8 =
        velkaron_encoding::text::hex(std::span(b->keys->device.signing.public_key()).first<8>());
    ASSERT_FALSE(got->last_look.empty());
    EXPECT_EQ(got->last_look.back().text, "their " + first8 + ": reached at " + b_address());
    EXPECT_EQ(got->last_look.back().ok, std::optional<bool>(true));
    EXPECT_FALSE(got->looking) << "the look ends with the try";

    // Paged together by two.
    const std::size_t whole = got->devices.size() + got->last_look.size() + got->nearby_tries.size() +
                              got->sessions.size() + got->their_reach.size() + got->your_reach.size();
    // More than one page of two is needed, or the loop below would not test paging.
    ASSERT_GT(whole, 2u);
    std::size_t seen = 0;
    table::ContactStatusArgs page;
    // The limit counts entries over the six lists together, so one page may end one list and begin
    // the next. These requests carry no `at`, so paging does not start another try that would add
    // entries.
    page.limit = 2;
    // Ends the loop if `more` never turns false; the sum below then shows the fault.
    for (int guard = 0; guard < 50; ++guard) {
        auto p = ask(page);
        ASSERT_TRUE(p) << p.error();
        const std::size_t here = p->devices.size() + p->last_look.size() + p->nearby_tries.size() +
                                 p->sessions.size() + p->their_reach.size() + p->your_reach.size();
        EXPECT_LE(here, 2u);
        seen += here;
        if (!p->more) break;
        ASSERT_TRUE(p->next);
        page.after = *p->next;
    }
    // An entry skipped or sent twice between pages would change this sum.
    EXPECT_EQ(seen, whole);
}

TEST_F(ContactStatus, WithoutTheirLogNoDevicesAndNoStep) {
    // Drops Alice's copy of bob's log, which is where his devices are learned from. The contact
    // itself stays, so the request succeeds, but there is no device to list or to try at the
    // address.
    a->core()->others.erase(bob_id());
    table::ContactStatusArgs at;
    at.at = b_address();
    auto got = ask(at);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->devices.empty());
    EXPECT_TRUE(got->last_look.empty());
    EXPECT_FALSE(a->sessions->is_online(peer_key(*b)));
}

}  // namespace contact_status_test

}  // namespace
