// Two own devices in this process, each a hub on 127.0.0.1 with its data
// directory in memory-backed storage, holding one space. Each writes 5,000
// entries while they are apart; then A dials B and the catch-up of the new
// session reconciles the 10,000 differing entries. Prints the time to
// agreement, the bytes each way against the entries' own size, the
// exchanges run, the longest hold of either core's lock (measured by the
// lock itself) with the number of holds and their total, and the longest
// wait for it seen by a probe thread. Then one small write's news latency:
// from A's write until B holds the entry.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "identity/log.hpp"
#include "link/endpoint.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;

// Written on each hub, so the two sides differ by 2 * 5000 = 10,000 entries when they meet.
constexpr int EACH = 5000;

// The body is 40 bytes, with n in the first four, low byte first, and zeros after. For n =
// 1,000,003 (0x000F4243) they are 43 42 0F 00. Different n give different bodies, which the
// benchmark relies on to make every write a new entry.
SpaceOp note(std::uint32_t n) {
    Bytes body(40, 0);
    for (std::size_t i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                           velkaron_encoding::value::Record().with(1, body));
}

// Polls done() on the calling thread. The condition is tested before the deadline, so a limit that
// passes during the last sleep still yields true if the condition has come to hold. The limit
// cannot interrupt done() itself, and a success is noticed up to one step late.
bool until(Clock::duration limit, const std::function<bool()>& done, std::chrono::microseconds step = 1ms) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

struct Pair {
    std::string root;
    velkarond::paths::Paths pa, pb;
    velkaron_platform::runtime::Runtime runtime{4, "bench-sync"};
    std::shared_ptr<Daemon> a, b;
    Key32 space{};

    // Also runs after a make() that stopped halfway, when a or b may still be null. The order
    // matters: endpoints close while the runtime can still serve them, then the runtime stops, and
    // only then does the directory under the hubs go.
    ~Pair() {
        for (auto* h : {&a, &b}) {
            if (*h) (*h)->endpoint.close();
            h->reset();
        }
        runtime.shutdown(2000ms);
        std::error_code ec;
        // The error_code form reports a failed removal in ec instead of throwing, since an
        // exception leaving a destructor would end the program.
        fs::remove_all(root, ec);
    }

    // Takes the hold on the data directory first and moves it into the daemon it starts. Blocks
    // the caller until the start has finished; null means that either step failed.
    std::shared_ptr<Daemon> start(const velkarond::paths::Paths& paths) {
        auto lock = Daemon::take(paths);
        if (!lock) return nullptr;
        auto config = velkarond::config::Config::defaults();
        // Port 0 lets the system pick a free port, so two hubs can share the address. connect()
        // reads the real port back from the endpoint.
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, std::move(config), std::move(*lock)));
        return started ? *started : nullptr;
    }

    // One identity listing both devices, one space held by both; false when
    // any step fails.
    bool make() {
        // mkdtemp writes the unique suffix into this string, so it has to be a mutable buffer.
        // root is set only once the directory exists, so the destructor is never handed the bare
        // template.
        std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/velkarond-sync-XXXXXX" : "/tmp/velkarond-sync-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return false;
        root = tmpl;
        fs::create_directories(fs::path(root) / "a");
        fs::create_directories(fs::path(root) / "b");
        pa = velkarond::paths::Paths::inside(fs::path(root) / "a");
        pb = velkarond::paths::Paths::inside(fs::path(root) / "b");
        auto ka = velkarond::keys::Keys::load_or_create(pa.device_key());
        auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
        if (!ka || !kb || !velkarond::format::write(pa.data_dir) || !velkarond::format::write(pb.data_dir)) return false;
        auto created = velkaron_identity::log::IdentityLog::create(ka->device);
        if (!created) return false;
        if (!created->log.add_key(ka->device.signing,
                                  kb->device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                  &created->identity_key)) {
            return false;
        }
        std::array recipients{created->identity_key.public_key()};
        auto made = velkaron_space::space::Space::create(NodeKind::uint(2), created->log, ka->device.signing,
                                                        recipients, 1);
        if (!made) return false;
        space = made->space.id();
        // Both directories get the same identity log and the same genesis entry, written before
        // either daemon starts. The hubs therefore begin with a space in common and differ only by
        // what is written to them later.
        for (const auto* p : {&pa, &pb}) {
            auto log = velkarond::applog::AppendLog::open(p->identity_log());
            if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) return false;
            auto entries = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(*p, space) / "entries.log");
            if (!entries || !entries->log.append_many(std::vector<Bytes>{made->genesis.encode()})) return false;
        }
        a = start(pa);
        b = start(pb);
        if (!a || !b) return false;
        (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(b));
        return true;
    }

    // Dials from A to B on the address B's endpoint reports, with B's link public key in the
    // target. Needs a make() that returned true. The session goes to A's sessions and is also
    // returned, because the benchmark reads the traffic figures from it; null means the dial
    // failed.
    velkarond::daemon::SessionRef connect() {
        auto target = velkaron_link::endpoint::Target::make(*b->endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            b->keys->link->public_key());
        auto s = runtime.handle().block_on(a->endpoint.connect(std::move(target)));
        if (!s) return nullptr;
        auto ref = velkarond::daemon::link_session(std::move(*s));
        a->sessions->on_session(ref);
        return ref;
    }

    // The two cores are locked one after the other, not together, as each temporary lock ends with
    // its statement. Sizes are compared first, so the id lists are not built while the counts
    // still differ.
    bool agree() {
        auto x = a->core()->set(space);
        auto y = b->core()->set(space);
        return x.size() == y.size() && x.ids(0, x.size()) == y.ids(0, y.size());
    }
};

// Hold times of the cores' locks, measured at the lock itself: this
// program's pthread_mutex_lock, pthread_mutex_trylock and
// pthread_mutex_unlock stand in front of the C library's and time every
// hold of a mutex marked as a core's, from the moment it is taken until it
// is let go. Any other mutex costs one comparison per call.
namespace holds {

using Fn = int (*)(pthread_mutex_t*);
// One slot per watched mutex. A single taken_ns is enough because a mutex has one holder at a
// time, and that holder writes the field after locking and reads it before unlocking.
struct Watched {
    std::atomic<pthread_mutex_t*> mutex{nullptr};
    std::atomic<std::int64_t> taken_ns{0};
    std::atomic<std::int64_t> longest_ns{0};
    std::atomic<std::int64_t> total_ns{0};
    std::atomic<std::uint64_t> count{0};
};
constexpr int SLOTS = 2;
Watched watched[SLOTS];
// The slot whose mutex this thread's next lock marks.
thread_local int marking = -1;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Finds the next definition of the function after this program's own, once per slot. Threads that
// race here look up the same address, so storing it twice does no harm. The slots are
// constant-initialised to null, which lets locks taken before main pass through as well.
Fn next(Fn& slot, const char* name) {
    Fn f = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
        if (f == nullptr) std::abort();
        __atomic_store_n(&slot, f, __ATOMIC_RELEASE);
    }
    return f;
}
Fn real_lock = nullptr, real_trylock = nullptr, real_unlock = nullptr;

// Runs with m already held. A pending mark is stored before the loop so that this very hold also
// gets its start time, and it is cleared at once so that the thread's next lock cannot take over
// the slot.
void taken(pthread_mutex_t* m) {
    if (marking >= 0) {
        watched[marking].mutex.store(m);
        marking = -1;
    }
    for (Watched& w : watched) {
        if (w.mutex.load(std::memory_order_relaxed) == m) w.taken_ns.store(now_ns(), std::memory_order_relaxed);
    }
}

// Must run while m is still held. A hold taken at 1,000 ns and let go at 4,500 ns adds 1 to the
// count and 3,500 to the total, and raises the longest if that was smaller.
void letting_go(pthread_mutex_t* m) {
    for (Watched& w : watched) {
        if (w.mutex.load(std::memory_order_relaxed) != m) continue;
        const std::int64_t held = now_ns() - w.taken_ns.load(std::memory_order_relaxed);
        w.count.fetch_add(1, std::memory_order_relaxed);
        w.total_ns.fetch_add(held, std::memory_order_relaxed);
        std::int64_t seen = w.longest_ns.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends either when held is stored or when a
        // value at least as large is already there.
        while (held > seen && !w.longest_ns.compare_exchange_weak(seen, held)) {
        }
    }
}

// Marks the hub's core lock as slot k.
void watch(int k, Daemon& hub) {
    // The first mutex this thread locks inside core() is the one marked, so core() has to take the
    // core's lock before any other.
    marking = k;
    { auto held = hub.core(); }
    // If core() locked nothing through these functions, the mark would otherwise stay pending and
    // fall on some unrelated mutex later.
    marking = -1;
}

// Clears the figures but keeps the marked mutexes and start times. A hold in progress during the
// reset is still counted afterwards, at its full length.
void reset() {
    for (Watched& w : watched) {
        w.longest_ns = 0;
        w.total_ns = 0;
        w.count = 0;
    }
}

}  // namespace holds

// The longest wait for each hub's core lock while it runs.
class LockProbe {
  public:
    explicit LockProbe(std::vector<std::shared_ptr<Daemon>> hubs)
        : hubs_(std::move(hubs)), thread_([this] { run(); }) {}
    ~LockProbe() { stop(); }
    // May be called repeatedly: once the thread is joined, later calls just return the same value.
    // longest_ is a plain field that the probe thread writes, so it is read only after the join.
    Clock::duration stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
        return longest_;
    }

  private:
    // Samples each lock in turn, about every 200 microseconds plus the waits themselves, so a
    // short hold between two samples goes unseen. The time measured covers taking the lock and
    // releasing it again.
    void run() {
        while (!done_) {
            for (const auto& h : hubs_) {
                const auto began = Clock::now();
                { auto held = h->core(); }
                longest_ = std::max(longest_, Clock::now() - began);
            }
            std::this_thread::sleep_for(200us);
        }
    }
    std::vector<std::shared_ptr<Daemon>> hubs_;
    std::atomic<bool> done_{false};
    Clock::duration longest_{};
    // Declared last because the thread starts in the constructor's initialiser list and run() uses
    // the three members above, which must be initialised by then.
    std::thread thread_;
};

void BM_Reconcile10000ApartThenNews(benchmark::State& state) {
    velkarond::logger("velkarond::daemon").set_level(spdlog::level::warn);
    spdlog::set_level(spdlog::level::warn);
    for (auto _ : state) {
        Pair pair;
        if (!pair.make()) {
            state.SkipWithError("cannot start two hubs");
            return;
        }
        // A gets the even numbers and B the odd ones: i = 0 writes 0 and 1, i = 4999 writes 9998
        // and 9999. No number is used twice, so nothing either side writes is already on the
        // other.
        for (int i = 0; i < EACH; ++i) {
            if (!pair.a->write_and_push(pair.space, {note(2 * i)}) ||
                !pair.b->write_and_push(pair.space, {note(2 * i + 1)})) {
                state.SkipWithError("a write failed");
                return;
            }
        }
        // Summed before the hubs connect, while each still holds only its own writes, so no
        // written entry is counted twice. The lock is held through each hub's loop, which stays
        // out of the figures because watching starts later.
        std::uint64_t own_bytes = 0;
        for (auto* h : {&pair.a, &pair.b}) {
            auto core = (*h)->core();
            const auto set = core->set(pair.space);
            for (const auto& id : set.ids(0, set.size())) {
                if (auto o = core->get(pair.space, id)) own_bytes += o->size();
            }
        }
        const auto exchanges_before = pair.a->sync->exchanges.number() + pair.b->sync->exchanges.number();

        holds::watch(0, *pair.a);
        holds::watch(1, *pair.b);
        // Has to follow both watch() calls, since marking a lock is itself a hold that would be
        // counted.
        holds::reset();
        // Declared after pair, so on every way out the thread is joined and its references to the
        // hubs are dropped before ~Pair runs.
        LockProbe probe({pair.a, pair.b});
        const auto began = Clock::now();
        auto session = pair.connect();
        // Each poll of agree() takes both core locks on this thread, about once a millisecond, so
        // these holds are also part of the counts and totals below.
        if (!session || !until(300s, [&] { return pair.agree(); })) {
            state.SkipWithError("the hubs did not agree");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // Stopped after the time is read, so the join is not in it, and before the news part, so
        // the probe does not compete for the locks there.
        const auto longest = probe.stop();
        // The probe's own holds are among them; each is a moment.
        std::int64_t longest_hold_ns = 0, held_ns = 0;
        std::uint64_t hold_count = 0;
        for (const auto& w : holds::watched) {
            longest_hold_ns = std::max(longest_hold_ns, w.longest_ns.load());
            held_ns += w.total_ns.load();
            hold_count += w.count.load();
        }
        // Read before the news writes, so the bytes cover the catch-up alone. The session is A's
        // end of the link, so sent and received are from A's side.
        const auto stats = session->link()->stats();
        const auto exchanges = pair.a->sync->exchanges.number() + pair.b->sync->exchanges.number() - exchanges_before - 2;

        // News: one small write on A, until B holds it.
        std::vector<double> latencies;
        // These numbers start at 1,000,000, far above the 9,999 used before, so each write is a
        // new entry. A failed write or a timeout ends the loop and keeps the samples gathered so
        // far.
        for (int i = 0; i < 20; ++i) {
            const auto size = pair.b->core()->set(pair.space).size();
            const auto wrote = Clock::now();
            if (!pair.a->write_and_push(pair.space, {note(1'000'000 + i)})) break;
            // B's count was read just before the write, so any growth is taken as the arrival. The
            // 50 microsecond step keeps the polling error small against the latency.
            if (!until(10s, [&] { return pair.b->core()->set(pair.space).size() > size; }, 50us)) break;
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wrote).count());
        }
        std::sort(latencies.begin(), latencies.end());

        // Only the span from dialling to agreement is reported as the iteration's time; setup and
        // the news part are left out.
        state.SetIterationTime(seconds);
        state.counters["agree_s"] = seconds;
        state.counters["entries"] = 2.0 * EACH;
        state.counters["entry_bytes"] = static_cast<double>(own_bytes);
        state.counters["a_sent_bytes"] = static_cast<double>(stats.bytes_sent);
        state.counters["a_received_bytes"] = static_cast<double>(stats.bytes_received);
        // Traffic both ways divided by the size of the entries: 600,000 sent and 400,000 received
        // for 800,000 bytes of entries gives 1.25.
        state.counters["wire_per_entry_byte"] =
            own_bytes ? static_cast<double>(stats.bytes_sent + stats.bytes_received) / static_cast<double>(own_bytes) : 0;
        state.counters["exchanges"] = static_cast<double>(exchanges);
        state.counters["longest_core_hold_ms"] = static_cast<double>(longest_hold_ns) / 1e6;
        state.counters["core_holds"] = static_cast<double>(hold_count);
        state.counters["core_held_s"] = static_cast<double>(held_ns) / 1e9;
        state.counters["longest_core_wait_ms"] = std::chrono::duration<double, std::milli>(longest).count();
        if (!latencies.empty()) {
            // With all 20 samples this is index 10 of the sorted list, the upper of the two middle
            // values.
            state.counters["news_median_ms"] = latencies[latencies.size() / 2];
            state.counters["news_max_ms"] = latencies.back();
        }
    }
}
// UseManualTime makes the library take the value given to SetIterationTime instead of its own
// clock.
BENCHMARK(BM_Reconcile10000ApartThenNews)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage to take the C library's
// place. The start is stamped after the real call returns, so time spent waiting for the mutex
// does not count as holding it.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    const int r = holds::next(holds::real_lock, "pthread_mutex_lock")(m);
    if (r == 0) holds::taken(m);
    return r;
}

// A busy mutex gives a non-zero result, and then no hold has begun and nothing is stamped.
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
    const int r = holds::next(holds::real_trylock, "pthread_mutex_trylock")(m);
    if (r == 0) holds::taken(m);
    return r;
}

// The hold is recorded before the real unlock. Afterwards another thread could take the mutex at
// once and overwrite the start time, making this hold look shorter than it was.
extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) noexcept {
    holds::letting_go(m);
    return holds::next(holds::real_unlock, "pthread_mutex_unlock")(m);
}
