// The mailbox store: deposits and their limits, fetches, acknowledgements,
// sweeps, tokens, its files and its numbering across restarts.

#include <gtest/gtest.h>

#include "velkarond/mailbox/store.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/mailbox_answer.hpp"

namespace mailbox_store_test {

namespace mb = velkarond::mailbox;
using velkarond::tests::mailbox_doubles::token;
// A key of 32 equal bytes, so device(1) and device(2) differ in every byte and their hex text is
// easy to rebuild in a test.
mb::DeviceKey device(std::uint8_t n) { return velkarond::tests::mailbox_doubles::filled<32>(n); }

std::vector<std::uint8_t> envelope(std::size_t size, std::uint8_t fill = 0xe0) {
    return std::vector<std::uint8_t>(size, fill);
}

// Half a day into day 20000. The few hundred seconds that tests add stay inside that day, so the
// daily counts do not start afresh in the middle of a test.
constexpr std::uint64_t noon = 20'000 * mb::seconds_a_day + 43'200;

// The tokens must differ from each other: a repeated one would answer Already and fail the check.
// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// a store cannot do.
mb::Store with_tokens(const fs::path& dir, std::initializer_list<std::uint8_t> tokens) {
    auto store = mb::Store::load(dir);
    for (auto n : tokens) EXPECT_EQ(store.register_token(token(n)), mb::Registered::Now);
    return store;
}

// Takes the numbers in the order held() yields them; the callers compare against ascending lists,
// so that order is checked too.
std::vector<std::uint64_t> held_numbers(const mb::Store& store) {
    std::vector<std::uint64_t> out;
    for (const auto& [seq, _] : store.held()) out.push_back(seq);
    return out;
}

TEST(MailboxStore, EnvelopeSizesAndTokens) {
    TempDir dir;
    auto store = with_tokens(dir.path(), {1});
    struct Case {
        std::size_t size;
        std::uint8_t token;
        std::expected<std::uint64_t, mb::Refused> want;
    };
    // Token 2 is never registered. Its empty and 1025-byte envelopes answer BadSize, not
    // NotActive, so the size is judged before the token. The order of the last cases counts as
    // well: the first accepted deposit gets number 1, which shows that the five refusals before it
    // used up none.
    const std::vector<Case> cases{
        {0, 1, std::unexpected(mb::Refused::BadSize)},    {1025, 1, std::unexpected(mb::Refused::BadSize)},
        {0, 2, std::unexpected(mb::Refused::BadSize)},    {1025, 2, std::unexpected(mb::Refused::BadSize)},
        {1, 2, std::unexpected(mb::Refused::NotActive)},  {1, 1, 1},
        {1024, 1, 2},
    };
    // The token is cast to int because a uint8_t would be printed as a character.
    for (const auto& c : cases)
        EXPECT_EQ(store.deposit(token(c.token), envelope(c.size), noon), c.want) << c.size << " " << int(c.token);
    EXPECT_EQ(held_numbers(store), (std::vector<std::uint64_t>{1, 2}));
}

TEST(MailboxStore, OwnLimitsCountPerTokenAndHostedLimitsTheWholeStore) {
    TempDir dir;
    auto own = with_tokens(dir / "own", {1, 2});
    // 256 waiting envelopes fill token 1. The next one is refused although all of them fall on the
    // same day and are small, while token 2 still has room.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(own.deposit(token(1), envelope(10), noon + i));
    EXPECT_EQ(own.deposit(token(1), envelope(10), noon + 300), std::unexpected(mb::Refused::Full));
    EXPECT_TRUE(own.deposit(token(2), envelope(10), noon + 300));

    auto hosted = with_tokens(dir / "hosted", {1, 2});
    hosted.set_hosted();
    // The first limit is on waiting envelopes, the second on a day's deposits; here only the first
    // is set.
    const mb::Limits limits{100, std::nullopt};
    // The tokens alternate, so each has 50 envelopes when the store reaches 100. Both are then
    // refused, which a limit counted per token would not do.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(hosted.deposit_within(token(1 + i % 2), envelope(10), noon, limits));
    EXPECT_EQ(hosted.deposit_within(token(1), envelope(10), noon, limits), std::unexpected(mb::Refused::Full));
    EXPECT_EQ(hosted.deposit_within(token(2), envelope(10), noon, limits), std::unexpected(mb::Refused::Full));
}

TEST(MailboxStore, DailyCountsEndAtMidnight) {
    TempDir dir;
    auto store = with_tokens(dir.path(), {1, 2});
    // Ten seconds before day 20001 begins, so late + 10 is the first second of the new day.
    const std::uint64_t late = 20'001 * mb::seconds_a_day - 10;
    // No waiting limit here: token 1 holds 1024 envelopes, and only the daily count can refuse the
    // next.
    const mb::Limits limits{std::nullopt, 1024};
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(store.deposit_within(token(1), envelope(5), late, limits));
    // Accepted while token 1 has used up its day, so the daily count is kept per token.
    ASSERT_TRUE(store.deposit_within(token(2), envelope(5), late, limits));
    EXPECT_EQ(store.deposit_within(token(1), envelope(5), late, limits), std::unexpected(mb::Refused::Full));
    ASSERT_TRUE(store.deposit_within(token(1), envelope(5), late + 10, limits));
    EXPECT_EQ(store.saved().day, 20'001u);
    // The change of day empties the whole map, not only the depositor's entry: token 2's count
    // from the day before is gone, and token 1 starts again at 1.
    EXPECT_EQ(store.saved().deposits, (std::map<std::string, std::uint32_t>{{mb::token_hex(token(1)), 1}}));
}

TEST(MailboxStore, AcknowledgementsAreClampedAndSweepKeepsWhatASlowDeviceLacks) {
    TempDir dir;
    auto store = with_tokens(dir.path(), {1});
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(store.deposit(token(1), envelope(3), noon));
    // Only numbers up to 7 have been given out, so 10 is cut to 7. Kept as 10, it would cover
    // envelopes 8 to 10 before they were deposited.
    store.ack(device(0xa), 10, noon);
    EXPECT_EQ(store.saved().fetchers.at(velkaron_encoding::text::hex(device(0xa))).acked, 7u);
    // A lower number than before is ignored; an acknowledgement does not move back.
    store.ack(device(0xa), 3, noon);
    EXPECT_EQ(store.saved().fetchers.at(velkaron_encoding::text::hex(device(0xa))).acked, 7u);
    EXPECT_TRUE(store.held().empty());

    // A at 5 and B at 2: 1 and 2 go; once B is gone for 30 days, 3 to 5 go too.
    TempDir two;
    auto s = with_tokens(two.path(), {1});
    s.set_hosted();  // no keep by age to mix in
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(s.deposit(token(1), envelope(3), noon));
    // B is the only fetcher known at this point, so its acknowledgement alone lets 1 and 2 go.
    s.ack(device(0xb), 2, noon);
    // A hundred seconds short of thirty days after B's last call, so B still counts and holds back
    // 3 to 5.
    s.ack(device(0xa), 5, noon + mb::thirty_days - 100);
    // The lowest acknowledged number among the fetchers decides: the smaller of 2 and 5 is 2, so 3
    // and up stay.
    EXPECT_EQ(held_numbers(s), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
    // An envelope's file is named by its number and goes together with it.
    EXPECT_FALSE(fs::exists(two / "2"));
    s.fetch(device(0xa), 0, noon + mb::thirty_days);  // a fetch does not sweep
    // Exactly thirty days after B's acknowledgement B is dropped, so the bound is inclusive. A's 5
    // is then the lowest, and only 6 and 7 remain.
    s.sweep(noon + mb::thirty_days);
    EXPECT_EQ(held_numbers(s), (std::vector<std::uint64_t>{6, 7}));
    EXPECT_FALSE(s.saved().fetchers.contains(velkaron_encoding::text::hex(device(0xb))));
}

TEST(MailboxStore, WithoutFetchersTheOwnStoreDropsOldEnvelopesAndAHostedOneKeepsThem) {
    TempDir dir;
    auto own = with_tokens(dir / "own", {1});
    auto hosted = with_tokens(dir / "hosted", {1});
    hosted.set_hosted();
    ASSERT_TRUE(own.deposit(token(1), envelope(3), noon));
    // Empty limits leave the waiting and daily counts open; the default ceiling still applies.
    ASSERT_TRUE(hosted.deposit_within(token(1), envelope(3), noon, {}));
    // One second short of thirty days the envelope stays; at exactly thirty days the next sweep
    // takes it.
    own.sweep(noon + mb::thirty_days - 1);
    EXPECT_EQ(own.held().size(), 1u);
    own.sweep(noon + mb::thirty_days);
    hosted.sweep(noon + 10 * mb::thirty_days);
    EXPECT_TRUE(own.held().empty());
    EXPECT_EQ(hosted.held().size(), 1u);
}

TEST(MailboxStore, FetchPagesBySixtyFour) {
    TempDir dir;
    auto store = with_tokens(dir.path(), {1});
    // One more than a page holds, so the second page has a single envelope.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(store.deposit(token(1), envelope(3), noon));
    auto first = store.fetch(device(1), 0, noon);
    ASSERT_EQ(first.items.size(), 64u);
    EXPECT_TRUE(first.more);
    EXPECT_EQ(first.items.front().seq, 1u);
    // The number passed in is the last one already seen and is itself left out: after 64 the page
    // starts at 65.
    auto second = store.fetch(device(1), first.items.back().seq, noon);
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_FALSE(second.more);
    EXPECT_EQ(second.items.front().seq, 65u);
    EXPECT_EQ(second.items.front().token, token(1));
}

TEST(MailboxStore, TokensRegisterOnceAndRevokedStaysRevoked) {
    TempDir dir;
    auto store = mb::Store::load(dir.path());
    EXPECT_EQ(store.register_token(token(1)), mb::Registered::Now);
    const auto written = read_file(dir / "state.json");
    // With the file gone, a second registration that saved anything would bring it back. Its
    // absence below shows that Already writes nothing.
    fs::remove(dir / "state.json");
    EXPECT_EQ(store.register_token(token(1)), mb::Registered::Already);
    EXPECT_FALSE(fs::exists(dir / "state.json"));
    EXPECT_TRUE(store.revoke(token(1)));
    EXPECT_EQ(store.register_token(token(1)), mb::Registered::Revoked);
    EXPECT_FALSE(store.is_active(token(1)));
    EXPECT_TRUE(store.revoke(token(2)));  // never active: revoked all the same
    EXPECT_EQ(store.register_token(token(2)), mb::Registered::Revoked);
    EXPECT_TRUE(store.active().empty());
}

TEST(MailboxStore, StateFileIsCompactInItsKeyOrderAndOwnerOnly) {
    TempDir dir;
    auto store = with_tokens(dir.path(), {0xab});
    ASSERT_TRUE(store.deposit(token(0xab), envelope(4), noon));
    // Acknowledging 0 records the device as a fetcher without letting any envelope go. The extra
    // second tells the fetcher's time from the deposit's.
    store.ack(device(0x01), 0, noon + 1);
    const std::string t = mb::token_hex(token(0xab));
    const std::string d = velkaron_encoding::text::hex(device(0x01));
    EXPECT_EQ(read_file(dir / "state.json"),
              "{\"active\":[\"" + t + "\"],\"revoked\":[],\"last\":1,\"day\":20000,\"deposits\":{\"" + t +
                  "\":1},\"fetchers\":{\"" + d + "\":{\"at\":" + std::to_string(noon + 1) + ",\"acked\":0}}}");
    EXPECT_EQ(mode_of(dir / "state.json") & 0777, 0600u);
    EXPECT_EQ(mode_of(dir / "1") & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    EXPECT_FALSE(fs::exists(dir / "1.tmp"));
    // The envelope file: token, time little-endian, envelope.
    std::string want(16, static_cast<char>(0xab));
    // Byte i holds bits 8i to 8i + 7, lowest first. With 86,400 seconds a day, noon is
    // 1,728,043,200 or 0x66ffd8c0, so the file has c0 d8 ff 66 and four zero bytes between the 16
    // of the token and the 4 of the envelope.
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<char>((noon >> (8 * i)) & 0xff));
    want += std::string(4, static_cast<char>(0xe0));
    EXPECT_EQ(read_file(dir / "1"), want);
    EXPECT_EQ(mb::saved_from_json(read_file(dir / "state.json")), store.saved());
}

TEST(MailboxStore, StateThatIsNotWholeLoadsEmpty) {
    const std::string whole =
        R"({"fetchers":{},"day":3,"deposits":{},"last":4,"revoked":[],"active":["00112233445566778899aabbccddeeff"],"x":1})";
    // Keys in another order and an unknown key are no reason to refuse a state.
    ASSERT_TRUE(mb::saved_from_json(whole));
    EXPECT_EQ(mb::saved_from_json(whole)->last, 4u);
    // One case each for a missing key, a negative number, a token that is not text, a fetcher
    // without its acknowledged number, a count of 2^32 that no longer fits 32 bits, text that is
    // not JSON, and JSON that is not an object.
    for (const auto& bad : {
             std::string(R"({"active":[],"revoked":[],"last":1,"day":0,"deposits":{}})"),
             std::string(R"({"active":[],"revoked":[],"last":-1,"day":0,"deposits":{},"fetchers":{}})"),
             std::string(R"({"active":[1],"revoked":[],"last":1,"day":0,"deposits":{},"fetchers":{}})"),
             std::string(R"({"active":[],"revoked":[],"last":1,"day":0,"deposits":{},"fetchers":{"a":{"at":1}}})"),
             std::string(R"({"active":[],"revoked":[],"last":1,"day":0,"deposits":{"a":4294967296},"fetchers":{}})"),
             std::string("not json"),
             std::string("[]"),
         }) {
        EXPECT_FALSE(mb::saved_from_json(bad)) << bad;
    }
}

TEST(MailboxStore, StrayFilesAreLeftAloneAndNamesReadAsNumbers) {
    TempDir dir;
    // A whole envelope file: 16 bytes of token, 8 of time, then 3 of envelope. The zero bytes come
    // from a count because a plain literal would end at the first one.
    const std::string body = std::string(16, '\x01') + std::string(8, '\0') + "env";
    write_file(dir / "notes.txt", "hello");
    write_file(dir / "state.tmp", "{");
    write_file(dir / "7.tmp", body);
    // The name is a number, but 20 bytes are fewer than the 24 that token and time take, so it is
    // not loaded, nor is it deleted.
    write_file(dir / "12", std::string(20, 'x'));
    write_file(dir / "+3", body);
    write_file(dir / "5", body);
    write_file(dir / "-4", body);
    auto store = mb::Store::load(dir.path());
    // "+3" counts as 3, while "-4" and the .tmp names are no numbers.
    EXPECT_EQ(held_numbers(store), (std::vector<std::uint64_t>{3, 5}));
    EXPECT_TRUE(fs::exists(dir / "12"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    // Leading zeros and a plus sign are accepted. The largest value is 2^64 - 1; one more gives no
    // number instead of wrapping to 0.
    for (const auto& [name, want] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {"0", 0}, {"07", 7}, {"+9", 9}, {"", std::nullopt}, {"+", std::nullopt}, {"1a", std::nullopt},
             {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt}}) {
        EXPECT_EQ(mb::sequence_name(name), want) << name;
    }
}

TEST(MailboxStore, NumberingGoesOnAfterRestartsAndOlderStateFiles) {
    TempDir dir;
    {
        // The block ends this store's life before the next one loads the same folder.
        auto store = with_tokens(dir.path(), {1});
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.deposit(token(1), envelope(3, 0x10 + i), noon));
        store.ack(device(1), 3, noon);  // everything swept
        EXPECT_TRUE(store.held().empty());
    }
    // No envelope is left at this point, so this file, with last at 3, is the only record of the
    // numbers used.
    const auto old = read_file(dir / "state.json");
    {
        auto store = mb::Store::load(dir.path());
        EXPECT_EQ(store.deposit(token(1), envelope(3), noon), 4u);
        EXPECT_EQ(store.deposit(token(1), envelope(3), noon), 5u);
    }
    // An older state.json (last 3) while envelopes 4 and 5 are still held.
    write_file(dir / "state.json", old);
    // With 4 free, counting on from the file's 3 would give 4 and then 5, the number of a held
    // envelope. The next number has to be 6, above both the saved and the highest held one.
    fs::remove(dir / "4");
    auto store = mb::Store::load(dir.path());
    const auto held5 = read_file(dir / "5");
    // A different fill, so that writing over envelope 5 would show in the comparison below.
    EXPECT_EQ(store.deposit(token(1), envelope(3, 0x77), noon), 6u);
    EXPECT_EQ(read_file(dir / "5"), held5);
    // With no state.json at all, numbering starts above what is held.
    fs::remove(dir / "state.json");
    auto fresh = mb::Store::load(dir.path());
    EXPECT_EQ(fresh.saved().last, 6u);
}

TEST(MailboxStore, CeilingsOfActiveAndRevokedTokens) {
    TempDir dir;
    mb::Saved full;
    // The state is built by hand and loaded, which reaches both ceilings without thousands of
    // register and revoke calls.
    for (std::size_t i = 0; i < mb::revoked_most; ++i) {
        mb::Token t{};
        // The index is spread over two bytes to keep the tokens distinct: 300 gives 44 and 1. The
        // third byte, 1 or 2, keeps the active and revoked sets apart.
        t[0] = static_cast<std::uint8_t>(i);
        t[1] = static_cast<std::uint8_t>(i >> 8);
        t[2] = 1;
        if (i < mb::active_most) full.active.insert(mb::token_hex(t));
        t[2] = 2;
        full.revoked.insert(mb::token_hex(t));
    }
    write_file(dir / "state.json", mb::to_json(full));
    auto store = mb::Store::load(dir.path());
    // Also guards the setup: active is filled inside the loop over revoked_most, so active_most
    // must not be the larger of the two.
    ASSERT_EQ(store.active().size(), mb::active_most);
    EXPECT_EQ(store.register_token(token(0xff)), mb::Registered::TooMany);
    EXPECT_FALSE(store.is_active(token(0xff)));
    // A token never active no longer joins revoked; an active one still does.
    EXPECT_FALSE(store.revoke(token(0xfe)));
    EXPECT_EQ(store.saved().revoked.size(), mb::revoked_most);
    // The token leaves active and joins revoked even beyond that ceiling. The place it frees lets
    // the registration that was TooMany succeed below.
    EXPECT_TRUE(store.revoke(store.active().front()));
    EXPECT_EQ(store.saved().revoked.size(), mb::revoked_most + 1);
    EXPECT_EQ(store.register_token(token(0xff)), mb::Registered::Now);
}

TEST(MailboxStore, AStoreWithoutAWaitingLimitStillHoldsNoMoreThanItsCeiling) {
    // The ceiling has a default, so limits with nothing set are still bounded.
    EXPECT_EQ(mb::Limits{}.ceiling, 65'536u);
    TempDir dir;
    auto hosted = with_tokens(dir / "hosted", {1, 2});
    hosted.set_hosted();
    const mb::Limits none{std::nullopt, std::nullopt, 5};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(hosted.deposit_within(token(1 + i % 2), envelope(3), noon, none));
    EXPECT_EQ(hosted.deposit_within(token(2), envelope(3), noon, none), std::unexpected(mb::Refused::Full));
    // Number 6 would have been next; a refused deposit leaves no file.
    EXPECT_FALSE(fs::exists(dir / "hosted" / "6"));
    // The own store's per-token limits leave token 2 room, the ceiling none.
    auto own = with_tokens(dir / "own", {1, 2});
    const mb::Limits per_token{mb::own_waiting, mb::own_daily, 5};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(own.deposit_within(token(1), envelope(3), noon, per_token));
    EXPECT_EQ(own.deposit_within(token(2), envelope(3), noon, per_token), std::unexpected(mb::Refused::Full));
    // Taking one envelope makes room under the ceiling. The deposit gets 6: number 1 is not used
    // again, and the refusal above used none.
    own.taken(1);
    EXPECT_EQ(own.deposit_within(token(2), envelope(3), noon, per_token), 6u);
}

}  // namespace mailbox_store_test
