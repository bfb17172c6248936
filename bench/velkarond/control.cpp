// `hello` round trips through the control server (transport, step, frame,
// reply) beside a raw SOCK_SEQPACKET echo of the same message sizes, in the
// same run: on one connection, and over 16 at once. Each prints its round
// trips per second and the p50 and p99 of one round trip. Goal: `hello` at
// least half the echo's rate.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/runtime.hpp"
#include "platform/seqpacket.hpp"
#include "velkarond/control/server.hpp"

namespace bench_velkarond_control {
namespace {

namespace fs = std::filesystem;
namespace sp = velkaron_platform::seqpacket;
namespace table = velkaron_interface::table;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int ROUNDS = 2000;  // round trips per connection per iteration

Bytes hello_request() { return *table::Ask<table::HelloArgs>::encode({}); }
// The raw echo sends these same bytes, which keeps the two sides equal in message size. The client
// does not look at the contents.
Bytes hello_reply() {
    table::HelloReply r;
    r.api = 4;
    r.version = "0.1.31";
    return velkaron_interface::typed::reply_body("hello", r);
}

// Makes a fresh folder for the socket and removes it at the end. run() declares it before the
// runtime, so on every return the runtime is destroyed first and the folder after it.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/control-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
    }
    ~Scratch() { fs::remove_all(path); }
    fs::path path;
};

// The raw echo: each message answered with one of the hello reply's size.
asio::awaitable<void> echo(sp::Socket s) {
    const Bytes reply = hello_reply();
    for (;;) {
        auto r = co_await s.receive();
        // Anything but a message, such as the client closing, ends this connection's coroutine.
        if (r.kind != sp::Received::Kind::Message) co_return;
        // send gives a value that tests true on failure, so this returns on an error and goes on
        // otherwise.
        if (co_await s.send(reply)) co_return;
    }
}

// Owns the listener in its own frame and gives each connection a detached coroutine, so that
// accepting goes on while earlier clients are served. With 16 clients, serving in place would
// leave 15 waiting.
asio::awaitable<void> echo_server(sp::Listener l) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await l.accept();
        if (!s) co_return;
        asio::co_spawn(ex, echo(std::move(*s)), asio::detached);
    }
}

// Shares the listener with run(), which closes it at the end; an accept that fails ends the loop.
asio::awaitable<void> control_server(std::shared_ptr<velkarond::transport::Listener> l) {
    for (;;) {
        auto halves = co_await l->accept();
        if (!halves) co_return;
        velkaron_platform::runtime::current()->spawn(
            [h = std::move(*halves)]() mutable {
                return velkarond::control::connection(std::move(h), nullptr,
                                                      velkarond::control::typed::ANSWERERS);
            });
    }
}

// One client: ROUNDS round trips, each timed.
asio::awaitable<void> rounds(sp::Socket s, std::vector<double>* times) {
    const Bytes request = hello_request();
    for (int i = 0; i < ROUNDS; ++i) {
        const auto begun = Clock::now();
        if (co_await s.send(request)) co_return;
        auto r = co_await s.receive();
        // An early return leaves fewer than ROUNDS times. The figures in run() are worked out from
        // the times actually collected, so a broken connection shows as a lower count and not as
        // an error.
        if (r.kind != sp::Received::Kind::Message) co_return;
        times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    }
}

void run(benchmark::State& state, bool raw) {
    const int connections = static_cast<int>(state.range(0));
    Scratch dir;
    // The server and the clients share these four threads, in both variants, so neither side of
    // the comparison has more to run on.
    velkaron_platform::runtime::Runtime rt(4, "bench");
    auto h = rt.handle();
    const auto path = dir.path / "bench.sock";
    std::shared_ptr<velkarond::transport::Listener> control;
    if (raw) {
        auto l = sp::Listener::bind(h.executor(), path);
        if (!l) {
            state.SkipWithError("cannot bind");
            return;
        }
        h.spawn([l = std::move(*l)]() mutable { return echo_server(std::move(l)); });
    } else {
        auto l = velkarond::transport::Listener::bind(h, path);
        if (!l) {
            state.SkipWithError("cannot bind");
            return;
        }
        control = std::make_shared<velkarond::transport::Listener>(std::move(*l));
        h.spawn([control] { return control_server(control); });
    }
    // Connected once, before the timed loop, and used again in each iteration, so connecting is
    // not measured.
    std::vector<sp::Socket> clients;
    for (int i = 0; i < connections; ++i) {
        auto c = h.block_on(sp::connect(path));
        if (!c) {
            state.SkipWithError("cannot connect");
            return;
        }
        clients.push_back(std::move(*c));
    }
    std::vector<double> all;
    for (auto _ : state) {
        // Sized before the tasks start and not resized after, so the pointers handed to them stay
        // valid. Each task fills its own vector, which is why no lock is needed.
        std::vector<std::vector<double>> times(connections);
        std::vector<velkaron_platform::runtime::Task<void>> tasks;
        for (int i = 0; i < connections; ++i) {
            // Room for all the rounds up front, so no reallocation falls among the round trips.
            times[i].reserve(ROUNDS);
            // The task gets a copy of the socket; the one in `clients` stays for the next
            // iteration and for the close at the end.
            tasks.push_back(h.spawn([s = clients[i], t = &times[i]]() { return rounds(s, t); }));
        }
        // All tasks must be joined before the times are read below.
        for (auto& t : tasks) (void)h.block_on(t.join());
        for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    }
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsRate);
    if (!all.empty()) {
        // Positions in the sorted times: with 2,000 of them, the p50 is at index 1000 and the p99
        // at 1980. The guard keeps an empty list from being indexed.
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[all.size() * 99 / 100];
    }
    // Clients close first, which lets the connection coroutines finish, then the control listener,
    // then the runtime. The raw listener was moved into its coroutine, so there is none to close
    // here in that case.
    for (auto& c : clients) c.close();
    if (control) control->close();
    rt.shutdown(std::chrono::milliseconds(2000));
}

void BM_RawEcho(benchmark::State& state) { run(state, true); }
void BM_Hello(benchmark::State& state) { run(state, false); }

// The same arguments as for BM_Hello, so the rows can be compared pair by pair. Wall time is used
// because the work is done on the runtime's threads while this one waits.
BENCHMARK(BM_RawEcho)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hello)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_control
