// The mailbox state: delivery records and sent.json, pending-no.json, the
// split of envelopes to carry, and token admission over a link double.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "velkarond/mailbox/admission.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/mailbox_answer.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace mailbox_records_test {

namespace mb = velkarond::mailbox;
using velkaron_encoding::text::hex;
using velkarond::tests::mailbox_doubles::token;
mb::Id32 id(std::uint8_t n) { return velkarond::tests::mailbox_doubles::filled<32>(n); }


TEST(MailboxRecords, MarkSentWritesTheUnionOnlyWhenARecordGrows) {
    TempDir dir;
    auto m = mb::Mailbox::load(dir / "mailbox");
    const auto space = id(1), person = id(2);
    EXPECT_EQ(m->unsent(space, person, {{id(5), {1}}, {id(4), {2}}}).size(), 2u);
    m->mark_sent(space, id(3), {});
    EXPECT_FALSE(fs::exists(dir / "mailbox" / "sent.json"));
    m->mark_sent(space, person, {id(5)});
    m->mark_sent(space, person, {id(4), id(5)});
    const auto key = mb::sent_key(space, person);
    const auto empty_key = mb::sent_key(space, id(3));
    EXPECT_EQ(key.size(), 129u);
    const std::string want = "{\"" + key + "\":[\"" + hex(id(4)) + "\",\"" + hex(id(5)) + "\"],\"" + empty_key + "\":[]}";
    EXPECT_EQ(read_file(dir / "mailbox" / "sent.json"), want);
    EXPECT_EQ(mode_of(dir / "mailbox" / "sent.json") & 0777, 0600u);
    // Nothing new: no write.
    fs::remove(dir / "mailbox" / "sent.json");
    m->mark_sent(space, person, {id(4)});
    EXPECT_FALSE(fs::exists(dir / "mailbox" / "sent.json"));
    auto left = m->unsent(space, person, {{id(6), {1}}, {id(5), {2}}, {id(7), {3}}});
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].first, id(6));
    EXPECT_EQ(left[1].first, id(7));
    EXPECT_EQ(m->not_sent(space, person, {id(4), id(9)}), (std::set<mb::Id32>{id(9)}));
}

TEST(MailboxRecords, FilesThatDoNotReadStartEmpty) {
    TempDir dir;
    write_file(dir / "sent.json", "not json");
    const auto eight = id(8);
    write_file(dir / "pending-no.json",
               "[\"" + hex(id(7)) + "\",\"" + hex(std::span(eight).first(31)) + "\",\"word\",\"" +
                   velkaron_encoding::text::hex(id(0xab)).substr(0, 62) + "AB\"]");
    auto m = mb::Mailbox::load(dir.path());
    EXPECT_TRUE(m->records().empty());
    EXPECT_EQ(m->pending(), (std::set<mb::Id32>{id(7), id(0xab)}));
    m->mark_sent(id(1), id(2), {id(3)});
    EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());
    for (const char* bad : {"[]", "{\"a\":1}", "{\"a\":[1]}", "{"}) EXPECT_FALSE(mb::records_from_json(bad)) << bad;
    for (const char* bad : {"{}", "[1,2]", "x"}) EXPECT_TRUE(mb::pending_from_json(bad).empty()) << bad;
}

TEST(MailboxRecords, ToCarryKeepsTheLatestThirtyTwoThatFit) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<std::uint8_t> carried;
        std::vector<std::uint8_t> rest;
    };
    std::vector<std::size_t> forty(40, 100);
    std::vector<std::uint8_t> last32, first8;
    for (std::uint8_t i = 0; i < 40; ++i) (i < 8 ? first8 : last32).push_back(i);
    const std::vector<Case> cases{
        {forty, last32, first8},
        {{2000, 500, 1025}, {1}, {0, 2}},
        {{1024}, {0}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<mb::Entry> list;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            list.emplace_back(id(static_cast<std::uint8_t>(i)), mb::Bytes(c.sizes[i]));
        const auto split = mb::to_carry(list);
        std::vector<std::uint8_t> carried, rest;
        for (const auto& e : split.carry) carried.push_back(e.first[0]);
        for (const auto& r : split.rest) rest.push_back(r[0]);
        EXPECT_EQ(carried, c.carried) << c.sizes.size();
        EXPECT_EQ(rest, c.rest) << c.sizes.size();
    }
}

// The endpoint's table of secrets and the ended sessions, as a double.
struct FakeLink final : mb::Link {
    std::uint64_t next = 1;
    std::map<std::uint64_t, velkaron_crypto::secret::SecretBuffer> secrets;
    std::vector<mb::Token> ended;
    std::uint64_t add_secret(velkaron_link::endpoint::SecretEntry entry) override {
        EXPECT_FALSE(entry.uses.has_value());
        secrets.emplace(next, entry.secret);
        return next++;
    }
    void remove_secret(std::uint64_t id) override { secrets.erase(id); }
    void end_sessions(const mb::Token& t) override { ended.push_back(t); }
};

std::shared_ptr<velkarond::tests::BareSession> admitted_with(std::uint64_t secret, bool incoming) {
    auto s = std::make_shared<velkarond::tests::BareSession>(id(0x33), std::nullopt, incoming);
    s->admitted = velkarond::daemon::Admission{};
    s->admitted->kind = velkarond::daemon::Admission::Kind::Secret;
    s->admitted->secret = secret;
    return s;
}

TEST(MailboxRecords, AdmissionAddsOneSecretPerTokenAndDismissalEndsItsSessions) {
    TempDir dir;
    auto m = mb::Mailbox::load(dir.path());
    FakeLink link;
    EXPECT_EQ(mb::register_token(*m, link, token(1)), mb::Registered::Now);
    EXPECT_EQ(mb::register_token(*m, link, token(1)), mb::Registered::Already);
    ASSERT_EQ(link.secrets.size(), 1u);
    const auto secret = mb::token_secret(token(1));
    EXPECT_TRUE(velkaron_crypto::secret::equal_bytes(link.secrets.begin()->second.bytes(), secret.bytes()));
    const auto number = link.secrets.begin()->first;
    EXPECT_EQ(m->token_of(*admitted_with(number, true)), token(1));
    EXPECT_EQ(m->token_of(*admitted_with(number, false)), std::nullopt);
    EXPECT_EQ(m->token_of(*admitted_with(number + 100, true)), std::nullopt);
    EXPECT_EQ(m->token_of(velkarond::tests::BareSession(id(1))), std::nullopt);

    // Open again and again (every change of the outside addresses): still one.
    mb::open(*m, link);
    mb::open(*m, link);
    EXPECT_EQ(link.secrets.size(), 1u);
    EXPECT_EQ(mb::register_token(*m, link, token(2)), mb::Registered::Now);
    mb::close(*m, link);
    EXPECT_TRUE(link.secrets.empty());
    EXPECT_EQ(link.ended, (std::vector<mb::Token>{token(1), token(2)}));
    mb::open(*m, link);
    EXPECT_EQ(link.secrets.size(), 2u);

    mb::revoke(*m, link, token(1));
    EXPECT_EQ(link.secrets.size(), 1u);
    EXPECT_FALSE(m->is_active(token(1)));
    EXPECT_EQ(mb::register_token(*m, link, token(1)), mb::Registered::Revoked);
    EXPECT_EQ(link.secrets.size(), 1u);
}

}  // namespace mailbox_records_test
