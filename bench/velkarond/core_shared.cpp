// The core's questions across shared spaces: labels_with for a person among
// 100 contacts with 100 relationship spaces, telling per space, and
// named_blobs over 100 spaces of 1,000 entries each naming a blob.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/velkarond/held_data.hpp"
#include "encoding/text.hpp"
#include "platform/allocator.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/store/core.hpp"

namespace bench_velkarond_core_shared {
namespace {

namespace core = velkarond::core;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;

// Times read-only questions on a loaded core, using two scratch directories built one after the
// other. The first holds a relationship space for each person and an account space that lists them
// as contacts; the second holds spaces whose entries carry references. A Directory writes its logs
// while it is constructed, load() opens them as a core, and the destructor deletes them. Only the
// questions are timed, not the building or the loading.
constexpr int people = 100;
constexpr int blob_spaces = 100;
constexpr int entries_per_space = 1000;

using held::fail;

// Appends the whole batch in one call, in the order given. On failure the path is the message,
// which tells the many logs apart.
void append(const std::filesystem::path& path, const std::vector<Bytes>& records) {
    auto log = velkarond::applog::AppendLog::open(path);
    if (!log || !log->log.append_many(records)) fail(path.c_str());
}

// Owns one scratch directory from construction to destruction. The order of the fields matters:
// device is initialised before me, whose identity log is created from it.
struct Directory {
    velkarond::paths::Paths paths;
    DeviceKeys device = DeviceKeys::generate();
    Created me = *IdentityLog::create(device);
    std::vector<Created> others;
    std::vector<core::Id> relationships;

    // The flag picks one of two contents, so the spaces of one measurement don't add to the cost
    // of the other. The marker and the identity log are common to both.
    explicit Directory(bool with_blobs) {
        char tmpl[] = "/tmp/velkarond-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) fail("scratch directory");
        paths.data_dir = tmpl;
        if (!velkarond::format::write(paths.data_dir)) fail("marker");
        append(paths.identity_log(), core::log_bytes(me.log));
        if (with_blobs) {
            blobs();
        } else {
            contacts();
        }
    }
    ~Directory() { std::filesystem::remove_all(paths.data_dir); }

    // Creates a space and puts its genesis first in records. Nothing reaches the disk here: the
    // caller adds any further entries and then appends records to the log of that space.
    Space made(NodeKind kind, std::vector<velkaron_crypto::hybrid::HybridPublicKey> keys, std::vector<SpaceOp> ops,
               std::vector<Bytes>& records) {
        auto m = Space::create_with(kind, me.log, device.signing, keys, std::move(ops), 1);
        if (!m) fail("space");
        records.push_back(m->genesis.encode());
        return std::move(m->space);
    }

    void contacts() {
        // Collected during the loop and written after it, because each contact names the id of its
        // relationship space, which is known only once that space has been made.
        std::vector<SpaceOp> account_ops;
        for (int i = 0; i < people; ++i) {
            others.push_back(*IdentityLog::create(DeviceKeys::generate()));
            const Created& p = others.back();
            append(paths.others() / velkaron_encoding::text::hex(p.log.id()), core::log_bytes(p.log));
            std::vector<Bytes> records;
            Space rel = made(NodeKind::uint(3), {me.identity_key.public_key(), p.identity_key.public_key()},
                             velkaron_space::relationship::genesis_ops(me.log.id(), p.log.id()), records);
            append(core::Holder::dir(paths, rel.id()) / "entries.log", records);
            relationships.push_back(rel.id());
            account_ops.push_back(velkaron_space::account::create_contact(p.log.id(), "p", rel.id(), true, true));
        }
        std::vector<Bytes> records;
        Space account = made(NodeKind::uint(1), {me.identity_key.public_key()},
                             {SpaceOp::add_member(me.log.id(), 3)}, records);
        // All 100 contacts go into one entry, so the account log has two records: the genesis and
        // this one.
        auto sealed = account.write(me.log, device.signing, std::move(account_ops), 2);
        if (!sealed) fail("account");
        records.push_back(sealed->encode());
        append(core::Holder::dir(paths, account.id()) / "entries.log", records);
    }

    void blobs() {
        for (int s = 0; s < blob_spaces; ++s) {
            std::vector<Bytes> records;
            Space files = made(NodeKind::uint(2), {me.identity_key.public_key()}, {SpaceOp::add_member(me.log.id(), 3)},
                               records);
            // Starts at 1 because the genesis is already in records, giving 999 written entries
            // and 1,000 in all.
            for (int e = 1; e < entries_per_space; ++e) {
                // The cast keeps the low 8 bits, so field 1 repeats every 256 entries: e = 1 and e
                // = 257 both fill it with bytes of 1. Field 3 carries the full e and field 2 the
                // space number, so the records still differ from each other.
                velkaron_encoding::value::Record ref = velkaron_encoding::value::Record()
                                                           .with(1, Bytes(32, static_cast<std::uint8_t>(e)))
                                                           .with(2, Bytes(32, static_cast<std::uint8_t>(s)))
                                                           .with(3, std::uint64_t(e))
                                                           .with(4, std::uint64_t{0});
                // The reference is nested as field 1 of the node's own fields, not stored as the
                // fields themselves.
                std::vector<SpaceOp> ops{SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "f",
                                                         velkaron_encoding::value::Record().with(1, ref))};
                auto sealed = files.write(me.log, device.signing, std::move(ops), 1000 + e);
                if (!sealed) fail("entry");
                records.push_back(sealed->encode());
            }
            append(core::Holder::dir(paths, files.id()) / "entries.log", records);
        }
    }

    core::Core load() const {
        // Built from the device that signed the spaces, so the core is loaded as their author.
        auto keys = std::make_shared<const velkarond::keys::Keys>(velkarond::keys::Keys{
            std::make_shared<const velkaron_crypto::sign::SigningKey>(device.signing),
            std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(device.hybrid), device});
        auto loaded = core::Core::load(paths, keys);
        if (!loaded) fail(loaded.error().message().c_str());
        return std::move(*loaded);
    }
};

// Returns the shortest run in seconds. f is called once for each run, so anything it adds to a
// captured variable adds up over all runs; callers that sum must divide by the number of runs.
template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace
}  // namespace bench_velkarond_core_shared

int main() {
    using namespace bench_velkarond_core_shared;
    velkaron_platform::allocator::tune();
    {
        // The core is declared after the directory and so is destroyed first, before the files are
        // removed. The braces end both before the second directory is built.
        const Directory dir(false);
        const core::Core c = dir.load();
        // 100 relationship spaces plus the account space make 101 holders.
        if (c.holders.size() != people + 1 || c.contacts().size() != people) fail("contacts missing");
        std::size_t labels = 0;
        const double with = best_of(5, [&] {
            for (const auto& p : dir.others) labels += c.labels_with(p.log.id()).size();
        });
        // labels has been summed over 5 runs of 100 people, hence the division by 500: a total of
        // 500 prints as 1 label each. It is an integer division, so an uneven total is rounded
        // down. The time comes from a single run and is divided by people alone.
        std::printf("labels_with among %d contacts and %d spaces: %.1f us per person (%zu labels each)\n", people,
                    people + 1, with * 1e6 / people, labels / (5 * people));
        std::size_t named = 0;
        const double telling = best_of(5, [&] {
            // Counts joined spaces over all five runs, so the print divides by 5: if all 100 are
            // joined, named reaches 500 and 100 is shown.
            for (const core::Id& id : dir.relationships) named += c.telling(id).joined ? 1 : 0;
        });
        std::printf("telling: %.1f us per space (%zu joined)\n", telling * 1e6 / people, named / 5);
    }
    {
        const Directory dir(true);
        const core::Core c = dir.load();
        std::size_t refs = 0;
        // Assigned and not added, so refs holds the count of the last run and needs no division,
        // unlike the sums above.
        const double blobs = best_of(5, [&] { refs = c.named_blobs().refs.size(); });
        // Includes the genesis of each space, which has no reference written by blobs(), so the
        // time per entry is spread over 100,000 entries and not over the references found.
        const double entries = double(blob_spaces) * entries_per_space;
        std::printf("named_blobs over %d spaces of %d entries: %.1f ms, %.2f us per entry (%zu references)\n",
                    blob_spaces, entries_per_space, blobs * 1e3, blobs * 1e6 / entries, refs);
    }
    return 0;
}
