// What a held space costs to take entries in, as its size grows: the time
// per entry of Holder::ingest with 10^4 and 10^5 entries already held, two
// writers and a fork every tenth entry, in batches of 1, 16, 17 and 256;
// and the cost of opening a holder of 10^5 entries, with its memory per
// entry. The files live in a memory-backed folder (/dev/shm when there is
// one), so the figures are the holder's own work, not the disk's.

#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/velkarond/core_bench.hpp"
#include "identity/log.hpp"
#include "platform/allocator.hpp"
#include "space/numbers.hpp"
#include "space/space.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/log_records.hpp"

namespace bench_velkarond_holder {
namespace {

namespace core = velkarond::core;
using namespace velkaron_space::space;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_space::entry::SpaceEntryBuilder;
using Bytes = std::vector<std::uint8_t>;
using bench_scratch::Clock;
using bench_scratch::Scratch;
using bench_scratch::seconds_since;

// Entries taken in at the end of a space of the given size; enough for
// every batch size to meet about fifty forks.
constexpr std::size_t MEASURED = 512;

struct Writer {
    DeviceKeys device = DeviceKeys::generate();
    Created created = *IdentityLog::create(device);
    Id32 head = author_head(created.log, device.signing.public_key());
};

struct History {
    Writer a, b;
    Id32 space{};
    std::vector<Bytes> encoded;  // the genesis first, in writing order
    std::vector<IdentityRef> states;
};

History history(std::size_t n) {
    History h;
    Ops members;
    members.push_back(SpaceOp::add_member(h.a.created.log.id(), 3));
    members.push_back(SpaceOp::add_member(h.b.created.log.id(), 1));
    auto created = Space::create_with(NodeKind::uint(velkaron_space::numbers::space_kind::FILES), h.a.created.log,
                                      h.a.device.signing, std::array{h.a.device.hybrid.public_key()},
                                      std::move(members), 1);
    if (!created) std::abort();
    h.space = created->space.id();
    const EpochKey key = *created->space.keyring().get(created->genesis.epoch());
    h.encoded.push_back(created->genesis.encode());
    h.states = {h.a.created.log.state(), h.b.created.log.state()};

    auto write = [&](const Writer& w, const std::vector<Id32>& parents, std::size_t i) {
        SpaceEntryBuilder entry(h.space, parents, w.created.log.id(), w.head, key.id());
        entry.op(SpaceOp::create(NodeKind::uint(1), velkaron_space::state::ROOT, std::to_string(i), {}));
        entry.time = 1000 + i;
        auto signed_entry = entry.sign(w.device.signing);
        if (!signed_entry) std::abort();
        h.encoded.push_back(SealedEntry::seal(*signed_entry, key)->encode());
        return signed_entry->id();
    };
    std::vector<Id32> tips{h.space};
    for (std::size_t i = 1; h.encoded.size() < n; ++i) {
        if (i % 10 == 0) {
            // A fork: both write on the same tips.
            const Id32 x = write(h.a, tips, i);
            const Id32 y = write(h.b, tips, ++i);
            tips = {x, y};
        } else {
            tips = {write(i % 2 ? h.a : h.b, tips, i)};
        }
    }
    h.encoded.resize(n);
    return h;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Held {
    Scratch dir;
    std::optional<core::Holder> holder;
    double open_seconds = 0;
    std::size_t heap_bytes = 0;
};

// A holder of the first `stored` entries, opened from its log.
void open_held(Held& out, const History& h, std::size_t stored) {
    velkarond::paths::Paths paths;
    paths.data_dir = out.dir.path;
    const auto dir = core::Holder::dir(paths, h.space);
    std::filesystem::create_directories(dir);
    const Bytes file = framed(std::vector<Bytes>(h.encoded.begin(), h.encoded.begin() + stored));
    std::ofstream(dir / "entries.log", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::span pairs(&h.a.device.hybrid, 1);
    const std::size_t heap_before = heap_in_use();
    const auto start = Clock::now();
    auto opened = core::Holder::open(paths, h.space, pairs, h.states);
    out.open_seconds = seconds_since(start);
    if (!opened || !opened->space) std::abort();
    out.holder.emplace(std::move(*opened));
    out.heap_bytes = heap_in_use() - heap_before;
}

// Microseconds per entry of taking the last MEASURED entries in.
double ingest_per_entry(const History& h, std::size_t batch) {
    Held held;
    open_held(held, h, h.encoded.size() - MEASURED);
    std::span pairs(&h.a.device.hybrid, 1);
    const auto start = Clock::now();
    for (std::size_t at = h.encoded.size() - MEASURED; at < h.encoded.size(); at += batch) {
        const std::size_t end = std::min(at + batch, h.encoded.size());
        auto in = held.holder->ingest(std::span(h.encoded).subspan(at, end - at), pairs, h.states);
        if (!in || in->decoded != end - at) std::abort();
    }
    const double s = seconds_since(start);
    if (held.holder->space->graph().size() != h.encoded.size()) std::abort();
    return s * 1e6 / static_cast<double>(MEASURED);
}

}  // namespace
}  // namespace bench_velkarond_holder

int main() {
    using namespace bench_velkarond_holder;
    velkaron_platform::allocator::tune();
    const std::size_t batches[] = {1, 16, 17, 256};
    std::printf("Holder::ingest per entry, the last %zu entries of the space taken in\n", MEASURED);
    std::fflush(stdout);
    const History small = history(10'000);
    const History large = history(100'000);
    double ratio_worst = 0;
    for (std::size_t batch : batches) {
        const double at_small = ingest_per_entry(small, batch);
        const double at_large = ingest_per_entry(large, batch);
        const double ratio = at_large / at_small;
        ratio_worst = std::max(ratio_worst, ratio);
        std::printf("  batches of %3zu: %8.1f us at 10^4, %8.1f us at 10^5, ratio %.2f\n", batch, at_small,
                    at_large, ratio);
        std::fflush(stdout);
    }
    std::printf("  worst ratio of 10^5 to 10^4: %.2f (goal: below 1.5)\n", ratio_worst);

    Held held;
    open_held(held, large, large.encoded.size());
    const double n = static_cast<double>(large.encoded.size());
    std::printf("opening a holder of 10^5 entries: %.2f s (%.1f us per entry), heap %.0f bytes per entry\n",
                held.open_seconds, held.open_seconds * 1e6 / n, static_cast<double>(held.heap_bytes) / n);
    return 0;
}
