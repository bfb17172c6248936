// link_key lookups per second in the peer directory the link asks, for an
// identity of 5 devices and 500 contacts of 3 devices each: alone, and while
// another thread rebuilds the directory from those states again and again
// (as re-checks after changes do). Half the lookups find an own or contact
// device, half find nobody.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "velkarond/peers/directory.hpp"

namespace bench_velkarond_directory {
namespace {

using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_identity::log::IdentityState;
using velkaron_identity::log::KeyInfo;
using velkarond::directory::Directory;
using velkarond::directory::IdentityRef;
using velkarond::directory::Key32;

// Times link_key lookups and whole rebuilds of a Directory over one fixed set of identity states.
// world() builds that set on its first call and keeps it, so both benchmarks work on the same
// states and key generation stays out of the timed loops. person() makes one identity and adds its
// link keys to a list, from which world() derives the keys to ask for. Each benchmark fills its
// own Directory; in BM_LinkKey a second thread may go on updating it while the timed loop reads.
struct World {
    IdentityRef own;
    std::vector<IdentityRef> contacts;
    std::vector<Key32> asked;  // known and unknown X25519 keys, mixed
};

// The number fills the first four bytes of the identity and the device's place goes into byte 31
// of its key, so no two devices share a key: person 2's third device has the bytes of 2 in front
// and 3 at the end.
IdentityRef person(std::uint32_t n, int devices, std::vector<Key32>& known) {
    auto state = std::make_shared<IdentityState>();
    state->identity.fill(0);
    std::memcpy(state->identity.data(), &n, sizeof n);
    for (int d = 0; d < devices; ++d) {
        KeyInfo info;
        info.key = state->identity;
        info.key[31] = static_cast<std::uint8_t>(d + 1);
        info.link = HybridKeyPair::generate().public_key();
        Key32 x{};
        std::copy(info.link->x25519().begin(), info.link->x25519().end(), x.begin());
        known.push_back(x);
        info.power = 1;
        state->keys.emplace(info.key, std::move(info));
    }
    return state;
}

const World& world() {
    static const World w = [] {
        World out;
        std::vector<Key32> known;
        out.own = person(0, 5, known);
        for (std::uint32_t c = 1; c <= 500; ++c) out.contacts.push_back(person(c, 3, known));
        for (std::size_t i = 0; i < known.size(); ++i) {
            // There are 5 + 500 * 3 = 1505 known keys, and 7919 shares no factor with that, so
            // each is asked once, in scattered order: indices 0, 394, 788, 1182, 71 and so on.
            out.asked.push_back(known[(i * 7919) % known.size()]);
            Key32 unknown = known[i];
            unknown[0] ^= 0x5a;
            out.asked.push_back(unknown);
        }
        return out;
    }();
    return w;
}

void BM_LinkKey(benchmark::State& state) {
    const World& w = world();
    Directory directory;
    directory.update(w.own, w.contacts);
    const bool updating = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> updates{0};
    std::thread writer;
    if (updating) {
        writer = std::thread([&] {
            // Relaxed order is enough: the flag guards no other data, and join() makes the final
            // count visible.
            while (!stop.load(std::memory_order_relaxed)) {
                directory.update(w.own, w.contacts);
                updates.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const auto began = std::chrono::steady_clock::now();
    std::size_t i = 0;
    std::uint64_t found = 0;
    for (auto _ : state) {
        auto key = directory.link_key(w.asked[i]);
        found += key.has_value();
        benchmark::DoNotOptimize(key);
        if (++i == w.asked.size()) i = 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    stop = true;
    // The thread holds references to locals of this function, so it must end before they go;
    // destroying a std::thread still joinable would also terminate the process.
    if (writer.joinable()) writer.join();
    state.counters["lookups_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    if (updating) state.counters["updates_per_second"] = static_cast<double>(updates.load()) / seconds;
    state.SetLabel(updating ? "while update runs" : "directory unchanged");
}
BENCHMARK(BM_LinkKey)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();

// One rebuild of the whole directory from the 501 identity states.
void BM_Update(benchmark::State& state) {
    const World& w = world();
    Directory directory;
    for (auto _ : state) directory.update(w.own, w.contacts);
    state.counters["updates_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Update)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_velkarond_directory
