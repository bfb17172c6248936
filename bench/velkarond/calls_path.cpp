// Call media on loopback between three hubs started in this process, the
// devices A, B and C of one account, linked A-B and B-C only:
// - raw link datagrams, one hop (A to B) and two (B sends each on to C):
//   the rate of a burst and the p50/p99 latency of a paced run;
// - six speakers' voice frames, 50 a second each, through the mesh from A
//   to B to C: the p50/p99 latency of each hop (to B's client, then from
//   B's client to C's), the frames B passed on a second and B's signature
//   checks per new frame;
// - one speaker's picture parts through the mesh from A to B to C: the
//   p50/p99 latency of each hop;
// - in both, beside the mesh, a bare link datagram of the same size with
//   each frame, A to B and B sending it on to C: each hop's p50/p99 on the
//   bare link in the same run, and what the mesh adds over it (the mesh's
//   quantile less the link's), so that the added time can be judged on a
//   loaded machine;
// - B's forwarding alone, voice frames and picture parts handed to its link
//   reader as fast as it takes them: frames forwarded a second and
//   signature checks a second and per new frame.
// Each prints its figures as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/timer.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/tests/one_identity.hpp"
#include "bench/velkarond/loopback_hub.hpp"

namespace bench_velkarond_calls_path {
namespace {

namespace calls = velkarond::calls;
namespace mesh = velkarond::mesh;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkaron_link::frame::Priority;
using velkaron_link::session::Session;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "calls path bench: %s\n", what);
    std::exit(1);
}

bool eventually(const std::function<bool()>& done, Clock::duration limit = 30s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Arrival times by sequence number, written by a hub's task.
struct Arrivals {
    explicit Arrivals(std::size_t n) : at(n) {}
    std::mutex mutex;
    std::vector<std::optional<Clock::time_point>> at;
    std::size_t count = 0;
    void mark(std::uint32_t seq, Clock::time_point when) {
        std::lock_guard g(mutex);
        if (seq < at.size() && !at[seq]) {
            at[seq] = when;
            ++count;
        }
    }
    std::size_t got() {
        std::lock_guard g(mutex);
        return count;
    }
};

void put_seq(Bytes& b, std::uint32_t seq, std::size_t at = 0) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
}
std::uint32_t seq_of(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return ~0u;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

struct Quantiles {
    double p50 = 0;
    double p99 = 0;
};
// Microseconds from `from` to `to` of every sequence number both hold.
Quantiles quantiles(const std::vector<std::optional<Clock::time_point>>& from, Arrivals& to) {
    std::vector<double> us;
    std::lock_guard g(to.mutex);
    for (std::size_t i = 0; i < from.size() && i < to.at.size(); ++i)
        if (from[i] && to.at[i])
            us.push_back(std::chrono::duration<double, std::micro>(*to.at[i] - *from[i]).count());
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

// One run's send and arrival times, A to B to C.
struct Run {
    explicit Run(std::size_t n) : sent(n), at_b(std::make_shared<Arrivals>(n)), at_c(std::make_shared<Arrivals>(n)) {}
    std::vector<std::optional<Clock::time_point>> sent;
    std::shared_ptr<Arrivals> at_b;
    std::shared_ptr<Arrivals> at_c;
    // Each hop's latency, to B and from B to C, then the whole way.
    std::array<Quantiles, 3> hops() const {
        std::vector<std::optional<Clock::time_point>> at_b_times;
        {
            std::lock_guard g(at_b->mutex);
            at_b_times = at_b->at;
        }
        return {quantiles(sent, *at_b), quantiles(at_b_times, *at_c), quantiles(sent, *at_c)};
    }
};

// The latency of each hop through the mesh, as the counters hop1_* (to B),
// hop2_* (from B to C) and a_to_c_* (the whole way); beside it the bare
// link's own in the same run (hop1_link_*, ...), and what the mesh adds over
// it (hop1_added_*, ...: the mesh's quantile less the link's).
void put_hops(benchmark::State& state, const Run& mesh, const Run& bare) {
    const auto [hop1, hop2, whole] = mesh.hops();
    const auto [link1, link2, link_whole] = bare.hops();
    const auto put = [&](const char* hop, const Quantiles& through, const Quantiles& link) {
        const std::string h = hop;
        state.counters[h + "_p50_us"] = through.p50;
        state.counters[h + "_p99_us"] = through.p99;
        state.counters[h + "_link_p50_us"] = link.p50;
        state.counters[h + "_link_p99_us"] = link.p99;
        state.counters[h + "_added_p50_us"] = through.p50 - link.p50;
        state.counters[h + "_added_p99_us"] = through.p99 - link.p99;
    };
    put("hop1", hop1, link1);
    put("hop2", hop2, link2);
    put("a_to_c", whole, link_whole);
}

// A raw channel's datagrams: their arrival marked, and, with `onward`, each
// sent on over that session under the same label.
asio::awaitable<void> take(velkaron_link::session::Channel channel, std::shared_ptr<Arrivals> marks,
                           std::optional<Session> onward, std::size_t until) {
    while (marks->got() < until) {
        auto d = co_await velkaron_platform::timer::timeout(2s, channel.recv());
        if (!d || !*d) co_return;
        const auto now = Clock::now();
        if (onward) (void)onward->send_datagram(channel.label(), Priority::RealTime, **d);
        marks->mark(seq_of(**d), now);
    }
}

// Voice or pictures that reach a hub's client, each arrival marked by the
// sequence number its bytes begin with.
template <class Shown>
asio::awaitable<void> hear(velkaron_platform::broadcast::Receiver<Shown> shown, calls::CallId id,
                           std::shared_ptr<Arrivals> marks, std::size_t until, Bytes Shown::*bytes) {
    while (marks->got() < until) {
        auto v = co_await velkaron_platform::timer::timeout(2s, shown.recv());
        if (!v) co_return;
        if (!*v) continue;  // lagged behind: what was lost is not marked
        if ((*v)->call == id) marks->mark(seq_of((**v).*bytes), Clock::now());
    }
}

// The bare link beside the mesh: with every frame A sends B a datagram of
// the same size under a label of its own, which B's task sends on to C as it
// comes, so that what the mesh adds on each hop is measured under the load
// of the same run.
class Bare {
  public:
    Bare(velkarond::daemon::Daemon& b, velkarond::daemon::Daemon& c, const Session& ab, const Session& ba,
         const Session& bc, const Session& cb, std::uint8_t label, Priority priority, std::size_t n)
        : run(n), ab_(ab), priority_(priority) {
        label_.fill(label);
        b.runtime.spawn(take(ba.channel(label_, priority), run.at_b, bc, n));
        c.runtime.spawn(take(cb.channel(label_, priority), run.at_c, std::nullopt, n));
    }
    void send(std::uint32_t seq, std::size_t size) {
        Bytes d(size, 0x5a);
        put_seq(d, seq);
        run.sent[seq] = Clock::now();
        (void)ab_.send_datagram(label_, priority_, d);
    }
    Run run;

  private:
    Session ab_;
    Priority priority_;
    velkaron_link::session::Label label_{};
};

struct Speaker {
    velkaron_crypto::sign::SigningKey key;
    mesh::Id id{};
};

class World {
  public:
    World()
        : a_(home_ / "a", bench_loopback::loopback("a"), prepare(), "calls-path-a"),
          b_(home_ / "b", bench_loopback::loopback("b"), nullptr, "calls-path-b"),
          c_(home_ / "c", bench_loopback::loopback("c"), nullptr, "calls-path-c") {
        call_.fill(0x5c);
        group_.fill(0x6d);
        for (std::uint8_t i = 0; i < 6; ++i) {
            std::array<std::uint8_t, 32> seed{};
            seed.fill(static_cast<std::uint8_t>(0x70 + i));
            auto key = velkaron_crypto::sign::SigningKey::from_seed(seed);
            speakers_.push_back({key, mesh::voice_of(key.public_key())});
        }
        ab_ = dial(*a_.hub(), *b_.hub());
        cb_ = dial(*c_.hub(), *b_.hub());
        ba_ = session_at(*b_.hub(), *a_.hub());
        bc_ = session_at(*b_.hub(), *c_.hub());
        for (auto* h : {&a_, &b_, &c_}) enter(*h->hub());
        link(*a_.hub(), ab_);
        link(*b_.hub(), ba_);
        link(*b_.hub(), bc_);
        link(*c_.hub(), cb_);
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    velkarond::daemon::Daemon& a() { return *a_.hub(); }
    velkarond::daemon::Daemon& b() { return *b_.hub(); }
    velkarond::daemon::Daemon& c() { return *c_.hub(); }
    const Session& ab() const { return ab_; }
    const Session& ba() const { return ba_; }
    const Session& bc() const { return bc_; }
    const Session& cb() const { return cb_; }
    const calls::CallId& call() const { return call_; }
    const calls::Key32& group() const { return group_; }
    const std::vector<Speaker>& speakers() const { return speakers_; }

    // Counters of B's entry: frames in, new, checks.
    std::array<std::uint64_t, 3> counts() {
        return calls::groups(*b().calls, [&](calls::GroupTable& t) {
            const auto& e = t.at(call_);
            return std::array<std::uint64_t, 3>{e.frames_in, e.frames_new, e.checks};
        });
    }
    // Lets every frame of A's link in again, as a new second of its budget would.
    void open_budget() {
        calls::groups(*b().calls, [&](calls::GroupTable& t) {
            auto& link = t.at(call_).tree.links.at(ba_.inner()->peer_key());
            link.window_start = mesh::Clock::now() - 2s;
        });
    }

  private:
    bench_loopback::Prepare prepare() {
        return [this](const velkarond::paths::Paths& paths, const velkarond::config::Config& config) {
            const std::array<const velkarond::paths::Paths*, 3> all{&paths, &pb_, &pc_};
            for (const auto* p : all) (void)one_identity::device_keys(*p);
            return one_identity::install_all(paths, {&pb_, &pc_}, config).has_value();
        };
    }
    static Session dial(velkarond::daemon::Daemon& from, velkarond::daemon::Daemon& to) {
        auto target = velkaron_link::endpoint::Target::make(*to.endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            to.keys->link->public_key());
        auto s = from.runtime.block_on(from.endpoint.connect(std::move(target)));
        if (!s) fail("a dial failed");
        auto ref = velkarond::daemon::link_session(std::move(*s));
        from.sessions->on_session(ref);
        return *ref->link();
    }
    // `at`'s session with `peer`, once `at` admitted it.
    static Session session_at(velkarond::daemon::Daemon& at, velkarond::daemon::Daemon& peer) {
        std::optional<Session> out;
        const auto key = peer.keys->link->public_key().x25519();
        eventually([&] {
            for (const auto& ref : at.sessions->own_sessions())
                if (ref && ref->link() && !ref->is_closed() && ref->peer_key() == key && ref->link()->peer_identity())
                    out = *ref->link();
            return out.has_value();
        });
        if (!out) fail("no session between two devices");
        return *out;
    }
    // A live group call taken part in, every device and speaker known.
    void enter(velkarond::daemon::Daemon& hub) {
        auto call = calls::Call::make(call_, group_, "Walk", group_, calls::State::live, std::nullopt);
        call.group = true;
        call.went_live = true;
        calls::lock(*hub.calls, [&](auto& slot) { slot = std::move(call); });
        std::map<mesh::Id, mesh::DeviceKey> ids;
        for (auto* h : {&a_, &b_, &c_}) {
            const auto key = h->hub()->keys->device.signing.public_key();
            ids[mesh::voice_of(key)] = key;
        }
        for (const auto& s : speakers_) ids[s.id] = s.key.public_key();
        calls::groups(*hub.calls, [&](calls::GroupTable& t) {
            auto g = calls::new_group(group_, mesh::voice_of(hub.keys->device.signing.public_key()), false);
            g.ids = ids;
            g.ids_refreshed = mesh::Clock::now();
            t.insert_or_assign(call_, std::move(g));
        });
    }
    void link(velkarond::daemon::Daemon& hub, const Session& s) {
        const auto generation = calls::groups(*hub.calls, [&](calls::GroupTable& t) {
            auto& e = t.at(call_);
            e.tree.add_link(s.inner()->peer_key(), true, mesh::Clock::now());
            e.links.insert_or_assign(s.inner()->peer_key(), calls::GroupLink{s, ++e.link_generation});
            return e.link_generation;
        });
        calls::carry_link(hub, s, group_, call_, generation);
    }

    fs::path home_ = [] {
        auto p = fs::temp_directory_path() / ("velkaron-calls-path-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    velkarond::paths::Paths pb_ = velkarond::paths::Paths::inside(home_ / "b");
    velkarond::paths::Paths pc_ = velkarond::paths::Paths::inside(home_ / "c");
    bench_loopback::LoopbackHub a_;
    bench_loopback::LoopbackHub b_;
    bench_loopback::LoopbackHub c_;
    Session ab_{nullptr};
    Session cb_{nullptr};
    Session ba_{nullptr};
    Session bc_{nullptr};
    calls::CallId call_{};
    calls::Key32 group_{};
    std::vector<Speaker> speakers_;
};

World& world() {
    static World* w = new World();
    return *w;
}

velkaron_link::session::Label label_of(std::uint8_t b) {
    velkaron_link::session::Label l{};
    l.fill(b);
    return l;
}

// Arg: hops (1 or 2).
void BM_RawDatagrams(benchmark::State& state) {
    auto& w = world();
    const bool two = state.range(0) == 2;
    constexpr std::size_t burst = 20000;
    constexpr std::size_t paced = 2000;
    for (auto _ : state) {
        double rate = 0;
        Quantiles lat;
        for (const bool pacing : {false, true}) {
            const std::size_t n = pacing ? paced : burst;
            const auto label = label_of(static_cast<std::uint8_t>((two ? 0x20 : 0x10) + (pacing ? 1 : 0)));
            auto at_b = std::make_shared<Arrivals>(n);
            auto at_c = std::make_shared<Arrivals>(n);
            w.b().runtime.spawn(take(w.ba().channel(label, Priority::RealTime), at_b,
                                     two ? std::optional(w.bc()) : std::nullopt, n));
            if (two) w.c().runtime.spawn(take(w.cb().channel(label, Priority::RealTime), at_c, std::nullopt, n));
            std::this_thread::sleep_for(50ms);
            std::vector<std::optional<Clock::time_point>> sent(n);
            Bytes d(160, 0x5a);
            const auto start = Clock::now();
            for (std::uint32_t i = 0; i < n; ++i) {
                put_seq(d, i);
                if (pacing) std::this_thread::sleep_until(start + i * 1ms);
                sent[i] = Clock::now();
                while (!w.ab().send_datagram(label, Priority::RealTime, d)) std::this_thread::yield();
            }
            auto& end = two ? *at_c : *at_b;
            eventually([&] { return end.got() >= n; }, 3s);
            if (pacing) {
                lat = quantiles(sent, end);
            } else {
                std::lock_guard g(end.mutex);
                std::optional<Clock::time_point> last;
                for (const auto& t : end.at)
                    if (t && (!last || *t > *last)) last = t;
                if (last) rate = static_cast<double>(end.count) / std::chrono::duration<double>(*last - start).count();
            }
        }
        state.counters["datagrams_per_s"] = rate;
        state.counters["p50_us"] = lat.p50;
        state.counters["p99_us"] = lat.p99;
    }
    state.SetLabel(two ? "two hops, B sends each on" : "one hop");
}

// Six speakers' voice frames at 50 a second each, for four seconds.
void BM_MeshSixSpeakers(benchmark::State& state) {
    auto& w = world();
    constexpr std::size_t per_speaker = 200;
    const std::size_t n = per_speaker * w.speakers().size();
    std::uint32_t counter = mesh::first_number();
    for (auto _ : state) {
        std::vector<Bytes> frames;
        frames.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            Bytes payload(160, 0x33);
            put_seq(payload, i);
            const auto& s = w.speakers()[i % w.speakers().size()];
            frames.push_back(mesh::frame(s.key, w.call(), s.id, counter + i / w.speakers().size(), payload));
        }
        counter += per_speaker + 1;
        Run run(n);
        w.b().runtime.spawn(hear(w.b().calls->voice.subscribe(), w.call(), run.at_b, n, &calls::Voice::bytes));
        w.c().runtime.spawn(hear(w.c().calls->voice.subscribe(), w.call(), run.at_c, n, &calls::Voice::bytes));
        Bare bare(w.b(), w.c(), w.ab(), w.ba(), w.bc(), w.cb(), 0x30, Priority::RealTime, n);
        std::this_thread::sleep_for(50ms);
        const auto before = w.counts();
        const auto label = calls::channel_label(w.group(), w.call());
        const auto start = Clock::now();
        // Each 20 ms all six speak, spread over the 20 ms.
        const auto gap = std::chrono::duration_cast<Clock::duration>(20ms) / w.speakers().size();
        for (std::size_t i = 0; i < n; ++i) {
            std::this_thread::sleep_until(start + i * gap);
            // The bare datagram goes first every other time, so that neither
            // waits behind the other in the link's queue more often.
            if (i % 2 == 0) bare.send(static_cast<std::uint32_t>(i), frames[i].size());
            run.sent[i] = Clock::now();
            (void)w.ab().send_datagram(label, Priority::RealTime, frames[i]);
            if (i % 2 == 1) bare.send(static_cast<std::uint32_t>(i), frames[i].size());
        }
        eventually([&] { return run.at_c->got() >= n && bare.run.at_c->got() >= n; }, 3s);
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto after = w.counts();
        put_hops(state, run, bare.run);
        const auto fresh = static_cast<double>(after[1] - before[1]);
        state.counters["b_forwarded_per_s"] = static_cast<double>(after[0] - before[0]) / elapsed;
        state.counters["b_checks_per_new"] = fresh > 0 ? static_cast<double>(after[2] - before[2]) / fresh : 0;
        state.counters["lost_at_c"] = static_cast<double>(n - run.at_c->got());
    }
    state.SetLabel("six speakers, 50 frames a second each");
}

// One speaker's large picture, 200 parts a second for four seconds, from A
// through B to C, both of whom show it and C having asked B for it: the
// p50/p99 latency each hop adds (to B's client, then from B's client to C's).
void BM_MeshPictures(benchmark::State& state) {
    auto& w = world();
    constexpr std::size_t n = 800;
    constexpr auto gap = 5ms;
    std::uint32_t counter = mesh::first_number() + 500000;
    const auto& s = w.speakers()[1];
    const auto label = calls::format_label(w.group(), w.call(), calls::video());
    const auto show = [&](velkarond::daemon::Daemon& hub) {
        calls::groups(*hub.calls, [&](calls::GroupTable& t) { t.at(w.call()).pictures.set_window(s.id, 2); });
    };
    // C's ask, which lasts a few seconds unless said again.
    const auto c_asks = [&] {
        calls::groups(*w.b().calls, [&](calls::GroupTable& t) {
            t.at(w.call()).pictures.on_levels(w.bc().inner()->peer_key(), {{s.id, 2}}, mesh::Clock::now());
        });
    };
    show(w.b());
    show(w.c());
    for (auto _ : state) {
        std::vector<Bytes> frames;
        frames.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            Bytes payload(900, 0x55);
            payload[0] = 2;
            payload[1] = 2;
            put_seq(payload, i, 2);
            frames.push_back(mesh::frame_of(mesh::picture_context, s.key, w.call(), s.id, counter + i, payload));
        }
        counter += n + 1;
        Run run(n);
        w.b().runtime.spawn(hear(w.b().calls->pictures.subscribe(), w.call(), run.at_b, n, &calls::Shown::picture));
        w.c().runtime.spawn(hear(w.c().calls->pictures.subscribe(), w.call(), run.at_c, n, &calls::Shown::picture));
        Bare bare(w.b(), w.c(), w.ab(), w.ba(), w.bc(), w.cb(), 0x31, Priority::Interactive, n);
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 200 == 0) c_asks();
            std::this_thread::sleep_until(start + i * gap);
            if (i % 2 == 0) bare.send(static_cast<std::uint32_t>(i), frames[i].size());
            run.sent[i] = Clock::now();
            (void)w.ab().send_datagram(label, Priority::Interactive, frames[i]);
            if (i % 2 == 1) bare.send(static_cast<std::uint32_t>(i), frames[i].size());
        }
        eventually([&] { return run.at_c->got() >= n && bare.run.at_c->got() >= n; }, 3s);
        put_hops(state, run, bare.run);
        state.counters["lost_at_b"] = static_cast<double>(n - run.at_b->got());
        state.counters["lost_at_c"] = static_cast<double>(n - run.at_c->got());
    }
    state.SetLabel("picture parts, 200 a second, shown on B and C");
}

// Arg 0: voice frames; arg 1: picture parts (C has asked B for them).
void BM_MeshForwarding(benchmark::State& state) {
    auto& w = world();
    const bool pictures = state.range(0) == 1;
    constexpr std::size_t n = 4000;
    std::uint32_t counter = mesh::first_number() + 100000;
    const auto& s = w.speakers().front();
    if (pictures) {
        const auto c_key = w.bc().inner()->peer_key();
        calls::groups(*w.b().calls, [&](calls::GroupTable& t) {
            t.at(w.call()).pictures.on_levels(c_key, {{s.id, 3}}, mesh::Clock::now());
        });
    }
    for (auto _ : state) {
        std::vector<Bytes> frames;
        frames.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            Bytes payload(pictures ? 900 : 160, 0x44);
            if (pictures) {
                payload[0] = 2;
                payload[1] = 1;
                frames.push_back(mesh::frame_of(mesh::picture_context, s.key, w.call(), s.id, counter + i, payload));
            } else {
                frames.push_back(mesh::frame(s.key, w.call(), s.id, counter + i, payload));
            }
        }
        counter += n + 1;
        const auto before = w.counts();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 400 == 0) w.open_budget();
            if (pictures) {
                if (i % 400 == 0)
                    calls::groups(*w.b().calls, [&](calls::GroupTable& t) {
                        t.at(w.call()).pictures.on_levels(w.bc().inner()->peer_key(), {{s.id, 3}}, mesh::Clock::now());
                    });
                calls::viewed(w.b(), w.ba(), w.call(), frames[i]);
            } else {
                calls::passed(w.b(), w.ba(), w.call(), frames[i]);
            }
        }
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto after = w.counts();
        const auto checks = static_cast<double>(after[2] - before[2]);
        // Every voice frame is new and passed on; a picture part is passed on
        // once it held its check, within the parts its link may send a second.
        state.counters["handed_per_s"] = static_cast<double>(n) / elapsed;
        state.counters["forwarded_per_s"] = (pictures ? checks : static_cast<double>(n)) / elapsed;
        state.counters["checks_per_s"] = checks / elapsed;
        if (!pictures) {
            const auto fresh = static_cast<double>(after[1] - before[1]);
            state.counters["checks_per_new"] = fresh > 0 ? checks / fresh : 0;
        }
    }
    state.SetLabel(pictures ? "picture parts, one asking link" : "voice frames");
}

BENCHMARK(BM_RawDatagrams)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshSixSpeakers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshPictures)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshForwarding)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_calls_path
