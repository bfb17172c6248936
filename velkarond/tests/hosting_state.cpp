// The hosting state without a hub: the back-off, the hosted directory's
// names, the end marker's text, relay budgets and the showing helpers.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "velkarond/host/backoff.hpp"
#include "velkarond/host/hosting_checks.hpp"
#include "velkarond/host/hosting_records.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/host/hosting_task.hpp"
#include "velkarond/tests/fixture.hpp"

namespace hosting_state_test {

namespace hs = velkarond::hosting;
using namespace std::chrono_literals;

hs::Id32 filled(std::uint8_t b) {
    hs::Id32 out{};
    out.fill(b);
    return out;
}

const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;

TEST(HostingBackoff, WaitsDoubleWithinAGenerationUpTo1800sAndStartAgainAfterAChange) {
    std::optional<hs::Again> again;
    const std::vector<std::chrono::seconds> want{30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s};
    auto now = t0;
    for (const auto w : want) {
        again = hs::Again::after(again, 7, now);
        EXPECT_EQ(again->wait, w);
        EXPECT_EQ(again->at, now + w);
        EXPECT_TRUE(hs::holds_off(again, 7, now));
        EXPECT_FALSE(hs::holds_off(again, 7, now + w));
        EXPECT_FALSE(hs::holds_off(again, 8, now)) << "another generation is never held off";
        now += w;
    }
    EXPECT_EQ(hs::Again::after(again, 8, now).wait, 30s);
}

TEST(HostingBackoff, DoneAndDue) {
    const auto a = filled(1);
    const auto b = filled(2);
    struct Case {
        const char* what;
        std::optional<hs::Attempt> last;
        hs::Id32 who;
        std::uint64_t generation;
        std::chrono::seconds later;
        bool due;
    };
    const auto ok = hs::done(std::nullopt, a, 3, true, t0);
    const auto failed = hs::done(std::nullopt, a, 3, false, t0);
    const std::vector<Case> cases{
        {"no attempt yet", std::nullopt, a, 3, 0s, true},
        {"a success holds", ok, a, 3, 100000s, false},
        {"a success over another session", ok, b, 3, 0s, true},
        {"a success before a network change", ok, a, 4, 0s, true},
        {"a failure before its wait", failed, a, 3, 29s, false},
        {"a failure at its wait", failed, a, 3, 30s, true},
        {"a failure after a network change", failed, a, 4, 0s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(hs::due(c.last, c.who, c.generation, t0 + c.later), c.due) << c.what;
    EXPECT_FALSE(ok.again);
    // Failures over one session double; another session starts at 30 s.
    const auto twice = hs::done(failed, a, 3, false, t0);
    EXPECT_EQ(twice.again->wait, 60s);
    EXPECT_EQ(hs::done(twice, b, 3, false, t0).again->wait, 30s);
}

TEST(HostingStore, LoadsStoresNamedBy64HexDigitsOfEitherCase) {
    TempDir dir;
    const auto lower = filled(0xab);
    const auto upper = filled(0xcd);
    const std::string upper_name = "CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD";
    for (const auto& name : {velkaron_encoding::text::hex(lower), upper_name, std::string(63, 'a'),
                             std::string(65, 'a'), std::string(62, 'a') + "zz"})
        fs::create_directories(dir / "hosted" / name);
    auto h = hs::Hosted::load(dir / "hosted");
    ASSERT_EQ(h->stores.size(), 2u);
    EXPECT_TRUE(h->stores.contains(lower));
    EXPECT_TRUE(h->stores.contains(upper));
    for (const auto& [person, store] : h->stores) EXPECT_TRUE(store.hosted());
    // The upper-case directory stays the store's own: its marker and its
    // removal go there.
    EXPECT_EQ(h->dir_of(upper), dir / "hosted" / upper_name);
    EXPECT_EQ(h->dir_of(lower), dir / "hosted" / velkaron_encoding::text::hex(lower));
    EXPECT_TRUE(fs::exists(dir / "hosted" / std::string(63, 'a'))) << "what is not a store is left alone";
    EXPECT_TRUE(hs::Hosted::load(dir / "missing")->stores.empty());
}

TEST(HostingStore, EndMarkerText) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    const std::vector<Case> cases{
        {"1700000000", 1700000000}, {" 12 \n", 12}, {"+5", 5}, {"0", 0}, {"", std::nullopt},
        {"-1", std::nullopt}, {"12a", std::nullopt}, {"++1", std::nullopt}, {"18446744073709551616", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& c : cases) EXPECT_EQ(hs::marker_time(c.text), c.want) << c.text;
}

hs::Serving relaying(std::optional<std::uint64_t> allowance, std::vector<std::uint64_t> services = {3, 4, 5}) {
    hs::Serving s;
    s.person = filled(9);
    s.live = true;
    s.services = std::move(services);
    s.limits.relay_bytes = allowance;
    return s;
}

TEST(HostingRelay, OnePeerSharesOneBudgetADayAndAFreshOneAfterMidnight) {
    hs::Hosted hosted;
    std::uint64_t clock = 86400 * 20000 + 86399;
    hosted.unix_now = [&] { return clock; };
    const auto first = hs::relay_budget(hosted, filled(1), relaying(1000));
    const auto again = hs::relay_budget(hosted, filled(1), relaying(5000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first, again) << "the same day's budget, whatever the allowance says now";
    first->fetch_sub(400);
    EXPECT_EQ(again->load(), 600u);
    EXPECT_NE(hs::relay_budget(hosted, filled(2), relaying(1000)), first) << "another peer has its own";
    clock += 1;
    const auto next_day = hs::relay_budget(hosted, filled(1), relaying(5000));
    EXPECT_EQ(next_day->load(), 5000u);
    EXPECT_EQ(hosted.relay_budgets.size(), 1u) << "yesterday's budgets are dropped";
    EXPECT_EQ(first->load(), 600u) << "a relay of yesterday keeps its budget";
}

TEST(HostingRelay, AllowancesAndServices) {
    hs::Hosted hosted;
    hosted.unix_now = [] { return std::uint64_t{1}; };
    const auto zero = hs::relay_budget(hosted, filled(1), relaying(0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->load(), 0u);
    EXPECT_FALSE(hs::relay_budget(hosted, filled(2), relaying(std::nullopt)));
    // A grant without the relay service relays nothing, whatever its quota.
    EXPECT_FALSE(hs::relay_budget(hosted, filled(3), relaying(1000, {3, 4})));
}

TEST(HostingRecords, HostableTexts) {
    const auto endpoint = *velkaron_space::grant::Endpoint::parse("192.0.2.7:4433");
    struct Case {
        std::vector<std::uint64_t> services;
        bool with_endpoint;
        std::vector<std::string> shown;
        bool outside;
        bool mailbox_text;
    };
    const std::vector<Case> cases{
        {{5, 4}, true, {"rendezvous", "relay"}, false, false},
        {{3}, false, {"mailbox"}, false, true},
        {{3, 4, 5, 6}, true, {"mailbox", "rendezvous", "relay"}, true, true},
        {{}, true, {}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<velkaron_space::grant::Endpoint> endpoints;
        if (c.with_endpoint) endpoints.push_back(endpoint);
        const auto h = hs::hostable("Desk", c.services, endpoints);
        EXPECT_EQ(h.name, "Desk");
        EXPECT_EQ(h.services, c.shown);
        EXPECT_EQ(h.outside, c.outside);
        EXPECT_EQ(h.sees.starts_with("It keeps a mailbox for you."), c.mailbox_text);
        EXPECT_EQ(h.sees, hs::device_sees(c.services));
    }
    EXPECT_EQ(hs::services(true), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(hs::services(false), (std::vector<std::uint64_t>{4, 5}));
    hs::Id32 key{};
    key[0] = 0x0a, key[1] = 0x1b, key[2] = 0x2c, key[3] = 0x3d;
    EXPECT_EQ(hs::tag(key), "0a1b2c3d");
}

}  // namespace hosting_state_test
