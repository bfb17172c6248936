// What the core costs to take space entries in as a space grows: the time
// per entry of Core::ingest_space (the holder's ingest and the settle after
// every batch) with 10^4 and 10^5 entries held, two writers and a fork
// every tenth entry, in batches of 1 and 256. The data directory lives in
// a memory-backed folder (/dev/shm when there is one), so the figures are
// the core's own work, not the disk's. Then the holds of one catch-up: 10^4
// entries into a space of 10^5, one hold a part, in parts of 256 and in the
// parts a session cuts by time: the longest hold and the 99th percentile,
// with each part opened under the hold and before it, and with the space's
// tables grown for each part before its hold, in holds of their own (as a
// session's ingest does), so that none grows while a part is taken in; and
// the longest hold of each kind (growing, copying the keys, taking a part in).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/velkarond/core_bench.hpp"
#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "platform/allocator.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/net/ingest_parts.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/log_records.hpp"

namespace bench_velkarond_core_ingest {
namespace {

namespace core = velkarond::core;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;
using namespace bench_scratch;

// Entries taken in at the end of the space.
constexpr std::size_t MEASURED = 512;

// A files space of two members, as written: the genesis first.
struct History {
    Person me, other;
    core::Id space{};
    std::vector<Bytes> encoded;
};

History history(std::size_t n) {
    History h;
    const std::array keys{h.me.created.identity_key.public_key(), h.other.created.identity_key.public_key()};
    auto made = Space::create_with(NodeKind::uint(2), h.me.created.log, h.me.device.signing, keys,
                                   {SpaceOp::add_member(h.me.created.log.id(), 3),
                                    SpaceOp::add_member(h.other.created.log.id(), 1)},
                                   1);
    if (!made) std::abort();
    Space& space = made->space;
    space.set_identities(std::vector{h.me.created.log.state(), h.other.created.log.state()});
    h.space = space.id();
    h.encoded.push_back(made->genesis.encode());
    auto op = [](std::size_t i) {
        return SpaceOp::create(NodeKind::uint(1), velkaron_space::state::ROOT, std::to_string(i), {});
    };
    for (std::size_t i = 1; h.encoded.size() < n; ++i) {
        const Person& by = i % 2 ? h.me : h.other;
        if (i % 10 == 0) {
            // A fork: both write on the same heads.
            const std::vector<core::Id> heads = space.heads();
            for (const Person* p : {&h.me, &h.other}) {
                auto w = space.write_on(p->created.log, p->device.signing, heads, {op(i)}, 1000 + i);
                if (!w) std::abort();
                h.encoded.push_back(w->sealed.encode());
            }
            continue;
        }
        auto w = space.write(by.created.log, by.device.signing, {op(i)}, 1000 + i);
        if (!w) std::abort();
        h.encoded.push_back(w->encode());
    }
    h.encoded.resize(n);
    return h;
}


// A data directory whose space holds the first `stored` entries of `h`.
struct Loaded {
    Scratch dir;
    std::optional<core::Core> core;
};

std::unique_ptr<Loaded> load(const History& h, std::size_t stored) {
    auto out = std::make_unique<Loaded>();
    velkarond::paths::Paths paths;
    paths.data_dir = out->dir.path;
    if (!velkarond::format::write(paths.data_dir)) std::abort();
    put(paths.identity_log(), framed(core::log_bytes(h.me.created.log)));
    put(paths.others() / velkaron_encoding::text::hex(h.other.created.log.id()),
        framed(core::log_bytes(h.other.created.log)));
    put(core::Holder::dir(paths, h.space) / "entries.log",
        framed(std::vector<Bytes>(h.encoded.begin(), h.encoded.begin() + static_cast<std::ptrdiff_t>(stored))));
    auto loaded = core::Core::load(paths, h.me.keys());
    if (!loaded || !loaded->holders.at(h.space).space) std::abort();
    out->core.emplace(std::move(*loaded));
    return out;
}

// Microseconds per entry of taking the last MEASURED entries in through the core.
double ingest_per_entry(const History& h, std::size_t batch) {
    const std::size_t stored = h.encoded.size() - MEASURED;
    auto loaded = load(h, stored);
    core::Core& c = *loaded->core;
    const auto start = Clock::now();
    for (std::size_t at = stored; at < h.encoded.size(); at += batch) {
        const std::size_t end = std::min(at + batch, h.encoded.size());
        auto in = c.ingest_space(h.space, std::span(h.encoded).subspan(at, end - at));
        if (!in || in->decoded != end - at) std::abort();
    }
    const double s = seconds_since(start);
    if (c.holders.at(h.space).space->graph().size() != h.encoded.size()) std::abort();
    return s * 1e6 / static_cast<double>(MEASURED);
}

// A catch-up of the last `caught_up` entries, each part one hold of the
// core as a session's ingest takes it: in parts of `part` entries, or, with
// `part` 0, in the parts a session cuts by time. The longest hold and the
// 99th percentile, in milliseconds.
// With `ahead`, each part is read and opened before its hold, as a
// session's ingest does, and the copy of the keys it is opened with counts
// as a hold of its own. With `grown`, the tables are grown for the part
// first, each growth a hold of its own (counted among the holds).
void catch_up_holds(const History& h, std::size_t caught_up, std::size_t part, bool ahead, bool grown) {
    const std::size_t stored = h.encoded.size() - caught_up;
    auto loaded = load(h, stored);
    core::Core& c = *loaded->core;
    std::vector<double> holds;
    // The longest hold of each kind: growing a table, copying the keys, taking a part in.
    double longest_growth = 0, longest_copy = 0, longest_part = 0;
    velkarond::net::IngestParts parts(caught_up, false);
    const auto start = Clock::now();
    for (std::size_t at = stored; at < h.encoded.size();) {
        const std::size_t n = part > 0 ? std::min(part, h.encoded.size() - at) : parts.next();
        const auto batch = std::span<const Bytes>(h.encoded).subspan(at, n);
        std::optional<core::Checked> checked;
        for (bool more = grown; more;) {
            const auto growing = Clock::now();
            more = c.grow_for(h.space, n);
            holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - growing).count());
            longest_growth = std::max(longest_growth, holds.back());
        }
        if (ahead) {
            const auto copying = Clock::now();
            auto keys = c.space_keys(h.space);
            holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - copying).count());
            longest_copy = std::max(longest_copy, holds.back());
            if (!keys) std::abort();
            checked = core::Holder::check(h.space, batch, &keys->ring, keys->pairs);
        }
        const auto hold = Clock::now();
        auto in = checked ? c.ingest_space(h.space, batch, std::move(*checked)) : c.ingest_space(h.space, batch);
        const auto held = Clock::now() - hold;
        parts.took(n, held);
        holds.push_back(std::chrono::duration<double, std::milli>(held).count());
        longest_part = std::max(longest_part, holds.back());
        if (!in) std::abort();
        at += n;
    }
    const double total = seconds_since(start);
    if (c.holders.at(h.space).space->graph().size() != h.encoded.size()) std::abort();
    double held_in_all = 0;
    for (const double ms : holds) held_in_all += ms;
    std::sort(holds.begin(), holds.end());
    const double p99 = holds[std::min(holds.size() - 1, holds.size() * 99 / 100)];
    std::string parted = part > 0 ? "parts of " + std::to_string(part) : std::string("parts cut by time");
    if (ahead) parted += ", each opened before its hold";
    if (grown) parted += ", the tables grown before";
    std::printf("  %zu entries into a space of %zu in %s: %zu holds, longest %.1f ms, p99 %.1f ms, "
                "median %.1f ms, %.2f s held, %.1f s in all (goal: no hold over 20 ms)\n",
                caught_up, h.encoded.size(), parted.c_str(), holds.size(), holds.back(), p99,
                holds[holds.size() / 2], held_in_all / 1000, total);
    std::printf("    longest of each kind: taking a part in %.1f ms", longest_part);
    if (grown) std::printf(", growing a table %.1f ms", longest_growth);
    if (ahead) std::printf(", copying the keys %.1f ms", longest_copy);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace
}  // namespace bench_velkarond_core_ingest

// With the argument "holds", only the holds of a catch-up.
int main(int argc, char** argv) {
    using namespace bench_velkarond_core_ingest;
    velkaron_platform::allocator::tune();
    const bool holds_only = argc > 1 && std::string(argv[1]) == "holds";
    const History large = history(100'000);
    if (!holds_only) {
        std::printf("Core::ingest_space per entry, the last %zu entries of the space taken in and settled\n",
                    MEASURED);
        std::fflush(stdout);
        const History small = history(10'000);
        double ratio_worst = 0;
        for (std::size_t batch : {std::size_t{1}, std::size_t{256}}) {
            const double at_small = ingest_per_entry(small, batch);
            const double at_large = ingest_per_entry(large, batch);
            const double ratio = at_large / at_small;
            ratio_worst = std::max(ratio_worst, ratio);
            std::printf("  batches of %3zu: %8.1f us at 10^4, %8.1f us at 10^5, ratio %.2f\n", batch, at_small,
                        at_large, ratio);
            std::fflush(stdout);
        }
        std::printf("  worst ratio of 10^5 to 10^4: %.2f (goal: below 1.5)\n", ratio_worst);
    }
    std::printf("Core-lock holds of a catch-up, each part taken in and settled in one hold\n");
    for (const bool grown : {false, true}) {
        catch_up_holds(large, 10'000, 256, false, grown);
        catch_up_holds(large, 10'000, 0, false, grown);
        catch_up_holds(large, 10'000, 256, true, grown);
        catch_up_holds(large, 10'000, 0, true, grown);
    }
    return 0;
}
