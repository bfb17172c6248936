// The recovery's two files read and written without a hub: the recovery
// under way (recovering.json) and the record of a finished one
// (recovered.json) with its updates; the short key of a removed device.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velkarond/recovering/recovered.hpp"
#include "velkarond/recovering/under.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace recovering = velkarond::recovering;
using recovering::Recovered;
using recovering::Under;

// A view without a copy, so the text must outlive its use. A temporary string in the argument is
// fine, as it lives until the end of the full expression and the reader has returned by then.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Twenty-three times "abandon", then "art". Nothing in it needs escaping in JSON, so the tests can
// splice it unchanged into the text they expect.
const std::string words24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

// The cases fix the reader's rules: `words` must be there once and be a string, and other known
// fields may be missing but must have the right type when present. Unknown keys are passed over
// with whatever they hold. White space may surround the object, but other text after it refuses
// the whole.
TEST(RecoveringUnder, TheReaderGivesARecordOrNone) {
    struct Case {
        const char* name;
        std::string text;
        bool record;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"not an object", "[]", false},
        {"no words", R"({"identity":null,"entry":null,"forgotten":[],"finishing":false})", false},
        {"only words", R"({"words":"a b"})", true},
        {"words not a string", R"({"words":5})", false},
        {"words twice", R"({"words":"a","words":"b"})", false},
        {"identity a number", R"({"words":"a","identity":1})", false},
        {"forgotten not a list", R"({"words":"a","forgotten":"x"})", false},
        {"forgotten holds a number", R"({"words":"a","forgotten":["x",2]})", false},
        {"finishing a string", R"({"words":"a","finishing":"yes"})", false},
        {"a key it does not know", R"({"later":{"x":[1,2]},"words":"a"})", true},
        {"white space around", " \n{ \"words\" : \"a\" }\n", true},
        {"cut short", R"({"words":"a")", false},
        {"something after", R"({"words":"a"} x)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recovering::read_under(bytes_of(c.text)).has_value(), c.record) << c.name;
    }
    // Checks the values and not just the acceptance: fields missing from the text come out empty,
    // unset or false, the same state as a record fresh from `with_words`.
    const auto only = recovering::read_under(bytes_of(R"({"words":"a b"})"));
    ASSERT_TRUE(only);
    EXPECT_EQ(only->words.view(), "a b");
    EXPECT_FALSE(only->identity);
    EXPECT_FALSE(only->entry);
    EXPECT_TRUE(only->forgotten.empty());
    EXPECT_FALSE(only->finishing);
}

TEST(RecoveringUnder, TheWrittenFormIsCompactInFieldOrderAndReadsBackEqual) {
    // A fresh record still writes every field, with null for an unset text and `[]` for an empty
    // list. The exact comparison makes any change of order, spacing or names show up here.
    auto record = Under::with_words(words24);
    EXPECT_EQ(std::string(recovering::under_text(record).view()),
              "{\"words\":\"" + words24 + "\",\"identity\":null,\"entry\":null,\"forgotten\":[],\"finishing\":false}");
    record.identity = std::string(64, 'a');
    record.entry = "0a0b";
    record.forgotten = {std::string(64, '1'), std::string(64, '2')};
    record.finishing = true;
    const auto text = recovering::under_text(record);
    EXPECT_EQ(std::string(text.view()), "{\"words\":\"" + words24 + "\",\"identity\":\"" + std::string(64, 'a') +
                                            "\",\"entry\":\"0a0b\",\"forgotten\":[\"" + std::string(64, '1') +
                                            "\",\"" + std::string(64, '2') + "\"],\"finishing\":true}");
    // The comparison with `record` covers the whole struct, so a field that is written but not
    // read back would fail here.
    const auto back = recovering::read_under(text.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
    // Texts that need escaping come back as they were.
    auto odd = Under::with_words("a\"b\\c\n\x01");
    odd.identity = "\t";
    const auto again = recovering::read_under(recovering::under_text(odd).bytes());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, odd);
}

// The text is cut to sixteen digits before it is decoded, and the result must be exactly eight
// bytes. That is why 17 digits pass although their number is odd, while 14 decode cleanly to seven
// bytes and are still refused.
TEST(RecoveringUnder, ShortKeyReadsTheFirstSixteenDigits) {
    struct Case {
        std::string text;
        std::optional<std::array<std::uint8_t, 8>> key;
    };
    const std::array<std::uint8_t, 8> first{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const std::string digits = "0123456789abcdef";
    const std::vector<Case> cases = {
        {digits + std::string(48, 'f'), first},  // 64 digits
        {digits + "f", first},                   // 17: cut to 16 first
        {digits, first},                         // 16
        {digits.substr(0, 15), std::nullopt},    // 15: odd
        {digits.substr(0, 14), std::nullopt},    // 7 bytes
        {"0123456789abcdeg", std::nullopt},      // not hex
        {"0123456789ABCDEF", first},             // either case
    };
    for (const auto& c : cases) EXPECT_EQ(recovering::short_key(c.text), c.key) << c.text;
}

// Length and digits are checked separately here. 62 digits are valid hex but make just 31 bytes,
// 63 and 65 are odd, and the last text has the right length with one character that is not hex.
TEST(RecoveringUnder, IdentityBytesAreSixtyFourHexDigits) {
    const std::string id(64, 'a');
    EXPECT_TRUE(recovering::identity_bytes(id));
    EXPECT_TRUE(recovering::identity_bytes(std::string(64, 'A')));
    EXPECT_FALSE(recovering::identity_bytes(id.substr(0, 63)));
    EXPECT_FALSE(recovering::identity_bytes(id + "a"));
    EXPECT_FALSE(recovering::identity_bytes(id.substr(0, 62)));
    EXPECT_FALSE(recovering::identity_bytes(std::string(63, 'a') + "x"));
}

// ---- recovered.json ----

Recovered full_record() {
    Recovered r;
    r.pair_again = {std::string(64, '1')};
    r.forgotten = {std::string(64, '2'), std::string(64, '3')};
    r.lost_at = 1000;
    r.finished_ms = 2000;
    r.answered = {std::string(64, '4')};
    r.got = {std::string(64, '5')};
    r.kept_seen = {std::string(64, '6')};
    r.undone = {{"b", "c"}, {"a", "d"}};
    r.owed = {{"z", {"p", "q"}}, {"y", {}}};
    r.handing = recovering::Handing{.identity = "i",
                                    .root = "r",
                                    .port = 7171,
                                    .guardians = {{.persona = "p1", .space = "s1", .person = "g1"},
                                                  {.persona = "p2", .space = "s2", .person = std::nullopt}}};
    return r;
}

TEST(RecoveredRecord, GoldenBytesOfAFullRecord) {
    const auto text = recovering::recovered_text(full_record());
    // The maps come out sorted by key, "a" before "b" and "y" before "z", though the record was
    // filled the other way round. A guardian without a person is written with an explicit null,
    // and an owed entry without names as `[]`.
    EXPECT_EQ(text,
              "{\"pair_again\":[\"" + std::string(64, '1') + "\"],\"forgotten\":[\"" + std::string(64, '2') +
                  "\",\"" + std::string(64, '3') + "\"],\"lost_at\":1000,\"finished_ms\":2000,\"answered\":[\"" +
                  std::string(64, '4') + "\"],\"got\":[\"" + std::string(64, '5') + "\"],\"kept_seen\":[\"" +
                  std::string(64, '6') +
                  "\"],\"undone\":{\"a\":\"d\",\"b\":\"c\"},\"owed\":{\"y\":[],\"z\":[\"p\",\"q\"]},"
                  "\"handing\":{\"identity\":\"i\",\"root\":\"r\",\"port\":7171,\"guardians\":["
                  "{\"persona\":\"p1\",\"space\":\"s1\",\"person\":\"g1\"},"
                  "{\"persona\":\"p2\",\"space\":\"s2\",\"person\":null}]}}");
    EXPECT_EQ(recovering::read_recovered(bytes_of(text)), full_record());
    // An empty record leaves no key out. This text also serves as the yardstick for the rewritten
    // file in `EachUpdateChangesWhatItSays`.
    EXPECT_EQ(recovering::recovered_text(Recovered{}),
              "{\"pair_again\":[],\"forgotten\":[],\"lost_at\":null,\"finished_ms\":null,\"answered\":[],\"got\":[],"
              "\"kept_seen\":[],\"undone\":{},\"owed\":{},\"handing\":null}");
}

// At the top level `pair_again` alone is required. A hand-over needs its root and guardians, and a
// guardian needs its space. A repeated key is refused at the top and also inside `undone`. Numbers
// are checked for range: 65536 is one more than 16 bits can hold, and `lost_at` may not be
// negative.
TEST(RecoveredRecord, TheReaderRefusesWhatIsMissingRepeatedOrOfTheWrongType) {
    struct Case {
        const char* name;
        std::string text;
        bool record;
    };
    // The guardian has no `person` and the hand-over built from it has no `port`. The accepted
    // case that uses them thus shows that both may be left out, not just be null.
    const std::string g = R"({"persona":"p","space":"s"})";
    const std::string h = R"({"identity":"i","root":"r","guardians":[)" + g + "]}";
    const std::vector<Case> cases = {
        {"only pair_again", R"({"pair_again":[]})", true},
        {"no pair_again", R"({"forgotten":[]})", false},
        {"not JSON", "{", false},
        {"a hand-over", R"({"pair_again":[],"handing":)" + h + "}", true},
        {"a hand-over without root", R"({"pair_again":[],"handing":{"identity":"i","guardians":[]}})", false},
        {"a hand-over without guardians", R"({"pair_again":[],"handing":{"identity":"i","root":"r"}})", false},
        {"a guardian without space",
         R"({"pair_again":[],"handing":{"identity":"i","root":"r","guardians":[{"persona":"p"}]}})", false},
        {"a null hand-over", R"({"pair_again":[],"handing":null})", true},
        {"a key twice", R"({"pair_again":[],"pair_again":[]})", false},
        {"a key twice inside", R"({"pair_again":[],"undone":{"a":"b","a":"c"}})", false},
        {"lost_at a string", R"({"pair_again":[],"lost_at":"1"})", false},
        {"lost_at negative", R"({"pair_again":[],"lost_at":-1})", false},
        {"a port past 16 bits",
         R"({"pair_again":[],"handing":{"identity":"i","root":"r","port":65536,"guardians":[]}})", false},
        {"owed holding a string", R"({"pair_again":[],"owed":{"a":"b"}})", false},
        {"a key it does not know", R"({"pair_again":[],"later":1})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recovering::read_recovered(bytes_of(c.text)).has_value(), c.record) << c.name;
    }
    const auto only = recovering::read_recovered(bytes_of(R"({"pair_again":[]})"));
    ASSERT_TRUE(only);
    // Equality with a default record means that every missing field takes its default, not merely
    // that the text was accepted.
    EXPECT_EQ(*only, Recovered{});
    const auto guardian = recovering::read_recovered(bytes_of(R"({"pair_again":[],"handing":)" + h + "}"));
    ASSERT_TRUE(guardian && guardian->handing);
    EXPECT_FALSE(guardian->handing->guardians.at(0).person);
}

// The entry holds plain texts, and each is decoded when its id is asked for. A text that is not 64
// hex digits gives nothing and raises no error, so for `person_id` a missing person and an
// unreadable one look alike to the caller.
TEST(RecoveredRecord, NotHeardReadsItsIdsInEitherCase) {
    recovering::NotHeard g{.persona = std::string(64, 'A'), .space = std::string(63, 'a'), .person = std::nullopt};
    EXPECT_TRUE(g.persona_id());
    EXPECT_FALSE(g.space_id());
    EXPECT_FALSE(g.person_id());
    g.person = std::string(64, 'x');
    EXPECT_FALSE(g.person_id());
}

// `write` and `text` go round the library to the bare file, so a test can plant any text and see
// the exact bytes left behind. `write` makes no directory and reports no failure: a test must
// create `data_dir` first, or save a record into it.
class RecoveredFile : public ::testing::Test {
  protected:
    void write(const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // file before the next read. Binary mode keeps the bytes as given.
        std::ofstream(paths.recovered(), std::ios::binary) << text;
    }
    std::string text() { return read_file(paths.recovered()); }
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
};

TEST_F(RecoveredFile, UpdatesWithoutAFileWriteNothing) {
    namespace change = recovering::change;
    // One of each kind of change, including those that set something. None may bring a record into
    // being: an update works on an existing record and returns false without one.
    const std::vector<recovering::Change> all = {
        change::DropHanding{},   change::DropGuardianText{"p"}, change::DropListed{}, change::DropGuardian{},
        change::SetPort{7},      change::SetHanding{},          change::DropGuardians{{}},
        change::SetPairAgain{{}}, change::RecordUndo{}};
    for (const auto& c : all) EXPECT_FALSE(recovering::update_recovered(paths, c));
    EXPECT_FALSE(std::filesystem::exists(paths.recovered()));
    EXPECT_FALSE(recovering::kept(paths));
}

TEST_F(RecoveredFile, EachUpdateChangesWhatItSays) {
    namespace change = recovering::change;
    std::filesystem::create_directories(paths.data_dir);
    // The steps below share one file, and each starts from what the one before has left. Their
    // order therefore matters: the first drops rely on guardians "p1" and "p2" of the full record.
    recovering::save_recovered(paths, full_record());
    EXPECT_TRUE(recovering::kept(paths));

    // A port not given leaves the port; a given one sets it.
    ASSERT_TRUE(recovering::update_recovered(paths, change::SetPort{std::nullopt}));
    EXPECT_EQ(recovering::load_recovered(paths)->handing->port, 7171);
    ASSERT_TRUE(recovering::update_recovered(paths, change::SetPort{9}));
    EXPECT_EQ(recovering::load_recovered(paths)->handing->port, 9);

    // The persona is compared as text here, so an entry like "p1" that is no valid key can still
    // be removed.
    ASSERT_TRUE(recovering::update_recovered(paths, change::DropGuardianText{"p1"}));
    EXPECT_EQ(recovering::load_recovered(paths)->handing->guardians.size(), 1u);
    // The space given is "other" while the record says "s2", and the guardian still goes: the
    // persona decides the match.
    ASSERT_TRUE(recovering::update_recovered(
        paths, change::DropListed{{{.persona = "p2", .space = "other", .person = std::nullopt}}}));
    // The hand-over is still in the record, with an empty list. `kept` asks for at least one
    // guardian, so it is false already at this point.
    EXPECT_TRUE(recovering::load_recovered(paths)->handing->guardians.empty());
    EXPECT_FALSE(recovering::kept(paths)) << "a hand-over with nobody left";

    const recovering::Key32 persona{7};
    // `Key32{7}` sets the first byte and leaves the other 31 at zero, hence "07" followed by 62
    // zeros.
    const auto persona_hex = std::string("07") + std::string(62, '0');
    recovering::Handing handing{.identity = "i", .root = "r", .port = std::nullopt,
                                .guardians = {{.persona = persona_hex, .space = "s", .person = std::nullopt},
                                              {.persona = "x", .space = "s", .person = std::nullopt}}};
    ASSERT_TRUE(recovering::update_recovered(paths, change::SetHanding{handing}));
    EXPECT_TRUE(recovering::kept(paths));
    ASSERT_TRUE(recovering::update_recovered(paths, change::DropGuardian{persona}));
    EXPECT_EQ(recovering::load_recovered(paths)->handing->guardians.size(), 1u);
    // The earlier drop already removed the guardian, so the hand-over is set afresh to give the
    // form with a list something to remove. The entry "x", which is no key, must survive both.
    ASSERT_TRUE(recovering::update_recovered(paths, change::SetHanding{handing}));
    ASSERT_TRUE(recovering::update_recovered(paths, change::DropGuardians{{persona}}));
    EXPECT_EQ(recovering::load_recovered(paths)->handing->guardians.at(0).persona, "x");
    ASSERT_TRUE(recovering::update_recovered(paths, change::DropHanding{}));
    EXPECT_FALSE(recovering::load_recovered(paths)->handing);
    // With no hand-over a port changes nothing, and the file is still written.
    write(R"({"pair_again":[],"later":true})");
    // The update returns true because a record was read and written, not because something
    // changed. The file is built anew from the known fields.
    ASSERT_TRUE(recovering::update_recovered(paths, change::SetPort{5}));
    EXPECT_EQ(text(), recovering::recovered_text(Recovered{})) << "the unknown key is gone";

    ASSERT_TRUE(recovering::update_recovered(paths, change::SetPairAgain{{"k"}}));
    const auto paired = recovering::load_recovered(paths);
    EXPECT_EQ(paired->pair_again, std::vector<std::string>{"k"});
    // The record was empty before this step, so the time of finishing can only have come from
    // `SetPairAgain`.
    EXPECT_TRUE(paired->finished_ms && *paired->finished_ms > 0);

    // An undo with nobody owed adds no key to `owed`; keys come out sorted.
    const recovering::Key32 b{0xbb}, a{0xaa}, made{0xcc}, person{0xdd};
    // The later key 0xbb is recorded first, so finding 0xaa in front afterwards is the work of the
    // sorting and not of the order of the calls.
    ASSERT_TRUE(recovering::update_recovered(paths, change::RecordUndo{b, made, {}}));
    ASSERT_TRUE(recovering::update_recovered(paths, change::RecordUndo{a, made, {person, person}}));
    const auto undone = recovering::load_recovered(paths);
    ASSERT_EQ(undone->undone.size(), 2u);
    EXPECT_EQ(undone->undone.begin()->first.substr(0, 2), "aa");
    // Only the undo of 0xaa named somebody, so it has the one entry in `owed`, while both undos
    // are in `undone`.
    ASSERT_EQ(undone->owed.size(), 1u);
    EXPECT_EQ(undone->owed.begin()->second.size(), 2u) << "appending looks for no duplicate";
    EXPECT_LT(text().find("\"aa"), text().find("\"bb"));
}

TEST_F(RecoveredFile, AFileThatDoesNotReadIsNoRecord) {
    std::filesystem::create_directories(paths.data_dir);
    write("{\"pair_again\":");
    EXPECT_FALSE(recovering::load_recovered(paths));
    // An unreadable file is treated like a missing one: the update returns false and writes
    // nothing. The last check matters because writing a fresh record here would destroy what is
    // left of the old one.
    EXPECT_FALSE(recovering::update_recovered(paths, recovering::change::DropHanding{}));
    EXPECT_EQ(text(), "{\"pair_again\":");
}

}  // namespace
