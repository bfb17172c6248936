// Paged lists on the answering side and client paging.
#include <gtest/gtest.h>

#include <functional>

#include "encoding/value.hpp"
#include "interface/client.hpp"
#include "interface/request.hpp"
#include "interface/tests/schema.hpp"

// In the small schema's namespace, its names come before the control table's same names
// that other files of a batch bring in.
namespace velkaron_interface::test_schema {
namespace {

using typed::Bytes;
using typed::KeyedLength;
using typed::PageEnd;

// `rest` that leaves room for exactly `items` text items of 4 letters (5 bytes each).
std::uint64_t rest_for(const typed::Request& r, std::uint64_t items) {
    // Works back from the limit: what page_room reserves and the wanted items are subtracted, so
    // exactly 5 * items bytes remain. For STATUS and 4 items that leaves 20 bytes. The arithmetic
    // is unsigned, so items has to stay small enough not to wrap below zero.
    return typed::MESSAGE_LIMIT - typed::page_room(r) - 5 * items;
}

// Makes texts of exactly four letters, the size rest_for counts on: texts(2, 'a') gives "aaaa" and
// "aaab". The last letter repeats after 26 items, so longer lists would hold duplicates and could
// hide a wrong position.
std::vector<std::string> texts(std::size_t n, char c = 'a') {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(3, c) + char('a' + i % 26));
    return out;
}

TEST(InterfacePagingRoom, Margins) {
    // The reserve comes to 64 + 36 = 100 bytes for STATUS, which is where the 100 and 101 further
    // down come from.
    EXPECT_EQ(typed::page_room(STATUS), 64u + 12 * 3);
    EXPECT_EQ(typed::page_room(MESSAGES), 64u + 12);
    EXPECT_EQ(typed::page_room(HELLO), 64u);
    EXPECT_EQ(typed::item_room(STATUS, typed::MESSAGE_LIMIT), 0u);
    // With 100 bytes left, the reserve takes them all; with 101, one byte remains for items. With
    // less than the reserve, as in the line above, the room stays at 0 and does not wrap around.
    EXPECT_EQ(typed::item_room(STATUS, typed::MESSAGE_LIMIT - 100), 0u);
    EXPECT_EQ(typed::item_room(STATUS, typed::MESSAGE_LIMIT - 101), 1u);
}

// after is the position of the first item wanted, and next is a position in the whole list, not in
// the page. Limit 0 means no limit. A start at or past the end gives an empty last page, not an
// error, and an empty list succeeds even with no room, since there is no item to refuse.
TEST(InterfacePagingAfter, Cases) {
    struct Case {
        const char* what;
        std::size_t length;
        std::optional<std::uint64_t> after, limit;
        std::uint64_t room_items;
        std::size_t first, count;
        PageEnd end;
    } cases[] = {
        {"no limit", 5, {}, {}, 100, 0, 5, {false, {}}},
        {"limit 0", 5, {}, 0, 100, 0, 5, {false, {}}},
        {"limit 1", 5, {}, 1, 100, 0, 1, {true, 1}},
        {"after the end", 5, 5, {}, 100, 0, 0, {false, {}}},
        {"far beyond", 5, 900, {}, 100, 0, 0, {false, {}}},
        {"room exactly", 5, 1, {}, 4, 1, 4, {false, {}}},
        {"room short", 5, 0, {}, 3, 0, 3, {true, 3}},
        {"empty list, no room", 0, {}, {}, 0, 0, 0, {false, {}}},
    };
    for (const auto& c : cases) {
        auto items = texts(c.length);
        // page_after cuts the list in place, so the expected slice has to come from a copy taken
        // before the call.
        const auto all = items;
        auto r = typed::page_after(STATUS, "peers", items, rest_for(STATUS, c.room_items), c.after, c.limit);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(*r, c.end) << c.what;
        // For "room exactly", first 1 and count 4 select positions 1 to 4 of 5. The clamps keep
        // the iterators inside the list for whatever first and count a row gives.
        EXPECT_EQ(items, std::vector<std::string>(all.begin() + std::min(c.first, all.size()),
                                                  all.begin() + std::min(c.first + c.count, all.size())))
            << c.what;
    }
}

// A page is refused only when its very first item does not fit, because then the client could
// never get past it by asking again from the same place.
TEST(InterfacePagingAfter, TooLargeNamesTheItem) {
    DeletedFile f;
    f.id[0] = 7;
    // Everything in the record besides the data takes 27 bytes, so this brings the encoded item to
    // exactly 300000, the number the refusal has to quote. The assertion below catches a change in
    // that overhead.
    f.data.resize(300'000 - 27);
    ASSERT_EQ(typed::item_size(f), 300'000u);
    std::vector<DeletedFile> files{f, f};
    // ById supplies the id of the refused item; the refusal then carries both the position and the
    // id.
    auto r = typed::page_after(DELETED, "files", files, 10, std::nullopt, std::nullopt, typed::ById{});
    ASSERT_FALSE(r);
    // The error of page_after is a finished reply in bytes, so it is read back the way a client
    // reads it. Done only names a reply type here, since a refusal is what comes out.
    auto failed = typed::read_reply_into<Done>("deleted", r.error());
    ASSERT_FALSE(failed);
    const auto& refusal = std::get<typed::Failed>(failed.error());
    EXPECT_EQ(refusal.status, 4u);
    EXPECT_EQ(refusal.message,
              "item 0 of files is 300000 bytes, more than a message may hold beside the rest of the "
              "answer to deleted");
    EXPECT_EQ(refusal.at, 0u);
    EXPECT_EQ(refusal.id, Bytes(f.id.begin(), f.id.end()));
    // A later item that does not fit only ends the page.
    std::vector<std::string> small = {"aaaa", std::string(300'000, 'b')};
    // "aaaa" fits and the second text does not, so the page ends after one item and next points at
    // the item that was left out. Asking again from 1 would then meet the refusal.
    auto page = typed::page_after(STATUS, "peers", small, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, (PageEnd{true, 1}));
    // From after 3 the refusal names position 3.
    std::vector<std::string> big(5, std::string(300'000, 'c'));
    auto at3 = typed::page_after(STATUS, "peers", big, 0, 3, std::nullopt);
    ASSERT_FALSE(at3);
    EXPECT_EQ(std::get<typed::Failed>(typed::read_reply_into<Done>("status", at3.error()).error()).at, 3u);
}

// Several lists are paged as one sequence, in the order in which lens added them. Here that is 2
// devices, 0 peers and 3 spaces, so positions 0 to 4.
TEST(InterfacePagingSeveral, KeyedLengths) {
    auto first = texts(2, 'a');
    std::vector<std::string> second;
    auto third = texts(3, 'c');
    std::vector<KeyedLength> entries;
    typed::lens(first, "devices", entries);
    typed::lens(second, "peers", entries);
    typed::lens(third, "spaces", entries);
    // Starting at 1 with room for two takes positions 1 and 2, the last device and the first
    // space; the page therefore crosses the empty list and next is 3.
    auto page = typed::cut_after(STATUS, entries, rest_for(STATUS, 2), 1, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, (typed::Page{1, 2, true, 3}));
    std::uint64_t offset = 0;
    const auto third_all = third;
    // keep has to run over the lists in the same order as lens, empty ones included, because
    // offset carries the position where each list begins: 0, then 2, 2 again, and 5 at the end. A
    // skipped or swapped call would trim the wrong items.
    typed::keep(first, offset, page->start, page->count);
    typed::keep(second, offset, page->start, page->count);
    typed::keep(third, offset, page->start, page->count);
    EXPECT_EQ(first, std::vector<std::string>{"aaab"});
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(third, std::vector<std::string>{third_all[0]});
    EXPECT_EQ(offset, 5u);

    // Position 5 equals the total, so the page is empty and nothing follows.
    EXPECT_EQ(*typed::cut_after(STATUS, entries, 0, 5, std::nullopt), (typed::Page{5, 0, false, {}}));
    EXPECT_EQ(*typed::cut_after(STATUS, {}, typed::MESSAGE_LIMIT, {}, {}), (typed::Page{0, 0, false, {}}));
    // Position 2 is the first space, so the error names that list, the position in the joined
    // sequence and the item's 5 bytes.
    auto too = typed::cut_after(STATUS, entries, typed::MESSAGE_LIMIT, 2, 0);
    ASSERT_FALSE(too);
    EXPECT_EQ(too.error(), (typed::TooLarge{"spaces", 2, 5}));
    EXPECT_EQ(*typed::cut_after(STATUS, entries, 0, 0, 2), (typed::Page{0, 2, true, 2}));
}

// page_before fills a page from the end of the list, so the newest messages stay, still in their
// old order. Its result says whether older ones were left out.
TEST(InterfacePagingBefore, NewestThatFit) {
    std::vector<Message> messages(10);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        messages[i].id[0] = static_cast<std::uint8_t>(i);
        messages[i].body = "m";
    }
    // All ten messages encode to the same size, as they differ only in one byte of a fixed-length
    // id. Room for four therefore keeps the ids 6 to 9.
    const std::uint64_t size = typed::item_size(messages[0]);
    const std::uint64_t rest = typed::MESSAGE_LIMIT - typed::page_room(MESSAGES) - 4 * size;
    auto more = typed::page_before(MESSAGES, "messages", messages, rest, std::nullopt, typed::ById{});
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages.front().id[0], 6);
    EXPECT_EQ(messages.back().id[0], 9);
    std::vector<Message> none;
    EXPECT_FALSE(*typed::page_before(MESSAGES, "messages", none, typed::MESSAGE_LIMIT, std::nullopt));
    std::vector<Message> three(3);
    EXPECT_FALSE(*typed::page_before(MESSAGES, "messages", three, 0, std::nullopt));
    EXPECT_EQ(three.size(), 3u);
    // With no room the refusal names position 2, the last of three, because the newest item is the
    // first one tried. The id is sixteen zero bytes because these messages were never given one.
    auto refused = typed::page_before(MESSAGES, "messages", three, typed::MESSAGE_LIMIT, 2, typed::ById{});
    ASSERT_FALSE(refused);
    auto failed = std::get<typed::Failed>(typed::read_reply_into<Done>("messages", refused.error()).error());
    EXPECT_EQ(failed.at, 2u);
    EXPECT_EQ(failed.id, Bytes(16, 0));
}

TEST(InterfacePagingWindow, CountsFromTheWholeSequence) {
    std::vector<Node> window(50);
    // The window holds 50 items that begin at position 100 of 500. after 40 lies before the
    // window, so counting starts at 100, and a limit of 20 gives next 120.
    auto r = typed::page_precut(INSPECT_NODES, "nodes", window, 0, 40, 20, 100, 500);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PageEnd{true, 120}));
    EXPECT_EQ(window.size(), 20u);
    std::vector<Node> tail(10);
    // This window begins at 490, so after 495 drops its first five items. The other five reach the
    // total of 500, and nothing follows.
    auto end = typed::page_precut(INSPECT_NODES, "nodes", tail, 0, 495, std::nullopt, 490, 500);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (PageEnd{false, {}}));
    EXPECT_EQ(tail.size(), 5u);
    // A total smaller than the window counts the window.
    std::vector<Node> over(10);
    EXPECT_EQ(*typed::page_precut(INSPECT_NODES, "nodes", over, 0, {}, 4, 0, 2), (PageEnd{true, 4}));
}

// After a too-large refusal a client can step over the item: past_after gives the position behind
// it, past_before the id to continue from. Both give nothing when the step would not move on from
// what was asked, which would otherwise repeat the same request forever.
TEST(InterfacePagingClientSide, PastAndNumbers) {
    typed::Failed four{4, "big", 7, Bytes{1, 2}};
    EXPECT_EQ(typed::past_after(four, std::nullopt), 8u);
    EXPECT_EQ(typed::past_after(four, 7), 8u);
    // Item 7 was refused although 8 was asked for, so continuing at 8 would make no progress.
    EXPECT_EQ(typed::past_after(four, 8), std::nullopt);
    EXPECT_EQ(typed::past_after(typed::Failed{1, "", 7, {}}, std::nullopt), std::nullopt);
    // The position after UINT64_MAX would wrap to 0 and start the list again, so there is none.
    EXPECT_EQ(typed::past_after(typed::Failed{4, "", UINT64_MAX, {}}, std::nullopt), std::nullopt);
    EXPECT_EQ(typed::past_before(four, std::nullopt), (Bytes{1, 2}));
    const std::uint8_t same[] = {1, 2};
    EXPECT_EQ(typed::past_before(four, std::span<const std::uint8_t>(same)), std::nullopt);
    EXPECT_EQ(typed::past_before(typed::Failed{4, "", 7, {}}, std::nullopt), std::nullopt);
    EXPECT_EQ(typed::paged_numbers(STATUS.reply, "devices"), (typed::PagedNumbers{4, 8, 9}));
    EXPECT_EQ(typed::paged_numbers(MESSAGES.reply, "messages"), (typed::PagedNumbers{2, 3, 4}));
}

// A daemon that answers `status` from its peers, `page` items at a time, as scripted.
struct Daemon {
    // Seven peers at three a page take three requests, of 3, 3 and 1 items.
    std::vector<std::string> peers = texts(7);
    std::uint64_t page = 3;
    // The count starts at 1, since answer raises it before the call. Returning nothing falls back
    // to the normal page, so a script can disturb a single request.
    std::function<std::optional<Bytes>(int asked, const StatusArgs&)> script;
    int asked = 0;

    Bytes answer(const Bytes& request) {
        auto args = typed::read_args<StatusArgs>(STATUS, request);
        EXPECT_TRUE(args);
        ++asked;
        if (script) {
            if (auto scripted = script(asked, *args)) return *scripted;
        }
        StatusReply r;
        // The name changes with each answer, so a test can see which page the joined reply took
        // its other fields from.
        r.name = "first " + std::to_string(asked);
        r.peers = peers;
        r.devices.resize(1);
        // A limit in the request wins over the daemon's own page size, which stands in only when
        // none was sent.
        auto end = typed::page_after(STATUS, "peers", r.peers, 0, args->after,
                                     args->limit ? args->limit : std::optional(page));
        EXPECT_TRUE(end);
        r.devices.clear();
        r.more = end->more;
        r.next = end->next;
        return typed::reply_body("status", r);
    }
};

// The driver's contract: next, send, took, until either says the exchange is complete.
std::expected<StatusReply, typed::Failed> exchange(Daemon& d, StatusArgs args,
                                                   std::optional<client::Error>* error = nullptr) {
    client::Pages<StatusArgs, StatusReply> pages(STATUS, args);
    // The bound keeps a driver that never completes from hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        // There are three outcomes: an error when the request cannot be built, an empty value when
        // nothing is left to ask, or the bytes to send.
        auto m = pages.next();
        if (!m) {
            if (error) *error = m.error();
            // The empty Failed only marks that the exchange broke off; the real cause goes out
            // through error, so callers that care have to pass it.
            return std::unexpected(typed::Failed{});
        }
        if (!*m) break;
        auto progress = pages.took(d.answer(**m));
        if (!progress) {
            if (error) *error = progress.error();
            return std::unexpected(typed::Failed{});
        }
        if (!*progress) break;
    }
    // done consumes the driver, hence the move. It too can give a Failed, when the service refused
    // a page.
    return std::move(pages).done();
}

// With neither after nor limit the driver fetches all pages and joins them, and clears more and
// next. Once the caller sets either one, it asks a single time and hands that page back as it
// came, with more and next left for the caller to use.
TEST(InterfaceClientPages, JoinedOrPinned) {
    Daemon all;
    auto joined = exchange(all, {});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->peers, all.peers);
    EXPECT_FALSE(joined->more);
    EXPECT_FALSE(joined->next);
    EXPECT_EQ(joined->name, "first 1");  // the first page's other fields stay
    EXPECT_EQ(all.asked, 3);

    Daemon pinned;
    auto one = exchange(pinned, StatusArgs{std::nullopt, 2});
    ASSERT_TRUE(one);
    EXPECT_EQ(pinned.asked, 1);
    EXPECT_EQ(one->peers.size(), 2u);
    EXPECT_TRUE(one->more);
    EXPECT_EQ(one->next, 2u);

    Daemon after;
    auto from = exchange(after, StatusArgs{5, std::nullopt});
    ASSERT_TRUE(from);
    EXPECT_EQ(after.asked, 1);
    EXPECT_EQ(from->peers, std::vector<std::string>(after.peers.begin() + 5, after.peers.end()));
}

TEST(InterfaceClientPages, RefusedAndStuckPages) {
    Daemon refusing;
    // The second page is refused after the first has arrived. The whole exchange then fails with
    // that refusal, so the caller does not mistake three peers for the full list.
    refusing.script = [](int asked, const StatusArgs&) -> std::optional<Bytes> {
        if (asked == 2) return typed::too_large_message("item 3 is big", 3, std::nullopt);
        return std::nullopt;
    };
    auto r = exchange(refusing, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (typed::Failed{4, "item 3 is big", 3, std::nullopt}));

    // This reply claims more but gives no next, so there is no position to continue from. The
    // driver keeps what it has and clears more.
    Daemon no_next;
    no_next.script = [](int, const StatusArgs&) -> std::optional<Bytes> {
        StatusReply s;
        s.peers = {"x"};
        s.more = true;
        return typed::reply_body("status", s);
    };
    auto stuck = exchange(no_next, {});
    ASSERT_TRUE(stuck);
    EXPECT_EQ(no_next.asked, 1);
    EXPECT_FALSE(stuck->more);

    // From the second request on, the page is empty and next stays at 1. The driver has to stop
    // there, or it would ask for the same position without end.
    Daemon empty;
    empty.script = [](int asked, const StatusArgs&) -> std::optional<Bytes> {
        StatusReply s;
        if (asked == 1) s.peers = {"x"};
        s.more = true;
        s.next = 1;
        return typed::reply_body("status", s);
    };
    auto stopped = exchange(empty, {});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(empty.asked, 2);
    EXPECT_EQ(stopped->peers, std::vector<std::string>{"x"});
    EXPECT_FALSE(stopped->more);

    // Bytes that are no reply surface as Unreadable through error, apart from a refusal sent by
    // the service.
    Daemon garbage;
    garbage.script = [](int, const StatusArgs&) -> std::optional<Bytes> { return Bytes{0x07}; };
    std::optional<client::Error> error;
    EXPECT_FALSE(exchange(garbage, {}, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::holds_alternative<typed::Unreadable>(*error));

    std::optional<client::Error> unencodable;
    Daemon unused;
    // UINT_LIMIT is 2^60, the first value too large to encode. The failure comes from building the
    // request, so the daemon is never asked.
    EXPECT_FALSE(exchange(unused, StatusArgs{typed::UINT_LIMIT, {}}, &unencodable));
    ASSERT_TRUE(unencodable);
    EXPECT_EQ(std::get<typed::Unencodable>(*unencodable).text,
              "status.after should be below 2^60, not 1152921504606846976");
    EXPECT_EQ(unused.asked, 0);
}

}  // namespace
}  // namespace velkaron_interface::test_schema
