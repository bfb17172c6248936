// The application interface on a hub with an identity: `hello` round trips
// over the application socket beside a raw SOCK_SEQPACKET echo of the same
// sizes in the same run (goal: at least half the echo's rate); `nodes` over
// 10^4 nodes, whose whole list is built under the core lock, so its time is
// the lock's hold; a 100-op `write` in a space of 1,000 members, every op a
// note naming one member by the program's handle of them (the handles are
// made once per write, and all but the push after it runs under the core
// lock); and the change sequence's catch-up per new entry.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/runtime.hpp"
#include "platform/seqpacket.hpp"
#include "space/account.hpp"
#include "velkarond/apps/apps.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_apps {
namespace {

namespace fs = std::filesystem;
namespace sp = velkaron_platform::seqpacket;
namespace apps = velkarond::apps;
using namespace std::chrono_literals;
using apps::Record;
using apps::Value;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int ROUNDS = 2000;
// Keep this a multiple of 500. Bed writes NODES / 500 whole batches, 20 here, and the
// nodes_in_space counter reports this constant, not a count of what is stored.
constexpr int NODES = 10'000;
constexpr std::size_t MEMBERS = 1000;
constexpr std::size_t WRITE_OPS = 100;
constexpr const char* PROGRAM = "/opt/bench/notes";

// Ends the whole process with status 1 instead of skipping one benchmark, because the hub and its
// spaces are shared by the benchmarks that follow.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "apps bench: %s\n", what.c_str());
    std::exit(1);
}

// Declares one kind, number 1 "note", with field 1 "title" and field 2 "for". The numbers are
// repeated by hand elsewhere: Bed creates its nodes with NodeKind::uint(1) and a record holding
// key 1, and the write benchmark fills keys 1 and 2, the second with a member's handle. Change a
// number here and those must follow.
Record document() {
    return Record()
        .with(0, std::uint64_t{14})
        .with(1, "Notes")
        .with(2, "Takes notes.")
        .with(5, Value::list({Value(Record()
                                        .with(1, std::uint64_t{1})
                                        .with(2, "note")
                                        .with(3, Value::list({Value(std::uint64_t{0})}))
                                        .with(5, Value::list({Value(Record()
                                                                        .with(1, std::uint64_t{1})
                                                                        .with(2, "title")
                                                                        .with(3, std::uint64_t{1})
                                                                        .with(4, std::uint64_t{0})),
                                                              Value(Record()
                                                                        .with(1, std::uint64_t{2})
                                                                        .with(2, "for")
                                                                        .with(3, std::uint64_t{7})
                                                                        .with(4, std::uint64_t{0}))})))}))
        .with(6, "Notes for you.\n");
}

// A hub with one application space of 10^4 notes approved for PROGRAM, its
// application endpoint served.
struct Bed {
    Bed() {
        // mkdtemp replaces the six X's in place, so the template has to be a writable string, and
        // dir is taken from it only after the call.
        std::string tmpl = "/tmp/velkarond-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        dir = tmpl;
        const auto paths = velkarond::paths::Paths::inside(dir);
        auto config = velkarond::config::Config::defaults();
        // Port 0 lets the system pick a free port, so the bench does not collide with a hub
        // already running on the machine. Discovery, port mapping and the mount are turned off as
        // well, which leaves the application interface to be measured alone.
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) fail("setup");
        if (!velkarond::setup::install(paths, std::move(*prepared), config, "Ada")) fail("install");
        auto lock = velkarond::daemon::Daemon::take(paths);
        if (!lock) fail("lock");
        // The lock is moved into the start, and block_on holds the constructor here until the hub
        // is up, since every later step works through the hub.
        auto started =
            runtime.handle().block_on(velkarond::daemon::Daemon::start_holding(paths, config, std::move(*lock)));
        if (!started) fail("hub start");
        hub = *started;
        auto accepting = apps::serve(hub);
        if (!accepting) fail(accepting.error().message());
        accept = std::move(*accepting);
        auto doc = velkaron_space::application::Document::parse(document().encode());
        if (!doc) fail("document");
        family = velkaron_space::application::Family({*doc});
        notes = *doc;
        std::vector<velkarond::core::SpaceOp> first{
            velkarond::core::SpaceOp::from_record(velkaron_space::application::document_node(*doc))};
        auto made = hub->core()->create_app_space(doc->id, std::move(first));
        if (!made) fail(made.error().message());
        space = *made;
        // Copied out by value, so nothing obtained from core() is still held when write_and_push
        // runs on the next line.
        const auto account = *hub->core()->account_id();
        if (!hub->write_and_push(account, {velkaron_space::account::create_space(space, "Trip")})) fail("record");
        if (!apps::record_approval(*hub, PROGRAM, "Bench", space, true)) fail("approval");
        for (int batch = 0; batch < NODES / 500; ++batch) {
            std::vector<velkarond::core::SpaceOp> ops;
            // Names restart at n0 in each batch, so over the 20 batches each name is given to 20
            // nodes under ROOT. Nothing here finds a node by its name.
            for (int i = 0; i < 500; ++i)
                ops.push_back(velkarond::core::SpaceOp::create(velkaron_space::entry::NodeKind::uint(1),
                                                               velkaron_space::state::ROOT, "n" + std::to_string(i),
                                                               Record().with(1, std::string("a title"))));
            if (!hub->write_and_push(space, std::move(ops))) fail("nodes");
        }
        handle = apps::space_handle(*hub, PROGRAM, space);
    }
    // The order matters: accepting stops first, then the endpoint closes and the hub is released,
    // and only then is the runtime shut down, with a limit of two seconds. The scratch directory
    // goes last, when the hub no longer works in it. The error_code overload keeps a failed
    // removal from throwing out of a destructor.
    ~Bed() {
        accept.abort();
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    // Declared before hub and accept. Members are destroyed in reverse order, so both of those go
    // while the runtime still exists.
    velkaron_platform::runtime::Runtime runtime{4, "bench"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    velkaron_platform::runtime::Task<void> accept;
    velkaron_space::application::Family family;
    std::optional<velkaron_space::application::Document> notes;
    apps::Id space{};
    apps::Handle handle{};
};

// Built on the first call, which each benchmark makes before its timed loop, so setup is not
// timed. All benchmarks then share one hub. The write benchmark adds its notes to a space of its
// own, so the one listed by BM_AppsNodes keeps its size.
Bed& bed() {
    static Bed b;
    return b;
}

Bytes hello_request() { return Record().with(0, std::uint64_t{1}).with(1, std::string("Bench")).encode(); }

// The baseline for hello: the request is never looked at, and the same buffer, made once before
// the loop, answers each message. A closed or failed connection shows as a kind other than
// Message, or as a true result from send, and ends the coroutine.
asio::awaitable<void> echo(sp::Socket s, std::size_t reply_size) {
    const Bytes reply(reply_size, 7);
    for (;;) {
        auto r = co_await s.receive();
        if (r.kind != sp::Received::Kind::Message) co_return;
        if (co_await s.send(reply)) co_return;
    }
}

asio::awaitable<void> echo_server(sp::Listener l, std::size_t reply_size) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await l.accept();
        if (!s) co_return;
        // The socket is moved into the frame of the spawned coroutine, because s ends with this
        // turn of the loop while the echo goes on.
        asio::co_spawn(ex, echo(std::move(*s), reply_size), asio::detached);
    }
}

// Keeps one request in flight at a time, so the rate follows from the latency of a round trip.
// Returns the size of the last reply, or 0 if the first trip failed. run() passes the same
// connection for each iteration and closes it only at the end.
asio::awaitable<std::size_t> rounds(sp::Socket s) {
    const Bytes request = hello_request();
    std::size_t size = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        if (co_await s.send(request)) co_return size;
        auto r = co_await s.receive();
        if (r.kind != sp::Received::Kind::Message) co_return size;
        size = r.bytes.size();
    }
    co_return size;
}

// Links the two socket benchmarks: the hello run stores its reply size here, and the echo server
// reads it once, when it is bound. Hello therefore has to run first. If a filter selects the echo
// alone, this is still 0 and the server falls back to 64 bytes.
std::size_t hello_reply_size = 0;

void run(benchmark::State& state, bool raw) {
    auto& b = bed();
    auto h = b.runtime.handle();
    fs::path path = b.hub->paths.app_socket();
    if (raw) {
        // Bound once: the benchmark runs this function more than once.
        static bool bound = false;
        path = b.dir / "echo.sock";
        if (!bound) {
            auto l = sp::Listener::bind(h.executor(), path);
            if (!l) {
                state.SkipWithError("cannot bind");
                return;
            }
            bound = true;
            h.spawn([l = std::move(*l)]() mutable {
                // The lambda is not a coroutine itself. It moves the listener into echo_server's
                // own frame, so the capture may go as soon as the lambda has returned. The server
                // then outlives this call, and later raw runs connect to it.
                return echo_server(std::move(l), std::max<std::size_t>(hello_reply_size, 64));
            });
        }
    }
    auto c = h.block_on(sp::connect(path));
    if (!c) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::int64_t done = 0;
    for (auto _ : state) {
        const auto size = h.block_on(rounds(*c));
        if (!raw) hello_reply_size = size;
        done += ROUNDS;
    }
    state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    c->close();
}

void BM_AppsHello(benchmark::State& state) { run(state, false); }
void BM_AppsRawEcho(benchmark::State& state) { run(state, true); }

void BM_AppsNodes(benchmark::State& state) {
    auto& b = bed();
    // nodes() is called directly, without the socket, so the connection is filled in by hand. Its
    // program must be the one that b.handle was made for.
    apps::Conn conn;
    conn.program = PROGRAM;
    conn.number = 1;
    conn.family = b.family;
    const Record args = Record().with(0, std::uint64_t{7}).with(1, Bytes(b.handle.begin(), b.handle.end()));
    std::size_t listed = 0;
    for (auto _ : state) {
        auto r = apps::nodes(*b.hub, conn, args);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        listed = r->list(2)->size();
    }
    // The hold counter below is an inverted rate over iterations / 1000, which gives milliseconds
    // per call. For example, 100 calls in 0.5 s give 0.1 / 0.5 = 0.2, inverted 5 ms.
    state.counters["nodes_in_space"] = NODES;
    // The whole list is built under the core lock: a call's time is its hold.
    state.counters["core_lock_hold_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["listed_on_page"] = static_cast<double>(listed);
}

// A space of the owner and 999 others, approved for PROGRAM: its id. The
// members need no identity logs of theirs here.
apps::Id crowded(Bed& b) {
    using velkarond::core::SpaceOp;
    std::vector<SpaceOp> ops;
    // Starts out as an error, since a default-constructed expected would hold an all-zero id and
    // pass for success.
    std::expected<apps::Id, velkarond::Error> made = std::unexpected(velkarond::Error(""));
    {
        auto core = b.hub->core();
        ops.push_back(SpaceOp::add_member(core->identity->log.id(), 3));
        // Starts at 1 because the owner is already one of the MEMBERS. The index is spread over
        // two bytes, as one would repeat after 256: 999 is 0x03e7, stored as 0xe7, 0x03.
        for (std::size_t i = 1; i < MEMBERS; ++i) {
            apps::Id who{};
            who[0] = static_cast<std::uint8_t>(i);
            who[1] = static_cast<std::uint8_t>(i >> 8);
            who[31] = 0x5a;
            ops.push_back(SpaceOp::add_member(who, 1));
        }
        ops.push_back(SpaceOp::from_record(velkaron_space::application::document_node(*b.notes)));
        made = core->make_space(velkaron_space::entry::NodeKind::named(b.notes->id),
                                {core->identity->key_pairs.front().public_key()}, std::move(ops));
    }
    if (!made) fail(made.error().message());
    const auto account = *b.hub->core()->account_id();
    if (!b.hub->write_and_push(account, {velkaron_space::account::create_space(*made, "Crowd")})) fail("record");
    if (!apps::record_approval(*b.hub, PROGRAM, "Bench", *made, true)) fail("approval");
    return *made;
}

void BM_AppsWriteMemberFields(benchmark::State& state) {
    auto& b = bed();
    // Static because the library may call this function several times while it settles the
    // iteration count; the crowded space is made once and the notes of each write stay in it.
    static const apps::Id space = crowded(b);
    std::vector<apps::Id> members;
    {
        auto core = b.hub->core();
        // The ids are copied so that core can be let go at the end of this block, before the
        // handles are made.
        for (const auto& [who, role] : core->holders.at(space).space->validity().members) members.push_back(who);
    }
    apps::Conn conn;
    conn.program = PROGRAM;
    conn.number = 1;
    conn.family = b.family;
    std::vector<Value> notes;
    for (std::size_t i = 0; i < WRITE_OPS; ++i) {
        // 37 shares no factor with 1000, so the 100 ops name 100 different members spread over the
        // list: i = 1 takes index 37, i = 27 takes 999 and i = 28 wraps to 36.
        const auto who = apps::member_handle(*b.hub, PROGRAM, space, members[(i * 37) % members.size()]);
        notes.emplace_back(Record()
                               .with(0, std::uint64_t{32})
                               .with(1, std::uint64_t{1})
                               .with(2, Bytes(16, 0))
                               .with(3, "n" + std::to_string(i))
                               .with(4, Record().with(1, std::string("a note")).with(2, Bytes(who.begin(), who.end()))));
    }
    const auto handle = apps::space_handle(*b.hub, PROGRAM, space);
    const Record args =
        Record().with(0, std::uint64_t{8}).with(1, Bytes(handle.begin(), handle.end())).with(2, Value(std::move(notes)));
    std::size_t created = 0;
    for (auto _ : state) {
        auto wrote = apps::write(*b.hub, conn, args);
        if (!wrote) {
            state.SkipWithError(wrote.error().message.c_str());
            return;
        }
        created = wrote->list(2)->size();
    }
    state.counters["members"] = static_cast<double>(members.size());
    state.counters["ops_per_write"] = static_cast<double>(created);
}

void BM_AppsSeqCatchUp(benchmark::State& state) {
    auto& b = bed();
    std::size_t entries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new Apps for each iteration has taken in no entries yet, so seq() has the whole graph
        // to catch up on. A kept one would have done that work in the first iteration.
        apps::Apps fresh;
        // Held until the iteration ends, because holder is a reference into the core's own map.
        auto core = b.hub->core();
        const auto& holder = core->holders.at(b.space);
        entries = holder.space->graph().nodes().size();
        state.ResumeTiming();
        benchmark::DoNotOptimize(fresh.seq(b.space, holder));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
    state.counters["entries"] = static_cast<double>(entries);
}

// Real time is needed here: the main thread mostly waits in block_on while the runtime's threads
// work, so a rate over its CPU time would come out far too high. Keep this line before the raw
// echo, which takes its reply size from it.
BENCHMARK(BM_AppsHello)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppsRawEcho)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppsNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppsWriteMemberFields)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppsSeqCatchUp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_velkarond_apps
