// Three hubs on loopback: a host H, its person's other device O and a
// device P of someone else who holds one of H's mailbox tokens. P dials H
// with the token's secret, deposits, and is refused what only O may do; O
// fetches page by page through the request call, acknowledges, and its
// revocation ends P's session and keeps P out.

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "velkarond/mailbox/admission.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace mailbox_hubs_test {

using namespace own_devices;
namespace mb = velkarond::mailbox;
namespace peer = velkarond::daemon::peer;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkarond::daemon::PeerKind;
using velkarond::daemon::SessionRef;

Record op(std::uint64_t n) { return Record().with(0, n); }
Record refusal(std::uint64_t code) { return op(0).with(1, code); }

class MailboxHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        make_one_identity(h, o);
        ASSERT_TRUE(h.start());
        h.hub()->config()->host = true;
        ASSERT_TRUE(o.start());
        (void)p.make_keys();
        ASSERT_TRUE(p.start());
        // O alone dials: two devices dialling each other may cross, and the
        // session the test holds is then replaced.
        o.hub()->config()->peers = {h.address()};
        velkaron_crypto::random::fill_random(token);
        ASSERT_EQ(mb::register_token(*h.hub(), token), mb::Registered::Now);
    }

    // P's session to H, admitted with the token's secret.
    std::expected<SessionRef, velkaron_link::LinkError> dial() {
        const auto secret = mb::token_secret(token);
        auto target = velkaron_link::endpoint::Target::invitation(*h.hub()->endpoint.udp_addr(),
                                                                  velkaron_link::carrier::CarrierKind::Udp, h.link(),
                                                                  secret.bytes());
        target.anonymous = true;
        target.limit = std::chrono::seconds(3);
        auto got = p.hub()->runtime.block_on(p.hub()->endpoint.connect(std::move(target)));
        if (!got) return std::unexpected(got.error());
        return velkarond::daemon::link_session(std::move(*got));
    }

    Record call(Device& from, const SessionRef& to, Record request) {
        auto reply = from.hub()->runtime.block_on(velkarond::rendezvous::call(3, to, std::move(request)));
        if (!reply) {
            ADD_FAILURE() << reply.error().message();
            return {};
        }
        return *reply;
    }

    // An envelope of `size` bytes with an epoch, under a token no space here
    // names: H's own take-in keeps it for a later pass.
    Record deposit(std::size_t size) {
        std::vector<std::uint8_t> envelope;
        for (std::size_t body = size; body > 0 && envelope.size() != size; --body) {
            envelope = Record()
                           .with(0, std::uint64_t{11})
                           .with(1, std::array<std::uint8_t, 16>{})
                           .with(3, std::vector<std::uint8_t>(body, 0x5e))
                           .encode();
        }
        // Too short for an epoch: plain bytes (H's take-in drops those).
        if (envelope.size() != size) envelope.assign(size, 0x5e);
        return op(1).with(1, token).with(2, std::move(envelope));
    }

    std::size_t held_at_h() {
        std::lock_guard lock(h.hub()->mailbox->own_mutex);
        return h.hub()->mailbox->own.held().size();
    }

    std::map<std::uint64_t, mb::Token> admitted_at_h() {
        std::lock_guard lock(h.hub()->mailbox->admitted_mutex);
        return h.hub()->mailbox->admitted;
    }

    Device h{"mb-host"};
    Device o{"mb-own"};
    Device p{"mb-other"};
    mb::Token token{};
};

TEST_F(MailboxHubs, ATokenHolderDepositsAndTheOwnDeviceDrainsAndRevokes) {
    auto session = dial();
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(own_devices::until([&] { return h.hub()->sessions->session_kind(p.link()) == PeerKind(peer::Token{token}); }));

    const auto changes = h.hub()->changes.get();
    EXPECT_EQ(call(p, *session, deposit(100)), op(1));
    EXPECT_GT(h.hub()->changes.get(), changes);
    EXPECT_EQ(call(p, *session, op(2)), refusal(1));
    EXPECT_EQ(call(p, *session, deposit(1025)), refusal(4));
    EXPECT_EQ(call(p, *session, op(9)), refusal(1));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(call(p, *session, deposit(1024)), op(1)) << i;
    EXPECT_EQ(held_at_h(), 65u);

    ASSERT_TRUE(own_devices::until([&] {
        auto s = o.hub()->sessions->session(h.link());
        return s && h.hub()->sessions->session_kind(o.link()) == PeerKind(peer::Own{o.device()});
    }));
    const auto to_h = o.hub()->sessions->session(h.link());
    std::uint64_t after = 0;
    std::size_t got = 0;
    int pages = 0;
    for (bool more = true; more && pages < 10; ++pages) {
        const auto reply = call(o, to_h, op(2).with(1, after));
        ASSERT_EQ(reply.uint(0), 2u) << reply.to_string();
        const auto items = reply.record_list(1).value();
        ASSERT_FALSE(items.empty());
        got += items.size();
        after = items.back()->uint(1).value();
        more = reply.uint(2) == 1u;
    }
    EXPECT_EQ(got, 65u);
    EXPECT_GT(pages, 1);
    EXPECT_EQ(call(o, to_h, op(3).with(1, after)), op(3));
    // H's own take-in fetches too and keeps these (their token names no
    // space here), so they stay until its mark passes them; O has them all.
    EXPECT_EQ(held_at_h(), 65u);
    const auto again = call(o, to_h, op(2).with(1, after));
    EXPECT_TRUE(again.record_list(1).value().empty()) << again.to_string();

    EXPECT_EQ(call(o, to_h, op(5).with(1, Value(List{Value(token)}))), op(5));
        // H drops the session without a word: P would learn of it only by its
    // silence, so H's side is what shows it.
    EXPECT_TRUE(own_devices::until([&] { return !h.hub()->sessions->session_kind(p.link()).has_value(); }));
    EXPECT_TRUE(admitted_at_h().empty());
    EXPECT_FALSE(dial());
}

TEST_F(MailboxHubs, RefusalsOverRealStreamsLeaveEverythingAsItWas) {
    auto session = dial();
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(own_devices::until([&] { return h.hub()->sessions->session_kind(p.link()) == PeerKind(peer::Token{token}); }));
    ASSERT_EQ(call(p, *session, deposit(100)), op(1));
    // H's own take-in notes the time it fetched at; nothing else may change.
    const auto saved = [&] {
        auto read = mb::saved_from_json(read_file(h.paths().mailbox() / "state.json"));
        if (read) read->fetchers.clear();
        return read;
    };
    const auto state = saved();
    ASSERT_TRUE(state);
    const auto admitted = admitted_at_h();
    for (const auto& request : {deposit(0), deposit(1025), op(2), op(3).with(1, 1), op(4), op(5), op(6), Record().with(0, "x"),
                                op(1).with(1, std::vector<std::uint8_t>(15)).with(2, std::vector<std::uint8_t>{1})}) {
        const auto reply = call(p, *session, request);
        EXPECT_EQ(reply.uint(0), 0u) << request.to_string();
    }
    EXPECT_EQ(saved(), state);
    EXPECT_EQ(held_at_h(), 1u);
    EXPECT_EQ(admitted_at_h(), admitted);
    // Not serving: every request refused.
    h.hub()->config()->host = false;
    EXPECT_EQ(call(p, *session, deposit(100)), refusal(1));
    EXPECT_EQ(held_at_h(), 1u);
}

}  // namespace mailbox_hubs_test
