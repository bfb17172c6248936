// What a growing record of deliveries costs a `say`: Ada's hub holds 10^3
// or 10^5 entry ids in sent.json as delivered to Bob (the data directories
// on disk), both hubs on 127.0.0.1 in session. Per say, one at a time: the
// request's own time, and the time until Ada's hub records the message as
// delivered to Bob (its confirmation task reconciles with Bob's hub, then
// marks what it wrote as sent), and until sent.json holds that. Then a burst of says back to back, the
// time until all are recorded and until sent.json holds them, and how many
// times sent.json was written for the burst.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/velkarond/two_people.hpp"
#include "encoding/text.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/mailbox.hpp"

namespace bench_velkarond_mailbox_say {
namespace {

namespace fs = std::filesystem;
namespace mb = velkarond::mailbox;
using namespace std::chrono_literals;
using bench_two_people::fail;
using bench_two_people::Key32;
using bench_two_people::People;
using Clock = std::chrono::steady_clock;

constexpr int ONE_AT_A_TIME = 40;
constexpr int BURST = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// sent.json holding `n` made-up entry ids as delivered to the other person
// in the relationship space, as the mailbox writes it.
void sent_ids(const velkarond::paths::Paths& paths, const Key32& rel, const Key32& other, std::size_t n) {
    mb::Records records;
    auto& ids = records[mb::sent_key(rel, other)];
    for (std::size_t i = 0; i < n; ++i) {
        mb::Id32 id{};
        id.fill(0xee);
        for (std::size_t b = 0; b < sizeof i; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
        ids.insert(velkaron_encoding::text::hex(id));
    }
    fs::create_directories(paths.mailbox());
    const std::string text = mb::records_json(records);
    std::FILE* out = std::fopen((paths.mailbox() / "sent.json").c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0)
        fail("sent.json");
}

struct Row {
    std::size_t ids = 0;
    double said = 0, said_worst = 0, recorded = 0, recorded_worst = 0, on_disk = 0, burst = 0, burst_on_disk = 0;
    std::uint64_t burst_writes = 0;
};

Row run(std::size_t n) {
    People people(true, [n](const velkarond::paths::Paths& p, const Key32& rel, const Key32& other) {
        sent_ids(p, rel, other, n);
    });
    auto& hub = *people.a;
    Key32 rel{}, bob{};
    {
        auto core = hub.core();
        const auto contact = core->contacts().at(0);
        rel = contact.relationship;
        bob = contact.identity;
    }
    const velkaron_interface::Ref to_bob(velkaron_interface::Ref::Name{"bob"});
    int said_count = 0;
    // Says one message; the id of the entry it wrote.
    const auto say = [&]() {
        auto said = people.runtime.handle().block_on(velkarond::contacts::say(
            people.a, velkarond::contacts::SayArgs{to_bob, "message " + std::to_string(said_count++), std::nullopt, {}}));
        if (!said) fail(said.error().message());
        const auto written = mb::written_here(hub, rel);
        if (written.empty()) fail("nothing written");
        return written.back();
    };
    const auto recorded = [&](const std::vector<mb::Id32>& ids, Clock::time_point deadline) {
        while (!hub.mailbox->not_sent(rel, bob, ids).empty()) {
            if (Clock::now() > deadline) fail("the says were not recorded as delivered");
            std::this_thread::sleep_for(200us);
        }
    };
    // A first say, so that the session's catch-up is behind.
    recorded({say()}, Clock::now() + 20s);
    std::vector<double> said, until, on_disk;
    for (int i = 0; i < ONE_AT_A_TIME; ++i) {
        const auto began = Clock::now();
        const auto id = say();
        said.push_back(ms(Clock::now() - began));
        recorded({id}, began + 20s);
        until.push_back(ms(Clock::now() - began));
        if (!hub.mailbox->flush_sent()) fail("sent.json was not written");
        on_disk.push_back(ms(Clock::now() - began));
    }
    const auto began = Clock::now();
    const std::uint64_t writes_before = hub.mailbox->sent_writes();
    std::vector<mb::Id32> burst;
    for (int i = 0; i < BURST; ++i) burst.push_back(say());
    recorded(burst, began + 60s);
    const auto burst_recorded = Clock::now();
    if (!hub.mailbox->flush_sent()) fail("sent.json was not written");
    Row row;
    row.ids = n;
    row.said = median(said);
    row.said_worst = *std::max_element(said.begin(), said.end());
    row.recorded = median(until);
    row.recorded_worst = *std::max_element(until.begin(), until.end());
    row.on_disk = median(on_disk);
    row.burst = ms(burst_recorded - began);
    row.burst_on_disk = ms(Clock::now() - began);
    row.burst_writes = hub.mailbox->sent_writes() - writes_before;
    return row;
}

}  // namespace
}  // namespace bench_velkarond_mailbox_say

int main() {
    using namespace bench_velkarond_mailbox_say;
    std::printf("say to a contact in session, with the ids recorded as delivered to them in sent.json\n");
    std::printf("  %8s %12s %12s %14s %14s %14s %16s %16s %8s\n", "ids", "say median", "say worst", "recorded med",
                "recorded worst", "on disk med", "burst of 20", "burst on disk", "writes");
    std::vector<Row> rows;
    for (std::size_t n : {std::size_t{1'000}, std::size_t{100'000}}) {
        rows.push_back(run(n));
        const Row& r = rows.back();
        std::printf("  %8zu %9.2f ms %9.2f ms %11.2f ms %11.2f ms %11.2f ms %13.1f ms %13.1f ms %8llu\n", r.ids,
                    r.said, r.said_worst, r.recorded, r.recorded_worst, r.on_disk, r.burst, r.burst_on_disk,
                    static_cast<unsigned long long>(r.burst_writes));
        std::fflush(stdout);
    }
    std::printf("  say until recorded, 10^5 to 10^3: %.2f (goal: within 2); until on disk: %.2f\n",
                rows[1].recorded / rows[0].recorded, rows[1].on_disk / rows[0].on_disk);
    return 0;
}
