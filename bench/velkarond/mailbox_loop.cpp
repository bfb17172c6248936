// The mailbox service loop's passes on a hub started in this process (its
// loops not run): a delivery pass over 100 group spaces shared with bob, of
// 10^3 own entries each, everything recorded as delivered already; a pass
// over one space of 10^4 entries bob has not got while bob names no host
// (nothing is sealed: the records are read and bob is marked in use); and
// one take-in pass over 256 envelopes kept in the own store under a token
// that leads nowhere (each fetched and kept). And the same backlog while bob
// names a host that never answers (a loopback port nobody listens on): the
// last 32 entries are sealed and the host is tried for them and for the
// heads notice, UDP within 2 s and then TCP, and nothing is recorded.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/velkarond/held_data.hpp"
#include "space/grant.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/deliver.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/service_loop.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_mailbox_loop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
namespace mb = velkarond::mailbox;

struct Person {
    velkaron_identity::log::Created created;
    velkaron_identity::log::DeviceKeys keys;
};

// This directory's own person (its device.key) and bob, whose log is held.
struct World {
    std::string dir;
    velkarond::paths::Paths paths;
    std::optional<Person> me;
    std::optional<Person> bob;
    std::vector<Key32> spaces;
};

Person person_of(const fs::path& key_file) {
    auto keys = velkarond::keys::Keys::load_or_create(key_file);
    if (!keys) held::fail("device.key");
    auto created = velkaron_identity::log::IdentityLog::create(keys->device);
    if (!created) held::fail("identity");
    return Person{std::move(*created), std::move(keys->device)};
}

// Group spaces of `me` with bob a member, each with `entries` entries by
// this device; with `bob_host`, bob's reach list names a host there.
World make_world(int spaces, int entries, const std::optional<std::string>& bob_host = {}) {
    World w;
    w.dir = "/tmp/velkarond-bench-loop-XXXXXX";
    if (::mkdtemp(w.dir.data()) == nullptr) held::fail("scratch");
    w.paths = velkarond::paths::Paths::inside(w.dir);
    if (!velkarond::format::write(w.paths.data_dir)) held::fail("marker");
    w.me = person_of(w.paths.device_key());
    w.bob = person_of(fs::path(w.dir) / "bob.key");
    auto own = velkarond::applog::AppendLog::open(w.paths.identity_log());
    if (!own || !own->log.append_many(velkarond::core::log_bytes(w.me->created.log))) held::fail("identity.log");
    fs::create_directories(w.paths.others());
    const Key32 bob_id = w.bob->created.log.id();
    auto theirs = velkarond::applog::AppendLog::open(w.paths.others() / velkaron_encoding::text::hex(bob_id));
    if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(w.bob->created.log))) held::fail("bob's log");
    const std::vector both{w.me->created.identity_key.public_key(), w.bob->created.identity_key.public_key()};
    for (int s = 0; s < spaces; ++s) {
        auto ops = velkaron_space::group::genesis_ops(w.me->created.log.id(), "g");
        ops.push_back(SpaceOp::add_member(bob_id, 1));
        auto made = velkaron_space::space::Space::create_with(NodeKind::uint(4), w.me->created.log,
                                                             w.me->keys.signing, both, std::move(ops), 1);
        if (!made) held::fail("space");
        std::vector<std::vector<std::uint8_t>> records{made->genesis.encode()};
        if (bob_host) {
            velkaron_space::relationship::Reach reach;
            reach.host.fill(0x7e);
            reach.token.fill(0x3c);
            reach.endpoints.push_back(velkaron_space::grant::Endpoint::parse(*bob_host)->record());
            const std::vector one{reach};
            made->space.set_identities(w.me->created.log.state(), w.bob->created.log.state());
            auto named = made->space.write(w.bob->created.log, w.bob->keys.signing,
                                           {velkaron_space::relationship::set_reach(bob_id, one)}, 999);
            if (!named) held::fail(("bob's reach: " + named.error().message()).c_str());
            records.push_back(named->encode());
        }
        for (int e = 1; e < entries; ++e) {
            auto fields = velkaron_encoding::value::Record().with(1, std::uint64_t(e));
            std::vector<SpaceOp> one{SpaceOp::create(NodeKind::uint(9), velkaron_space::state::ROOT, "n", fields)};
            auto sealed = made->space.write(w.me->created.log, w.me->keys.signing, std::move(one), 1000 + e);
            if (!sealed) held::fail("entry");
            records.push_back(sealed->encode());
        }
        auto file = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(w.paths, made->space.id()) /
                                                       "entries.log");
        if (!file || !file->log.append_many(records)) held::fail("entries.log");
        w.spaces.push_back(made->space.id());
    }
    return w;
}

struct Hub {
    velkaron_platform::runtime::Runtime runtime{2, "bench-loop"};
    std::shared_ptr<Daemon> hub;

    explicit Hub(const World& w, bool host = false) {
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        config.host = host;
        auto lock = Daemon::take(w.paths);
        if (!lock) held::fail("lock");
        auto started = runtime.handle().block_on(Daemon::start_holding(w.paths, config, std::move(*lock)));
        if (!started) held::fail("hub start");
        hub = *started;
    }
    ~Hub() {
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
    }
};

void BM_DeliverNothingUnsent(benchmark::State& state) {
    const int spaces = 100;
    const int entries = 1000;
    World w = make_world(spaces, entries);
    {
        Hub h(w);
        const Key32 bob = w.bob->created.log.id();
        for (const auto& s : w.spaces) mb::met(*h.hub, s, bob);
        // The first pass writes where this person is reached; later ones find it set.
        h.runtime.handle().block_on(mb::deliver(*h.hub));
        for (auto _ : state) h.runtime.handle().block_on(mb::deliver(*h.hub));
        state.counters["spaces"] = spaces;
        state.counters["own_entries"] = static_cast<double>(spaces) * entries;
    }
    fs::remove_all(w.dir);
}
BENCHMARK(BM_DeliverNothingUnsent)->Name("mailbox_loop/deliver_100_spaces_1000_entries_nothing_unsent")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeliverBacklogNoHost(benchmark::State& state) {
    const int entries = 10'000;
    World w = make_world(1, entries);
    {
        Hub h(w);
        h.runtime.handle().block_on(mb::deliver(*h.hub));
        for (auto _ : state) h.runtime.handle().block_on(mb::deliver(*h.hub));
        const auto unsent = h.hub->mailbox->not_sent(w.spaces.front(), w.bob->created.log.id(),
                                                     mb::written_here(*h.hub, w.spaces.front()));
        state.counters["unsent"] = static_cast<double>(unsent.size());
    }
    fs::remove_all(w.dir);
}
BENCHMARK(BM_DeliverBacklogNoHost)->Name("mailbox_loop/deliver_10000_unsent_no_reachable_host")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback port that nothing listens on: bound and let go.
std::string closed_port() {
    asio::io_context io;
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return "127.0.0.1:" + std::to_string(udp.local_endpoint().port());
}

void BM_DeliverBacklogHostUnreachable(benchmark::State& state) {
    const int entries = 10'000;
    World w = make_world(1, entries, closed_port());
    {
        Hub h(w);
        const Key32 bob = w.bob->created.log.id();
        if (h.hub->core()->reach_of(w.spaces.front(), bob).empty()) held::fail("bob names no host");
        if (!h.hub->core()->envelope_key(w.spaces.front())) held::fail("no envelope key");
        for (auto _ : state) h.runtime.handle().block_on(mb::deliver(*h.hub));
        const auto unsent = h.hub->mailbox->not_sent(w.spaces.front(), bob, mb::written_here(*h.hub, w.spaces.front()));
        state.counters["unsent"] = static_cast<double>(unsent.size());
    }
    fs::remove_all(w.dir);
}
BENCHMARK(BM_DeliverBacklogHostUnreachable)->Name("mailbox_loop/deliver_10000_unsent_host_not_answering")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Collect256Kept(benchmark::State& state) {
    World w = make_world(0, 0);
    {
        Hub h(w, true);
        auto& box = *h.hub->mailbox;
        mb::Token token{};
        token.fill(0x42);
        {
            std::lock_guard lock(box.own_mutex);
            (void)box.own.register_token(token);
            // Envelopes with an epoch under a token no space names: kept.
            const auto envelope = mb::seal(mb::EpochId{}, std::array<std::uint8_t, 32>{}, mb::Bytes(500, 1));
            for (int i = 0; i < 256; ++i)
                if (!box.own.deposit_within(token, envelope, mb::unix_now(), mb::Limits{}))
                    held::fail("deposit");
        }
        for (auto _ : state) h.runtime.handle().block_on(mb::collect(*h.hub));
        std::lock_guard lock(box.own_mutex);
        state.counters["kept"] = static_cast<double>(box.own.held().size());
    }
    fs::remove_all(w.dir);
}
BENCHMARK(BM_Collect256Kept)->Name("mailbox_loop/collect_256_kept_envelopes")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_mailbox_loop
