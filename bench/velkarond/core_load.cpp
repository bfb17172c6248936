// Loading the core of a data directory that holds 100 spaces of 1,000
// entries each: identity log, every space opened from its entries.log and
// judged. Prints the time of one load (best of 5) and the time per entry.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/velkarond/held_data.hpp"
#include "platform/allocator.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/store/core.hpp"

namespace bench_velkarond_core_load {
namespace {

namespace core = velkarond::core;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Space;

// Builds a scratch data directory once, then loads it five times and keeps the quickest run. One
// device signs the identity log and the spaces, and its keys are later handed to the load, so what
// is written and what is read belong to the same identity. Each load is checked for the number of
// spaces and entries, so a load that dropped something ends in a failure and not in a good figure.
constexpr int spaces = 100;
constexpr int entries_per_space = 1000;

using held::fail;

// The data directory: identity.log and the spaces, as the core writes them.
void prepare(const velkarond::paths::Paths& paths, const DeviceKeys& device,
             const velkaron_identity::log::Created& created) {
    // The marker goes in before the logs, and each step is checked on its own so a failure names
    // the part that broke.
    if (!velkarond::format::write(paths.data_dir)) fail("marker");
    auto log = velkarond::applog::AppendLog::open(paths.identity_log());
    if (!log || !log->log.append_many(core::log_bytes(created.log))) fail("identity.log");
    std::array recipients{created.identity_key.public_key()};
    for (int s = 0; s < spaces; ++s) {
        auto made = Space::create(NodeKind::uint(2), created.log, device.signing, recipients, 1);
        if (!made) fail("space");
        // The genesis is the first record and counts as an entry. The loop below therefore starts
        // at 1 and adds 999 more, which gives the 1,000 that main compares with sealed_count.
        std::vector<std::vector<std::uint8_t>> records{made->genesis.encode()};
        for (int e = 1; e < entries_per_space; ++e) {
            velkaron_encoding::value::Record fields = velkaron_encoding::value::Record().with(1, std::uint64_t(e));
            std::vector<SpaceOp> ops{SpaceOp::create(NodeKind::uint(9), velkaron_space::state::ROOT, "n", fields)};
            // Entries are written through the same space object one after another, and their
            // encodings are kept in that order for the log. The last argument rises with e, from
            // 1001 to 1999.
            auto sealed = made->space.write(created.log, device.signing, std::move(ops), 1000 + e);
            if (!sealed) fail("entry");
            records.push_back(sealed->encode());
        }
        auto entries = velkarond::applog::AppendLog::open(core::Holder::dir(paths, made->space.id()) / "entries.log");
        if (!entries || !entries->log.append_many(records)) fail("entries.log");
    }
}

}  // namespace
}  // namespace bench_velkarond_core_load

int main() {
    using namespace bench_velkarond_core_load;
    velkaron_platform::allocator::tune();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velkarond-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("scratch directory");
    velkarond::paths::Paths paths;
    paths.data_dir = tmpl;
    const DeviceKeys device = DeviceKeys::generate();
    auto created = IdentityLog::create(device);
    if (!created) fail("identity");
    prepare(paths, device, *created);
    auto keys = std::make_shared<const velkarond::keys::Keys>(velkarond::keys::Keys{
        std::make_shared<const velkaron_crypto::sign::SigningKey>(device.signing),
        std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(device.hybrid), device});

    // Larger than any real run, so the first run replaces it.
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto loaded = core::Core::load(paths, keys);
        // The clock is read before the checks, so they are not part of the figure. The loaded core
        // is destroyed at the end of the pass, also outside the timing.
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!loaded || loaded->holders.size() != spaces) fail(loaded ? "spaces missing" : loaded.error().message().c_str());
        for (const auto& [id, holder] : loaded->holders) {
            if (!holder.space || holder.space->sealed_count() != entries_per_space) fail("entries missing");
        }
        best = std::min(best, took);
    }
    // Computed as a double so the divisions below keep their fractions. With 100,000 entries, a
    // best run of 0.5 s prints as 500.0 ms, 5.00 us per entry and 200000 entries/s.
    const double entries = double(spaces) * entries_per_space;
    std::printf("loading %d spaces of %d entries (best of 5): %.1f ms, %.2f us per entry, %.0f entries/s\n",
                spaces, entries_per_space, best * 1e3, best * 1e6 / entries, entries / best);
    std::filesystem::remove_all(paths.data_dir);
    return 0;
}
