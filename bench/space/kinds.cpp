// The space kinds on large trees: listing a folder of 10^4 files of which 10^3 share one name,
// a contact change on an account of 10^3 contacts, and the write check per op.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "identity/log.hpp"
#include "space/account.hpp"
#include "space/application.hpp"
#include "space/files.hpp"
#include "space/space.hpp"
#include "space/state_build.hpp"

namespace bench_space_kinds {
namespace {

using namespace velkaron_space;
using entry::Id32;
using entry::NodeId;
using entry::NodeKind;
using entry::SpaceOp;
using space::Ops;
using space::Space;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

struct Person {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    // Members are initialised in declaration order, so device must stay above created, whose
    // initialiser creates the log from those keys.
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
};

// A space of the kind whose ops are written in entries of at most 1000 ops.
Space written(const Person& p, std::uint64_t kind, const std::vector<SpaceOp>& ops) {
    auto made = Space::create(NodeKind::uint(kind), p.created.log, p.device.signing,
                              std::array{p.device.hybrid.public_key()}, 1);
    if (!made) std::abort();
    Space s = std::move(made->space);
    // The last batch takes what is left: 10,000 ops make ten entries after the genesis, while
    // 1,002 ops make one entry of 1000 and one of 2.
    for (std::size_t i = 0; i < ops.size(); i += 1000) {
        Ops batch(ops.begin() + static_cast<long>(i),
                  ops.begin() + static_cast<long>(std::min(ops.size(), i + 1000)));
        // A refused entry ends the run, so no figure is ever taken on a partly filled space.
        if (!s.write_entry(p.created.log, p.device.signing, std::move(batch), 2)) std::abort();
    }
    return s;
}

// The statics are built once, on the first call, and reused when the library calls the benchmark
// again with other iteration counts. Callers fetch the space before their timing loop, which keeps
// the signing and writing out of the figure.
const Space& folder_space() {
    static const Person p;
    static const Space s = [] {
        std::vector<SpaceOp> ops;
        const files::Content c = files::Content::inline_bytes({1, 2, 3});
        for (int i = 0; i < 10'000; ++i) {
            // Files 0 to 999 collide on one name; from "file 1000.txt" on each name is unique, so
            // the listing meets both cases in one folder.
            const std::string name = i < 1000 ? "report.txt" : "file " + std::to_string(i) + ".txt";
            ops.push_back(files::create_file(state::ROOT, name, c, 0644, std::nullopt));
        }
        return written(p, 2, ops);
    }();
    return s;
}

void BM_list_folder(benchmark::State& st) {
    const Space& s = folder_space();
    const files::Files view(s);
    std::size_t n = 0;
    for (auto _ : st) {
        auto listing = view.list(state::ROOT);
        n = listing.size();
        benchmark::DoNotOptimize(listing);
    }
    st.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_list_folder)->Unit(benchmark::kMillisecond);

// Puts the low 16 bits of i into the first two bytes, low byte first, so ids are distinct for i
// from 0 to 65535. For example 5007 gives 143 and 19, as 19 * 256 + 143 = 5007.
Id32 identity(int i) {
    Id32 id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    return id;
}

const Space& account_space() {
    static const Person p;
    static const Space s = [] {
        std::vector<SpaceOp> ops;
        for (int i = 0; i < 1000; ++i)
            ops.push_back(account::create_contact(identity(i), "Contact " + std::to_string(i),
                                                  identity(i + 5000), true, true));
        // Two more nodes of contact 7: duplicates to fold.
        ops.push_back(account::create_contact(identity(7), "Seven", identity(5007), false, true));
        // With this op the list holds 1,002, so both duplicates go into the second entry, after
        // the 1000 contacts, and identity(7) has three nodes in all.
        ops.push_back(account::create_contact(identity(7), "Sept", identity(5007), true, true));
        return written(p, 1, ops);
    }();
    return s;
}

void BM_contact_change(benchmark::State& st) {
    const Space& s = account_space();
    const std::vector<account::Change> changes = {{9, Value("Work")}};
    std::size_t n = 0;
    for (auto _ : st) {
        // The change is only worked out as ops and never written back, so each iteration starts
        // from the same space with the duplicates still in it.
        auto ops = account::contact_change(s, identity(7), changes);
        n = ops.size();
        benchmark::DoNotOptimize(ops);
    }
    st.counters["ops"] = static_cast<double>(n);
}
BENCHMARK(BM_contact_change)->Unit(benchmark::kMicrosecond);

Record field(std::int64_t key, const char* name, std::int64_t type) {
    return Record().with(1, key).with(2, name).with(3, type);
}

// Document, state and ops are all built by hand before the loop, with no space or signing
// involved, so the timing covers the check alone.
void BM_check_per_op(benchmark::State& st) {
    const Record d =
        Record()
            .with(0, 14u)
            .with(1, "Notes")
            .with(2, "Takes notes.")
            .with(5, Value::list({Value(Record()
                                            .with(1, 1u)
                                            .with(2, "note")
                                            .with(3, Value::list({Value(0u), Value(1u)}))
                                            .with(4, 1u)
                                            .with(5, Value::list({Value(field(1, "title", 1)),
                                                                  Value(field(2, "size", 2)),
                                                                  Value(field(3, "blob", 8))})))}))
            .with(6, "Notes.\n");
    const application::Family family({*application::Document::parse(d.encode())});
    state::StateBuilder b(NodeKind::named({1}));
    NodeId note{};
    note[0] = 1;
    // The node's author {1} is the same id that is handed to the check below, so the sets act on a
    // note of the checked writer's own.
    b.node(note, state::ROOT, NodeKind::uint(1), "n").value(1, "t").author({1});
    const state::State state = b.build();
    const Record blob = files::BlobRef{{1}, {2}, 3, 1}.to_record();
    // Creates under the root and under each other, and sets of the standing note.
    std::vector<Record> ops;
    for (std::uint64_t i = 0; i < 100; ++i) {
        // Creates sit at even positions in ops, so 2 * (i - 1) is the position of the previous
        // create: for i = 3 the parent is 4, where the create of i = 2 stands. This makes one
        // chain 100 deep. The first create names the all-zero id instead, as it has no predecessor
        // and the unsigned subtraction would wrap.
        const Value parent = i == 0 ? Value(NodeId{}) : Value(2 * (i - 1));
        ops.push_back(Record()
                          .with(0, 32u)
                          .with(1, 1u)
                          .with(2, parent)
                          .with(3, "note")
                          .with(4, Record().with(1, "title").with(2, i).with(3, blob)));
        // Each round adds a set after its create. This keeps creates at even positions, which the
        // parent numbers rely on, and brings the batch to 200 ops.
        ops.push_back(Record().with(0, 33u).with(1, note).with(2, 1u).with(3, "t"));
    }
    for (auto _ : st) {
        auto checked = application::check(family, state, {1}, ops);
        if (!checked) {
            st.SkipWithError(checked.error().message.c_str());
            // SkipWithError doesn't leave the loop by itself, hence the break.
            break;
        }
        benchmark::DoNotOptimize(checked);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * ops.size()));
    // The rate is ops per second over all iterations, and kInvert turns it into seconds per op: an
    // iteration of 50 us over 200 ops shows as 250 ns.
    st.counters["per_op"] = benchmark::Counter(
        static_cast<double>(ops.size()), benchmark::Counter::kIsIterationInvariantRate |
                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_check_per_op)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_space_kinds

BENCHMARK_MAIN();
