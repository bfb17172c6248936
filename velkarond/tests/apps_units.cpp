// The application interface's pieces that need no hub: pages, the article
// rule, the name cleaning, the reply's size bound, the file handle table
// and the handle's hashed input.

#include <gtest/gtest.h>

#include "velkarond/apps/apps.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace apps = velkarond::apps;
using apps::Record;
using apps::Value;
using Bytes = std::vector<std::uint8_t>;

// Records {1: 0}, {1: 1} and so on, small enough that the cases using them are cut by start and
// limit and not by the size budget.
std::vector<Value> app_items(std::size_t n) {
    std::vector<Value> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(Record().with(1, std::uint64_t{i}));
    return out;
}

// A record whose encoding is exactly `size` bytes.
Value app_sized(std::size_t size) {
    // The search starts 16 bytes short, leaving room for the heads around the bytes: for 204'801
    // it begins at n = 204'785 and adds one until the whole record measures right. Where a longer
    // head makes the length jump past `size`, it throws, since growing further could never come
    // back to it.
    for (std::size_t n = size > 16 ? size - 16 : 0;; ++n) {
        Value v(Record().with(1, Bytes(n, 7)));
        if (v.encoded_len() == size) return v;
        if (v.encoded_len() > size) throw std::runtime_error("no record of that size");
    }
}

// One cut of a list: `request` holds the start in field 1 and the limit in field 2, and `next` is
// the start to ask for to get the following page.
struct AppsPageCase {
    const char* what;
    std::vector<Value> items;
    Record request;
    std::size_t taken;
    bool more;
    std::uint64_t next;
};

TEST(AppsPage, CutsAsAsked) {
    // `next` is the start plus what was taken, so 3 items from 3 give 6; a start beyond the end
    // comes back unchanged, as 14 does. In the budget cases no limit is given: 150'000 and 100'000
    // bytes do not fit one page together, so the first page ends after one item and the second
    // takes the other.
    const std::vector<AppsPageCase> cases{
        {"everything", app_items(10), Record(), 10, false, 10},
        {"limit 0 is none", app_items(10), Record().with(2, std::uint64_t{0}), 10, false, 10},
        {"start at the end", app_items(10), Record().with(1, std::uint64_t{10}), 0, false, 10},
        {"start beyond", app_items(10), Record().with(1, std::uint64_t{14}), 0, false, 14},
        {"limit 3", app_items(10), Record().with(2, std::uint64_t{3}), 3, true, 3},
        {"from 3, limit 3", app_items(10), Record().with(1, std::uint64_t{3}).with(2, std::uint64_t{3}), 3, true, 6},
        {"budget", {app_sized(150'000), app_sized(100'000)}, Record(), 1, true, 1},
        {"budget, second page", {app_sized(150'000), app_sized(100'000)}, Record().with(1, std::uint64_t{1}), 1, false, 2},
    };
    for (const auto& c : cases) {
        auto p = apps::page(c.items, c.request, 1, 2);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->items.size(), c.taken) << c.what;
        EXPECT_EQ(p->more, c.more) << c.what;
        EXPECT_EQ(p->next, c.next) << c.what;
    }
}

TEST(AppsPage, RefusesWhatCannotBeCut) {
    // An item that fits no page is refused by its index. An empty page with more to come would
    // name the same start again, and a caller following `next` would never get past it.
    const auto big = apps::page({app_sized(204'801), app_sized(10)}, Record(), 1, 2);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), apps::no(apps::TOO_LARGE, "item 0 is too large for a message on its own"));
    // Only items from the start on count against the budget, so a caller can step over the large
    // one.
    const auto skipped = apps::page({app_sized(204'801), app_sized(10)}, Record().with(1, std::uint64_t{1}), 1, 2);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->items.size(), 1u);
    for (const Value& bad : {Value(std::string("3")), Value(std::int64_t{-1})}) {
        const auto refused = apps::page(app_items(3), Record().with(1, bad), 1, 2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), apps::no(apps::MALFORMED, "field 1 is an unsigned integer"));
    }
    // The last two arguments say which fields hold start and limit, and the refusal names the
    // field by that number: here 6, not 2.
    const auto limit = apps::page(app_items(3), Record().with(6, std::string("x")), 5, 6);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().message, "field 6 is an unsigned integer");
}

TEST(AppsText, ArticleRule) {
    // The article goes by the first letter as spelled, not as spoken. That letter is made small,
    // but NASA keeps its capitals and later words stay as they are. É is made small too, yet does
    // not count as a vowel; an empty name still gives the article and its space.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Photo album", "a photo album"},
        {"Address Book", "an address Book"},
        {"NASA tools", "a NASA tools"},
        {"iPhone notes", "an iPhone notes"},
        {"", "a "},
        {"Élan", "a élan"},
        {"Orange", "an orange"},
    };
    for (const auto& [name, titled] : cases) EXPECT_EQ(apps::a_title(name), titled) << name;
}

TEST(AppsText, NamesAreCleaned) {
    const std::string hundred(100, 'x');
    const std::string fifty_nine(59, 'y');
    // Runs of white space become one space, the em space and the no-break space included. The
    // limit is 60 characters, not bytes: é with 59 z is 61 bytes and stays whole. The ends are
    // trimmed after the cut as well: 59 y, a space and zzz are cut to 60 characters, and the space
    // left at the end then goes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Notes\t  and   more  ", "Notes and more"},
        {hundred, std::string(60, 'x')},
        {fifty_nine + " zzz", fifty_nine},
        {"\xe2\x80\x83Word\xc2\xa0two", "Word two"},
        {std::string(61, 'z').replace(0, 2, "\xc3\xa9"), "\xc3\xa9" + std::string(59, 'z')},
        {" \t ", ""},
    };
    for (const auto& [raw, clean] : cases) EXPECT_EQ(apps::clean_name(raw), clean) << raw;
}

TEST(AppsReply, OneMessageAtMost) {
    // {0: 0, 2: bytes}: 1 + 1 + 1 + 1 + the bytes' head and body.
    const auto reply_of = [](std::size_t total) {
        for (std::size_t n = total - 16;; ++n) {
            Record r = Record().with(2, Bytes(n, 1));
            const auto bytes = apps::reply(r);
            // The length is worked out on a copy with the status field that reply() adds. The size
            // of `bytes` would not do: past the bound it is that of a short refusal, and the
            // search for 262'145 would never end.
            if (Record(r).with(0, std::uint64_t{0}).encoded_len() == total) return bytes;
        }
    };
    const auto fits = reply_of(262'144);
    EXPECT_EQ(fits.size(), 262'144u);
    const auto over = Record::decode(reply_of(262'145));
    ASSERT_TRUE(over);
    EXPECT_EQ(*over->uint(0), apps::TOO_LARGE);
    EXPECT_EQ(*over->text(1), "the answer would be larger than a message: ask for less");
    const auto refused = Record::decode(apps::reply(std::unexpected(apps::no_at(3, "no"))));
    ASSERT_TRUE(refused);
    // A refusal made with a position carries it in field 2, after status and message.
    EXPECT_EQ(*refused, Record().with(0, std::uint64_t{6}).with(1, std::string("no")).with(2, std::uint64_t{3}));
}

// The number's four bytes, lowest first, so different numbers give different handles: 258 starts
// 2, 1, 0, 0.
apps::Handle app_handle_no(std::uint32_t n) {
    apps::Handle h{};
    for (std::size_t i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return h;
}

TEST(AppsFiles, KeepsGoesAndBounds) {
    apps::Files files;
    const apps::Id a{1}, b{2};
    const Record ref = Record().with(1, std::uint64_t{1});
    files.keep(app_handle_no(1), a, ref, 1);
    // Keeping a known handle again changes neither its space nor its reference, but adds
    // connection 2 as a holder. An entry goes once its last holder is gone: after gone(1) handle 1
    // remains through connection 2, while handle 2 had no other holder.
    files.keep(app_handle_no(1), b, Record(), 2);
    EXPECT_EQ(files.size(), 1u);
    ASSERT_TRUE(files.get(app_handle_no(1), a));
    EXPECT_EQ(files.get(app_handle_no(1), a)->reference, ref);
    EXPECT_FALSE(files.get(app_handle_no(1), b)) << "the first space stays";
    files.keep(app_handle_no(2), a, ref, 1);
    files.gone(1);
    EXPECT_TRUE(files.get(app_handle_no(1), a)) << "connection 2 holds it too";
    EXPECT_FALSE(files.get(app_handle_no(2), a));
    files.gone(2);
    EXPECT_EQ(files.size(), 0u);

    // One more than fits: handle 0 makes room for the last, although connection 9, which holds it,
    // is not gone. A program can thus lose a handle while connected and has to have it entered
    // again.
    for (std::uint32_t n = 0; n < apps::Files::LIMIT + 1; ++n) files.keep(app_handle_no(n), a, ref, 9);
    EXPECT_EQ(files.size(), apps::Files::LIMIT);
    EXPECT_FALSE(files.get(app_handle_no(0), a)) << "the oldest went first";
    EXPECT_TRUE(files.get(app_handle_no(1), a));
    files.keep(app_handle_no(0), a, ref, 9);
    EXPECT_TRUE(files.get(app_handle_no(0), a)) << "entered anew";
}

TEST(AppsHandles, LengthsKeepSplitsApart) {
    velkaron_crypto::secret::Secret32 key;
    key.bytes()[0] = 5;
    // Joined without lengths, "sp" with 1, 2 and "sp", 1 with 2 are the same bytes, as are
    // "/bin/a" with "sp" and "/bin/as" with "p". The handles differ only if the input also tells
    // where each part ends.
    const Bytes label{'s', 'p'}, value{1, 2};
    const Bytes longer_label{'s', 'p', 1}, shorter_value{2};
    const auto one = apps::handle(key, "/bin/a", label, value);
    EXPECT_EQ(one, apps::handle(key, "/bin/a", label, value));
    EXPECT_NE(one, apps::handle(key, "/bin/b", label, value));
    EXPECT_NE(one, apps::handle(key, "/bin/a", longer_label, shorter_value));
    EXPECT_NE(one, apps::handle(key, "/bin/as", Bytes{'p'}, value));
    velkaron_crypto::secret::Secret32 other;
    EXPECT_NE(one, apps::handle(other, "/bin/a", label, value));
}

TEST(AppsProgram, PathsThatCannotBeTold) {
    // No process has the number 0 under /proc, so there is no link to read and no path is given.
    EXPECT_FALSE(apps::program_at("/proc/0/exe"));
    const auto self = apps::program_at("/proc/self/exe");
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->starts_with("/"));
    EXPECT_FALSE(apps::program_of(velkarond::transport::Peer{}));
    // A path that is no UTF-8 would turn lossy, and two programs could share it.
    TempDir dir;
    const auto link = dir.path() / "exe";
    // The bytes ff and fe occur in no UTF-8 text. The link's target need not exist, since it is
    // the link itself that is read.
    std::filesystem::create_symlink("/opt/prog\xff\xfe", link);
    EXPECT_FALSE(apps::program_at(link.string()));
    const auto deleted = dir.path() / "gone";
    // Linux adds this ending to the link of a running program whose file was removed. It stays
    // part of the path, so such a program does not pass for the one at /opt/prog.
    std::filesystem::create_symlink("/opt/prog (deleted)", deleted);
    EXPECT_EQ(apps::program_at(deleted.string()), "/opt/prog (deleted)");
}

}  // namespace
