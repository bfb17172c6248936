// The mailbox state: delivery records and sent.json, pending-no.json, the
// split of envelopes to carry, and token admission over a link double.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "velkarond/mailbox/admission.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "platform/runtime.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/mailbox_answer.hpp"
#include "velkarond/tests/mem_fs.hpp"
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

TEST(MailboxRecords, AMarkedStretchOfWhatThisDeviceWroteMovesThePlaceKnownRecorded) {
    TempDir dir;
    auto m = mb::Mailbox::load(dir / "mailbox");
    const auto space = id(1), person = id(2);
    using Stretch = velkarond::core::WrittenFrom;
    EXPECT_EQ(m->marked_upto(space, person), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // The first stretch of a list, then two that began at the same place
    // and end in either order: the place is the furthest end.
    m->mark_written(space, person, Stretch{{id(10), id(11)}, 7, 0, 2});
    EXPECT_EQ(m->marked_upto(space, person), (std::pair<std::uint64_t, std::uint64_t>{7, 2}));
    m->mark_written(space, person, Stretch{{id(12), id(13)}, 7, 2, 4});
    m->mark_written(space, person, Stretch{{id(12)}, 7, 2, 3});
    EXPECT_EQ(m->marked_upto(space, person), (std::pair<std::uint64_t, std::uint64_t>{7, 4}));
    EXPECT_TRUE(m->not_sent(space, person, {id(10), id(11), id(12), id(13)}).empty());
    // A stretch of an older list, or one of a newer list that does not
    // start at its start, says nothing of the place; a newer list's start does.
    m->mark_written(space, person, Stretch{{id(14)}, 6, 0, 9});
    m->mark_written(space, person, Stretch{{id(15)}, 8, 3, 4});
    EXPECT_EQ(m->marked_upto(space, person), (std::pair<std::uint64_t, std::uint64_t>{7, 4}));
    m->mark_written(space, person, Stretch{{id(10), id(16)}, 8, 0, 2});
    EXPECT_EQ(m->marked_upto(space, person), (std::pair<std::uint64_t, std::uint64_t>{8, 2}));
    // Without a list (generation 0) the ids are recorded, no place.
    m->mark_written(space, id(3), Stretch{{id(17)}, 0, 0, 1});
    EXPECT_EQ(m->marked_upto(space, id(3)), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(m->not_sent(space, id(3), {id(17)}).empty());
    // Every id marked went into the records, as mark_sent of the ids does.
    ASSERT_TRUE(m->flush_sent());
    const auto records = m->records();
    EXPECT_EQ(records.at(mb::sent_key(space, person)).size(), 7u);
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

// Held as 32-byte ids, the records still give back every text sent.json
// had, as it stood and in its order: upper-case hex, short ids and words
// stay texts that name no id, and an id in upper case is not the id.
TEST(MailboxRecords, TextsThatNameNoIdAreWrittenBackAsTheyStood) {
    TempDir dir;
    const auto space = id(1), person = id(2);
    const auto key = mb::sent_key(space, person);
    std::string upper = hex(id(0x5c));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::set<std::string> texts{hex(id(0x30)), hex(id(0xf0)), upper, hex(id(0x61)).substr(2), "word",
                                      "\"quoted\"", ""};
    std::string file = "{\"" + key + "\":[";
    for (const auto& t : texts) file += (t == *texts.begin() ? "" : ",") + nlohmann::json(t).dump();
    file += "],\"odd key\":[]}";
    ASSERT_EQ(mb::records_json(mb::Records{{key, texts}, {"odd key", {}}}), file);
    write_file(dir / "mailbox" / "sent.json", file);
    auto m = mb::Mailbox::load(dir / "mailbox");
    EXPECT_EQ(m->records(), (mb::Records{{key, texts}, {"odd key", {}}}));
    EXPECT_EQ(m->not_sent(space, person, {id(0x30), id(0x5c), id(0x61)}), (std::set<mb::Id32>{id(0x5c), id(0x61)}));
    // A growth writes the file again: the new ids fall in among the texts.
    std::vector<mb::Id32> more;
    for (int n = 0; n < 300; ++n) more.push_back(id(static_cast<std::uint8_t>(n % 256)));
    m->mark_sent(space, person, more);
    ASSERT_TRUE(m->flush_sent());
    auto want = texts;
    for (const auto& i : more) want.insert(hex(i));
    EXPECT_EQ(m->records().at(key), want);
    EXPECT_EQ(read_file(dir / "mailbox" / "sent.json"), mb::records_json(m->records()));
    // Byte for byte what the JSON library writes of the same records.
    EXPECT_EQ(read_file(dir / "mailbox" / "sent.json"), nlohmann::json(m->records()).dump());
    EXPECT_EQ(mb::records_from_json(read_file(dir / "mailbox" / "sent.json")), m->records());
    EXPECT_TRUE(m->not_sent(space, person, more).empty());
}

// sent.json as the JSON library reads it: the reference for the mailbox's
// own reader of the compact form it writes.
std::optional<mb::SentRecords> library_reading(std::string_view text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    mb::SentRecords out;
    for (const auto& [key, ids] : doc.items()) {
        if (!ids.is_array()) return std::nullopt;
        auto& record = out[key];
        for (const auto& one : ids) {
            if (!one.is_string()) return std::nullopt;
            mb::add_text(record, one.get<std::string>());
        }
    }
    return out;
}

// The compact form is read without a document tree; every other text
// (spaces, escapes, keys out of order or twice, other values, cut short)
// reads exactly as the JSON library reads it.
TEST(MailboxRecords, SentJsonReadsAsTheJsonLibraryReadsIt) {
    const std::string a = hex(id(0x0a)), b = hex(id(0xb0)), c = hex(id(0xc3));
    const std::string key = mb::sent_key(id(1), id(2)), later = mb::sent_key(id(3), id(2));
    const std::vector<std::string> texts{
        "{}",
        "{\"" + key + "\":[]}",
        "{\"" + key + "\":[\"" + b + "\",\"" + a + "\"],\"" + later + "\":[\"" + c + "\",\"word\",\"\"]}",
        "{\"" + key + "\":[\"" + a + "\",\"" + a + "\"]}",
        "{\"\":[\"" + a + "\"],\"odd key\":[\"" + b.substr(1) + "\"]}",
        "{\"" + later + "\":[\"" + a + "\"],\"" + key + "\":[\"" + b + "\"]}",
        "{\"" + key + "\":[\"" + a + "\"],\"" + key + "\":[\"" + b + "\"]}",
        "{ \"" + key + "\" : [ \"" + a + "\" ] }",
        "{\"" + key + "\":[\"\\u0041\",\"\\\"q\\\"\"]}",
        "{\"" + key + "\":[\"caf\xc3\xa9\"]}",
        "{\"" + key + "\":[\"" + a + "\",]}",
        "{\"" + key + "\":[\"" + a + "\"]",
        "{\"" + key + "\":[\"" + a + "\"]}x",
        "{\"" + key + "\":[1]}",
        "{\"" + key + "\":\"" + a + "\"}",
        "[]",
        "",
    };
    for (const auto& text : texts) EXPECT_EQ(mb::sent_from_json(text), library_reading(text)) << text;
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

// The system's own file operations, counting the writes of sent.json and
// holding the first one in its rename until let go.
struct HeldSentWrites final : velkaron_platform::file_ops::FileOps {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = true;
    bool holding = false;
    int renames = 0;
    velkaron_platform::file_ops::Result<void> rename(const velkaron_platform::file_ops::Path& from,
                                                     const velkaron_platform::file_ops::Path& to) override {
        if (to.filename() == "sent.json") {
            std::unique_lock l(lock);
            ++renames;
            holding = true;
            changed.notify_all();
            changed.wait(l, [&] { return !hold; });
            holding = false;
        }
        return FileOps::rename(from, to);
    }
    bool wait_holding() {
        std::unique_lock l(lock);
        return changed.wait_for(l, std::chrono::seconds(10), [&] { return holding; });
    }
    void let_go() {
        std::lock_guard l(lock);
        hold = false;
        changed.notify_all();
    }
};

TEST(MailboxRecords, GrowthsDuringAWriteOfSentJsonGoIntoOneMoreWrite) {
    TempDir dir;
    HeldSentWrites ops;
    auto m = mb::Mailbox::load(dir.path(), ops);
    const auto space = id(1), person = id(2);
    // The first growth writes in its own thread, held at its rename.
    std::thread first([&] { m->mark_sent(space, person, {id(3)}); });
    ASSERT_TRUE(ops.wait_holding());
    // A burst while it is held: each records its id and returns at once.
    std::vector<mb::Id32> burst;
    for (std::uint8_t n = 10; n < 60; ++n) {
        burst.push_back(id(n));
        m->mark_sent(space, person, {id(n)});
    }
    EXPECT_EQ(m->not_sent(space, person, burst), std::set<mb::Id32>{});
    EXPECT_EQ(ops.renames, 1);
    ops.let_go();
    first.join();
    EXPECT_TRUE(m->flush_sent());
    // The writer that was held wrote the whole burst once more, and only once.
    EXPECT_EQ(ops.renames, 2);
    EXPECT_EQ(m->sent_writes(), 2u);
    EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());
    EXPECT_EQ(m->records().at(mb::sent_key(space, person)).size(), 51u);
}

// Ids apart for every number below 2^32.
mb::Id32 numbered(std::uint32_t n) {
    mb::Id32 out{};
    for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(n >> (24 - 8 * b));
    return out;
}

// sent.json holding the ids numbered 0 up to `count` under one record.
void write_sent(const fs::path& dir, const std::string& key, std::uint32_t count) {
    std::set<std::string> texts;
    for (std::uint32_t n = 0; n < count; ++n) texts.insert(hex(numbered(n)));
    fs::create_directories(dir);
    write_file(dir / "sent.json", mb::records_json(mb::Records{{key, texts}}));
}

// The file of every id ever sent is rewritten once it lacks an eighth of
// them, not at every growth: over a long conversation it takes about eight
// times each id, and a crash loses at most that share, sent again.
TEST(MailboxRecords, SentJsonIsRewrittenOnceItLacksAnEighthOfTheIds) {
    TempDir dir;
    const auto space = id(1), person = id(2);
    const auto key = mb::sent_key(space, person);
    write_sent(dir.path(), key, 800);
    auto m = mb::Mailbox::load(dir.path());
    // 800 held: the 115th new id is the first the file lacks an eighth with.
    for (std::uint32_t n = 800; n < 914; ++n) m->mark_sent(space, person, {numbered(n)});
    EXPECT_EQ(m->sent_writes(), 0u);
    m->mark_sent(space, person, {numbered(914)});
    EXPECT_EQ(m->sent_writes(), 1u);
    EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());
    // What is left waits for the share or a flush.
    m->mark_sent(space, person, {numbered(915)});
    EXPECT_EQ(m->sent_writes(), 1u);
    EXPECT_TRUE(m->flush_sent());
    EXPECT_EQ(m->sent_writes(), 2u);
    EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());

    // A conversation from nothing, one id a growth: what is written in all
    // stays within ten times the last file, in some sixty rewrites.
    TempDir other;
    auto fresh = mb::Mailbox::load(other.path());
    std::uint64_t bytes = 0, writes = 0;
    for (std::uint32_t n = 0; n < 10'000; ++n) {
        fresh->mark_sent(space, person, {numbered(n)});
        if (fresh->sent_writes() == writes) continue;
        writes = fresh->sent_writes();
        bytes += fs::file_size(other / "sent.json");
    }
    EXPECT_TRUE(fresh->flush_sent());
    bytes += fs::file_size(other / "sent.json");
    const auto last = fs::file_size(other / "sent.json");
    EXPECT_LE(bytes, 10 * last);
    EXPECT_LE(fresh->sent_writes(), 80u);
    EXPECT_EQ(fresh->records().at(key).size(), 10'000u);
}

// A writer does not go on to rewrite the file for what came while it
// wrote unless that makes a rewrite due: back to back, while messages kept
// coming, it rewrote the whole file again and again.
TEST(MailboxRecords, AGrowthDuringAWriteWaitsUnlessTheFileThenLacksAnEighth) {
    TempDir dir;
    HeldSentWrites ops;
    const auto space = id(1), person = id(2);
    write_sent(dir.path(), mb::sent_key(space, person), 800);
    auto m = mb::Mailbox::load(dir.path(), ops);
    std::vector<mb::Id32> due;
    for (std::uint32_t n = 800; n < 915; ++n) due.push_back(numbered(n));
    std::thread first([&] { m->mark_sent(space, person, due); });
    ASSERT_TRUE(ops.wait_holding());
    m->mark_sent(space, person, {numbered(915)});
    ops.let_go();
    first.join();
    EXPECT_EQ(ops.renames, 1);
    EXPECT_TRUE(m->flush_sent());
    EXPECT_EQ(ops.renames, 2);
    EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());
}

TEST(MailboxRecords, GrowthsOnARuntimeAreWrittenOffItsThreadsAndFlushedBeforeTheEnd) {
    TempDir dir;
    velkaron_platform::runtime::Runtime runtime{2, "sent-test"};
    {
        auto m = mb::Mailbox::load(dir.path());
        const auto space = id(1), person = id(2);
        runtime.handle().block_on([&]() -> asio::awaitable<void> {
            for (std::uint8_t n = 0; n < 100; ++n) m->mark_sent(space, person, {id(n)});
            co_return;
        }());
        EXPECT_TRUE(m->flush_sent());
        EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());
        EXPECT_LE(m->sent_writes(), 100u);
        runtime.handle().block_on([&]() -> asio::awaitable<void> {
            m->mark_sent(space, person, {id(200)});
            co_return;
        }());
        // Dropped now, the mailbox writes what it holds before it goes.
    }
    auto again = mb::Mailbox::load(dir.path());
    EXPECT_EQ(again->records().at(mb::sent_key(id(1), id(2))).size(), 101u);
    runtime.shutdown(std::chrono::seconds(2));
}

// On a runtime a growth waits for its moment before sent.json is written:
// a conversation under way rewrites the file every so often, not once a
// message. A flush and the mailbox's end do not wait for that moment.
TEST(MailboxRecords, GrowthsOnARuntimeWaitForTheirMomentAndAFlushWritesThemAtOnce) {
    TempDir dir;
    velkaron_platform::runtime::Runtime runtime{2, "sent-test"};
    const auto space = id(1), person = id(2);
    {
        auto m = mb::Mailbox::load(dir.path());
        m->set_save_delay(std::chrono::hours(1));
        runtime.handle().block_on([&]() -> asio::awaitable<void> {
            for (std::uint8_t n = 0; n < 100; ++n) m->mark_sent(space, person, {id(n)});
            co_return;
        }());
        EXPECT_EQ(m->sent_writes(), 0u);
        EXPECT_FALSE(fs::exists(dir / "sent.json"));
        EXPECT_TRUE(m->flush_sent());
        EXPECT_EQ(m->sent_writes(), 1u);
        EXPECT_EQ(mb::records_from_json(read_file(dir / "sent.json")), m->records());
        runtime.handle().block_on([&]() -> asio::awaitable<void> {
            m->mark_sent(space, person, {id(200)});
            co_return;
        }());
        EXPECT_EQ(m->sent_writes(), 1u);
        // Dropped with a write waiting: the mailbox writes it before it goes.
    }
    EXPECT_EQ(mb::Mailbox::load(dir.path())->records().at(mb::sent_key(space, person)).size(), 101u);
    {
        // A short moment: the waiting write comes by itself, once for the burst.
        auto m = mb::Mailbox::load(dir.path());
        m->set_save_delay(std::chrono::milliseconds(20));
        runtime.handle().block_on([&]() -> asio::awaitable<void> {
            for (std::uint8_t n = 100; n < 150; ++n) m->mark_sent(space, person, {id(n)});
            co_return;
        }());
        const auto on_disk = [&] { return mb::records_from_json(read_file(dir / "sent.json")) == m->records(); };
        // The file is in place a moment before its write is counted.
        const auto written = [&] { return on_disk() && m->sent_writes() >= 1u; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!written() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(on_disk());
        EXPECT_EQ(m->records().at(mb::sent_key(space, person)).size(), 151u);
        // A slow machine may see the moment pass within the burst: a write
        // or two, never one a growth.
        EXPECT_GE(m->sent_writes(), 1u);
        EXPECT_LE(m->sent_writes(), 2u);
    }
    runtime.shutdown(std::chrono::seconds(2));
}

// A crash at every step of saving one growth leaves sent.json whole: the
// records before it or after it, never a part; and once mark_sent has
// returned (no runtime on the calling thread) the new records are on disk.
TEST(MailboxRecords, ACrashWhileSavingLeavesTheOldOrTheNewSentJsonWhole) {
    const fs::path dir = "/data/mailbox";
    const auto space = id(1), person = id(2);
    std::string before_text, after_text;
    {
        mb::Records before{{mb::sent_key(space, person), {hex(id(3)), hex(id(4))}}};
        mb::Records after = before;
        after[mb::sent_key(space, person)].insert(hex(id(5)));
        after[mb::sent_key(space, person)].insert(hex(id(6)));
        before_text = mb::records_json(before);
        after_text = mb::records_json(after);
    }
    const auto run = [&](std::optional<std::uint64_t> crash_after) {
        MemFs fs;
        fs.mkdirs(dir);
        fs.put(dir / "sent.json", MemFs::Bytes(before_text.begin(), before_text.end()));
        auto m = mb::Mailbox::load(dir, fs);
        if (crash_after) fs.crash_after(*crash_after);
        m->mark_sent(space, person, {id(5), id(6)});
        const auto crashed = fs.crashed();
        const auto on_disk = fs.image().content(dir / "sent.json");
        const std::string text = on_disk ? std::string(on_disk->begin(), on_disk->end()) : "(none)";
        return std::pair{crashed, text};
    };
    const auto [whole_crashed, whole] = run(std::nullopt);
    ASSERT_FALSE(whole_crashed);
    EXPECT_EQ(whole, after_text);
    for (std::uint64_t n = 0; n < 40; ++n) {
        const auto [crashed, text] = run(n);
        if (!crashed) break;
        EXPECT_TRUE(text == before_text || text == after_text) << "crash after " << n << ": " << text;
    }
}

}  // namespace mailbox_records_test
