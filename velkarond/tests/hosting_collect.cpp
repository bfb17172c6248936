// Collecting at a host over scripted fetch replies and a scripted take-in:
// the acknowledgement stops at the first envelope kept, an envelope kept
// for a day stops holding it back, and a host that always says "more" is
// left after 16 pages.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/runtime.hpp"
#include "velkarond/mailbox/collect_at.hpp"

namespace hosting_collect_test {

namespace mb = velkarond::mailbox;
using velkaron_encoding::value::Bytes;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Fields 2 and 3 are the same in all items, so the seq in field 1 is what tells one envelope from
// another.
Record item(std::uint64_t seq) {
    return Record().with(1, seq).with(2, Bytes(16, 7)).with(3, Bytes{1, 2, 3});
}

// A host holding the seqs given; every fetch answers the ones above
// `after`, `page` at a time, with more while some are left (or always).
struct Host {
    std::vector<std::uint64_t> seqs;
    // Caps the items in one reply. With seqs 5, 6, 7 and a page of 2, a fetch after 0 gets 5 and
    // 6, and field 2 is 1 because 7 is left.
    std::size_t page = 100;
    bool always_more = false;
    std::vector<Record> asked{};

    // Field 0 of the request picks the reply: 3 is an acknowledgement and gets a bare record back,
    // anything else is treated as a fetch whose field 1 is `after`. The request is logged first,
    // so acks() can read the acknowledgements out of the same list later. An acknowledgement
    // removes nothing from seqs.
    Record answer(const Record& request) {
        asked.push_back(request);
        const auto op = request.get(0)->as_int()->get();
        if (op == 3) return Record().with(0, std::uint64_t{3});
        const auto after = static_cast<std::uint64_t>(request.get(1)->as_int()->get());
        List items;
        std::size_t left = 0;
        for (auto s : seqs) {
            if (s <= after) continue;
            if (items.size() < page) {
                items.emplace_back(item(s));
            } else {
                ++left;
            }
        }
        // Makes up the next seq when none is left, so the page is not empty and moves past
        // `after`: a fetch after 0 gets 1, a fetch after 1 gets 2.
        if (always_more && items.empty()) items.emplace_back(item(after + 1));
        return Record().with(0, std::uint64_t{2}).with(1, Value(std::move(items))).with(2, std::uint64_t{always_more || left ? 1u : 0u});
    }
    std::vector<std::uint64_t> acks() const {
        std::vector<std::uint64_t> out;
        for (const auto& r : asked)
            if (r.get(0)->as_int()->get() == 3) out.push_back(static_cast<std::uint64_t>(r.get(1)->as_int()->get()));
        return out;
    }
};

// The outcome together with the seqs handed to take_in, in order, which shows whether envelopes
// behind a kept one were still tried.
struct Run {
    std::expected<mb::Collected, velkarond::Error> result;
    std::vector<std::uint64_t> offered;
};

// The caller owns held_back, so what one collection remembers is there for the next one at a later
// `now`. The steps refer to locals of this function, which is sound because block_on returns after
// the collection has ended.
Run collect(Host& host, std::set<std::uint64_t> kept, std::optional<mb::HeldBack>& held_back, std::uint64_t now) {
    velkaron_platform::runtime::Runtime rt(1);
    std::vector<std::uint64_t> offered;
    mb::CollectSteps steps;
    steps.call = [&](Record request) -> asio::awaitable<std::expected<Record, velkarond::Error>> {
        co_return host.answer(request);
    };
    steps.take_in = [&](mb::Held held) -> asio::awaitable<bool> {
        offered.push_back(held.seq);
        // True from take_in means the envelope is kept at the host, false that it was taken in.
        co_return kept.contains(held.seq);
    };
    steps.unix_now = [now] { return now; };
    steps.host = "0a1b2c3d";
    auto result = rt.handle().block_on(mb::collect_at(steps, held_back));
    return Run{std::move(result), std::move(offered)};
}

// 5 is taken in, 6 is kept, 7 is still offered and taken in: two are counted, but the
// acknowledgement says 5. One that said 7 would cover 6 as well.
TEST(HostingCollect, TheAcknowledgementStopsBeforeTheFirstKeptEnvelope) {
    Host host{{5, 6, 7}, 100, false, {}};
    std::optional<mb::HeldBack> held_back;
    const auto run = collect(host, {6}, held_back, 1000);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->count, 2u);
    EXPECT_TRUE(run.result->failed);
    EXPECT_EQ(host.acks(), std::vector<std::uint64_t>{5});
    EXPECT_EQ(run.offered, (std::vector<std::uint64_t>{5, 6, 7}));
    ASSERT_TRUE(held_back);
    EXPECT_EQ(held_back->seq, 6u);
}

// take_in would accept anything here, so a count of 0 comes from the replies having no items. The
// single call is the fetch itself: a page without items leads to no acknowledgement, even where
// the reply has no field 2 or a number in place of the list.
TEST(HostingCollect, EmptyRepliesAndRefusals) {
    struct Case {
        const char* what;
        Record reply;
        bool error;
    };
    const std::vector<Case> cases{
        {"an empty page without field 2", Record().with(0, std::uint64_t{2}).with(1, Value(List{})), false},
        {"a page that is no list", Record().with(0, std::uint64_t{2}).with(1, std::uint64_t{4}), false},
        {"a refusal", Record().with(0, std::uint64_t{0}).with(1, std::uint64_t{3}), true},
    };
    for (const auto& c : cases) {
        velkaron_platform::runtime::Runtime rt(1);
        std::size_t calls = 0;
        mb::CollectSteps steps;
        steps.call = [&](Record) -> asio::awaitable<std::expected<Record, velkarond::Error>> {
            ++calls;
            co_return c.reply;
        };
        steps.take_in = [](mb::Held) -> asio::awaitable<bool> { co_return false; };
        steps.unix_now = [] { return std::uint64_t{1}; };
        std::optional<mb::HeldBack> held_back;
        auto got = rt.handle().block_on(mb::collect_at(steps, held_back));
        EXPECT_EQ(!got, c.error) << c.what;
        if (got) EXPECT_EQ(got->count, 0u) << c.what;
        EXPECT_EQ(calls, 1u) << c.what << ": nothing acknowledged, nothing fetched again";
    }
}

// The first fetch brings 3. The second asks for what follows 3 and gets 3 again, and the
// collection must stop there although field 2 still says more, or it would go round on the same
// page.
TEST(HostingCollect, APageNotPastTheRequestsAfterEndsTheCollection) {
    Host host{{3}, 100, false, {}};
    host.always_more = false;
    // A host that answers seq 3 to every fetch and says more follow.
    velkaron_platform::runtime::Runtime rt(1);
    std::size_t fetches = 0;
    mb::CollectSteps steps;
    steps.call = [&](Record request) -> asio::awaitable<std::expected<Record, velkarond::Error>> {
        // The same step also carries the acknowledgement, so requests are sorted by op before
        // counting.
        if (request.get(0)->as_int()->get() == 2) ++fetches;
        List items;
        items.emplace_back(item(3));
        co_return Record().with(0, std::uint64_t{2}).with(1, Value(std::move(items))).with(2, std::uint64_t{1});
    };
    steps.take_in = [](mb::Held) -> asio::awaitable<bool> { co_return false; };
    steps.unix_now = [] { return std::uint64_t{1}; };
    std::optional<mb::HeldBack> held_back;
    auto got = rt.handle().block_on(mb::collect_at(steps, held_back));
    ASSERT_TRUE(got);
    EXPECT_EQ(fetches, 2u) << "after 3, the second page is not past 3";
}

// The first run records 5 as kept at t. One second short of held_back_most it still blocks the
// acknowledgement; at exactly held_back_most it does not.
TEST(HostingCollect, AnEnvelopeKeptForADayNoLongerHoldsTheOthersBack) {
    Host host{{5, 6, 7}, 100, false, {}};
    std::optional<mb::HeldBack> held_back;
    const std::uint64_t t = 1'000'000;
    (void)collect(host, {5}, held_back, t);
    EXPECT_TRUE(host.acks().empty());
    // acks() reads the whole log of requests, so the log is emptied between runs to look at one
    // run at a time.
    host.asked.clear();
    (void)collect(host, {5}, held_back, t + mb::held_back_most - 1);
    EXPECT_TRUE(host.acks().empty()) << "a day has not passed";
    host.asked.clear();
    const auto run = collect(host, {5}, held_back, t + mb::held_back_most);
    ASSERT_TRUE(run.result);
    // take_in still answers "kept" for 5, yet it is counted with 6 and 7, the run does not report
    // a failure, and the acknowledgement goes through to 7.
    EXPECT_EQ(run.result->count, 3u);
    EXPECT_FALSE(run.result->failed);
    EXPECT_EQ(host.acks(), std::vector<std::uint64_t>{7});
    EXPECT_FALSE(held_back);
}

TEST(HostingCollect, AHostThatAlwaysSaysMoreIsLeftAfter16Pages) {
    Host host{{}, 100, false, {}};
    host.always_more = true;
    std::optional<mb::HeldBack> held_back;
    const auto run = collect(host, {}, held_back, 1);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->cut);
    // The scripted host gives one item a page, so the count of envelopes equals the count of
    // pages, and the last seq is that same number. One acknowledgement covers them all.
    EXPECT_EQ(run.result->count, mb::collect_pages_most);
    EXPECT_EQ(host.acks(), std::vector<std::uint64_t>{mb::collect_pages_most}) << "what was taken in is acknowledged";
    // The next collection goes on from there.
    host.asked.clear();
    const auto next = collect(host, {}, held_back, 1);
    EXPECT_TRUE(next.result->cut);
}

}  // namespace hosting_collect_test
