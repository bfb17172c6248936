// The conversation listings on a hub started in this process whose account
// names 1,000 contacts, one of whom shares a conversation of 10,000
// messages: `messages` of that conversation and `conversations` of all.
// Both hubs, two people's on 127.0.0.1 in session: the time from `say` on
// A until the message is in B's `messages` (goal: under 100 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/velkarond/held_hub.hpp"
#include "bench/velkarond/two_people.hpp"
#include "identity/log.hpp"
#include "link/endpoint.hpp"
#include "space/account.hpp"
#include "space/space.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"
#include "velkarond/control/conversation_handlers.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"

namespace bench_velkarond_contacts_listings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

constexpr int CONTACTS = 1000;
constexpr int MESSAGES = 10000;

// Ends the process instead of skipping one benchmark, since the benchmarks share the people built
// here. Being noreturn, it lets callers use a checked value straight after the call.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "listings bench: %s\n", what.c_str());
    std::exit(1);
}

// Writes the low 16 bits of n into the first two bytes and 0x3c into the rest, so keys differ for
// n from 0 to 65535. The largest n used is 1999, which gives cf 07 and then 3c throughout.
Key32 person(int n) {
    Key32 k{};
    k.fill(0x3c);
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}

using People = bench_two_people::People;

// The pair is made on the first call and shared by the benchmarks below, so what one of them
// writes is still there for the next.
People& pair() {
    static People p;
    return p;
}

// A's account names 999 more contacts, and A says 10,000 messages to Bob.
People& filled() {
    // The static reference makes the filling run once. It refers to the object pair() returns, so
    // callers of pair() see the contacts and messages too.
    static People& p = [] () -> People& {
        auto& people = pair();
        auto& hub = *people.a;
        Key32 space{};
        Key32 account{};
        velkaron_space::entry::NodeId conversation{};
        {
            // The scope drops the hold on the core before write_and_push is called on the same
            // hub. The two keys and the conversation id are copied out; the pointer `held` must
            // not be used past it.
            auto core = hub.core();
            account = *core->account_id();
            // Index 0 is Bob because the account still has a single contact here; the others are
            // added further down.
            space = core->contacts().at(0).relationship;
            const auto* held = velkarond::core::open_in(core->holders, space);
            if (!held) fail("relationship not open");
            conversation = *velkaron_space::relationship::conversation(*held);
        }
        std::vector<velkaron_space::entry::SpaceOp> ops;
        // Starts at 1 because Bob already counts: 1 + 999 makes the 1,000 that the conversations
        // benchmark checks for. The two keys of a contact come from separate ranges, 1 to 999 and
        // 1001 to 1999, so they never coincide.
        for (int i = 1; i < CONTACTS; ++i) {
            ops.push_back(velkaron_space::account::create_contact(person(i), "Person " + std::to_string(i),
                                                                  person(i + CONTACTS), true, true));
        }
        if (!hub.write_and_push(account, std::move(ops))) fail("contacts");
        // Twenty writes of 500 messages. The numbering runs on across batches: batch 19 with i =
        // 499 gives message 9999.
        for (int batch = 0; batch < MESSAGES / 500; ++batch) {
            std::vector<velkaron_space::entry::SpaceOp> said;
            for (int i = 0; i < 500; ++i) {
                said.push_back(velkaron_space::relationship::create_message(
                    conversation, "message number " + std::to_string(batch * 500 + i)));
            }
            if (!hub.write_and_push(space, std::move(said))) fail("messages");
        }
        return people;
    }();
    return p;
}

void BM_MessagesOfTenThousand(benchmark::State& state) {
    auto& hub = *filled().a;
    const velkaron_interface::Ref bob(velkaron_interface::Ref::Name{"bob"});
    for (auto _ : state) {
        auto listed = velkarond::contacts::messages(hub, bob, std::nullopt);
        // A lower bound and not an exact count, since other benchmarks say more messages into this
        // same conversation.
        if (!listed || listed->size() < MESSAGES) state.SkipWithError("messages missing");
        benchmark::DoNotOptimize(listed);
    }
    state.SetLabel("10,000 messages");
}
BENCHMARK(BM_MessagesOfTenThousand)->Unit(benchmark::kMillisecond);

void BM_ConversationsOfAThousandContacts(benchmark::State& state) {
    auto& hub = *filled().a;
    for (auto _ : state) {
        auto rows = velkarond::contacts::conversations(hub);
        // An exact count: a contact gives a row even when its relationship space is not held here,
        // as is the case for all but Bob.
        if (rows.size() != CONTACTS) state.SkipWithError("conversations missing");
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel("1,000 contacts, 10,000 messages in one");
}
BENCHMARK(BM_ConversationsOfAThousandContacts)->Unit(benchmark::kMillisecond);

void BM_SayToTheirMessages(benchmark::State& state) {
    // Takes pair() and not filled(), so the length of the conversation depends on what ran before.
    // After the benchmarks above, each poll below reads more than 10,000 messages; run alone, it
    // reads a handful.
    auto& people = pair();
    const velkaron_interface::Ref bob(velkaron_interface::Ref::Name{"bob"});
    const velkaron_interface::Ref ada(velkaron_interface::Ref::Name{"ada"});
    int n = 0;
    for (auto _ : state) {
        // Read before `say`, so the figure covers the write on A, the way to B and B's reading of
        // the list.
        const auto began = std::chrono::steady_clock::now();
        auto said = people.runtime.handle().block_on(velkarond::contacts::say(
            people.a, velkarond::contacts::SayArgs{bob, "message " + std::to_string(n++), std::nullopt, {}}));
        if (!said) {
            state.SkipWithError(said.error().message().c_str());
            break;
        }
        const auto deadline = began + 10s;
        for (;;) {
            const auto listed = velkarond::contacts::messages(*people.b, ada, std::nullopt);
            // Compares ids, since texts can repeat. Looking at the last entry is enough because A
            // says one message and waits for it before the next; the empty test must come before
            // back().
            if (listed && !listed->empty() && listed->back().id == said->id) break;
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the message did not arrive");
                // Leaves the polling loop; the error set above then ends the benchmark loop at its
                // next step.
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    state.SetLabel("say on A until in B's messages, loopback (goal < 100 ms)");
}
BENCHMARK(BM_SayToTheirMessages)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The same conversation grown to 100,000 messages, for the handlers.
constexpr int MANY = 100000;
// Continues from filled() on the same people and cannot be undone, so it matters that the
// benchmarks labelled 10,000 messages are registered, and therefore run, before the first caller
// of this.
People& grown() {
    static People& p = []() -> People& {
        auto& people = filled();
        auto& hub = *people.a;
        Key32 space{};
        velkaron_space::entry::NodeId conversation{};
        {
            auto core = hub.core();
            // Bob's is the one relationship space held.
            const velkaron_space::space::Space* held = nullptr;
            // With 1,000 contacts in the account, the position no longer tells which one is Bob,
            // so the contacts are searched for the one whose space opens.
            for (const auto& c : core->contacts()) {
                if ((held = velkarond::core::open_in(core->holders, c.relationship))) {
                    space = c.relationship;
                    break;
                }
            }
            if (!held) fail("relationship not open");
            conversation = *velkaron_space::relationship::conversation(*held);
        }
        // Takes up the numbering where filled() stopped: batches 20 to 199, messages 10000 to
        // 99999, which adds 90,000.
        for (int batch = MESSAGES / 500; batch < MANY / 500; ++batch) {
            std::vector<velkaron_space::entry::SpaceOp> said;
            for (int i = 0; i < 500; ++i) {
                said.push_back(velkaron_space::relationship::create_message(
                    conversation, "message number " + std::to_string(batch * 500 + i)));
            }
            if (!hub.write_and_push(space, std::move(said))) fail("messages");
        }
        return people;
    }();
    return p;
}

// Request `messages` answered whole: the newest page that fits one reply.
// The conversation is read under the core lock in one hold, so the time
// of that read is the hold.
void BM_MessagesPageOfAHundredThousand(benchmark::State& state) {
    // The growth happens in this call, ahead of the timed loop.
    auto& people = grown();
    namespace table = velkaron_interface::table;
    const velkaron_interface::Ref bob(velkaron_interface::Ref::Name{"bob"});
    double held_s = 0;
    for (auto _ : state) {
        // Built anew in each iteration because the handler is given the arguments by move.
        table::MessagesArgs args;
        args.who = velkaron_interface::typed::Reference::text("bob");
        auto page = people.runtime.handle().block_on(
            velkarond::control::typed::Handler<table::MessagesArgs>::answer(std::move(args), people.a));
        if (!page) state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page);
        // This second, direct read is timed by hand for the counter. It also lies inside the
        // iteration, so the reported iteration time is the request plus this read.
        const auto began = std::chrono::steady_clock::now();
        auto read = velkarond::contacts::messages(*people.a, bob, std::nullopt);
        held_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        benchmark::DoNotOptimize(read);
    }
    // The mean in milliseconds: 0.12 s over 3 iterations gives 40.
    state.counters["core_lock_hold_ms"] = held_s * 1e3 / static_cast<double>(state.iterations());
    state.SetLabel("100,000 messages, one page");
}
BENCHMARK(BM_MessagesPageOfAHundredThousand)->Unit(benchmark::kMillisecond);

// Request `say` with one attachment of 256 MiB: its rate, and the peak
// resident memory of the process after it.
void BM_SayWithAQuarterGigabyte(benchmark::State& state) {
    auto& people = pair();
    namespace table = velkaron_interface::table;
    constexpr std::size_t SIZE = 256u << 20;
    const auto file = fs::path(people.root) / "quarter.bin";
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) fail("no attachment file");
        std::vector<unsigned char> chunk(1 << 20);
        for (std::size_t i = 0; i < SIZE / chunk.size(); ++i) {
            // Setting one byte in 64 is enough to make the chunks differ. The first byte is i *
            // 131 modulo 256, and as 131 is odd, the 256 chunks get 256 different first bytes: 0,
            // 131, 6 and so on.
            for (std::size_t j = 0; j < chunk.size(); j += 64) chunk[j] = static_cast<unsigned char>(i * 131 + j);
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) fail("attachment file");
        }
        std::fclose(out);
    }
    for (auto _ : state) {
        table::SayArgs args;
        args.who = velkaron_interface::typed::Reference::text("bob");
        args.text = "a big file";
        args.attach = std::vector<std::string>{file.string()};
        auto said = people.runtime.handle().block_on(
            velkarond::control::typed::Handler<table::SayArgs>::answer(std::move(args), people.a));
        if (!said) {
            state.SkipWithError(said.error().message.c_str());
            break;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Millions of bytes, not MiB: one iteration counts as about 268.4. kIsRate divides the sum by
    // the elapsed time, which is wall time because of UseRealTime.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * SIZE / 1e6,
                                                benchmark::Counter::kIsRate);
    // Linux gives ru_maxrss in KiB, so this is MiB. It is the peak since the process began, so
    // benchmarks run earlier count in it; run this one alone to see the attachment's share.
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::error_code ec;
    fs::remove(file, ec);
    state.SetLabel("say, one 256 MiB attachment");
}
BENCHMARK(BM_SayWithAQuarterGigabyte)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_contacts_listings
