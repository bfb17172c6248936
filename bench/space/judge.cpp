// Folds and judges a space entry by entry, as a holder does when entries arrive on top of its
// state: place in the graph, judge, append to the state. Prints the cost per arrival for 10^4
// and 10^5 entries, for a linear chain and with one entry in ten written concurrently by a
// second member, and the ratio between the two sizes.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/sign.hpp"
#include "identity/log.hpp"
#include "space/entry.hpp"
#include "space/state.hpp"
#include "space/validity.hpp"

namespace bench_space_judge {
namespace {

using velkaron_crypto::sign::SigningKey;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_identity::log::IdentityState;
using namespace velkaron_space::entry;
using velkaron_space::state::Graph;
using velkaron_space::state::State;
using velkaron_space::validity::Judge;

struct Writer {
    SigningKey key;
    Id32 identity{};
    Id32 cites{};
};

Writer writer(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    Id32 identity{};
    identity[0] = n;
    Id32 cites{};
    cites[0] = n;
    cites[1] = 0xc1;
    return Writer{SigningKey::from_seed(seed), identity, cites};
}

std::shared_ptr<const IdentityState> standing(const Writer& w) {
    auto s = std::make_shared<IdentityState>();
    s->identity = w.identity;
    s->effective_at.insert({w.key.public_key(), w.cites});
    return s;
}

SpaceEntry sign(const Writer& w, const Id32& space, std::vector<Id32> parents,
                std::vector<SpaceOp> ops, std::uint64_t time) {
    SpaceEntryBuilder b(space, parents, w.identity, w.cites, {});
    b.with_ops(std::move(ops));
    b.time = time;
    return b.sign(w.key).value();
}

// The entries of a space in the order they are written.
std::vector<SpaceEntry> make_space(std::size_t count, bool concurrent, const Writer& a,
                                   const Writer& b) {
    std::vector<SpaceEntry> out;
    SpaceEntryBuilder g;
    g.author = a.identity;
    g.cites = a.cites;
    g.op(SpaceOp::start(NodeKind::uint(2)));
    g.op(SpaceOp::add_member(a.identity, 3));
    g.op(SpaceOp::add_member(b.identity, 1));
    out.push_back(g.sign(a.key).value());
    const Id32 space = out.front().id();
    std::mt19937 rng(11);
    std::vector<Id32> heads{space};
    Id32 before_last = space;
    std::vector<NodeId> made;
    // Files go into folders of at most 64, folders under the root.
    NodeId folder{};
    std::size_t in_folder = 64;
    while (out.size() < count) {
        const bool fork = concurrent && out.size() > 2 && rng() % 10 == 0;
        const Writer& w = fork ? b : a;
        std::vector<Id32> parents = fork ? std::vector<Id32>{before_last} : heads;
        std::vector<SpaceOp> ops;
        const bool new_folder = !fork && in_folder == 64;
        if (new_folder) {
            ops.push_back(SpaceOp::create(NodeKind::uint(1), NodeId{}, "folder", Record{}));
        } else if (made.empty() || out.size() % 2 == 0 || fork) {
            ops.push_back(SpaceOp::create(NodeKind::uint(2), folder, "file", Record{}));
            if (!fork) ++in_folder;
        } else {
            std::optional<Value> value(std::in_place, "v");
            ops.push_back(SpaceOp::set(made.back(), 1, std::move(value)));
        }
        SpaceEntry e = sign(w, space, parents, std::move(ops), out.size());
        if (new_folder) {
            folder = derived_id(e.id(), 0);
            in_folder = 0;
        } else if (!fork && e.ops().front().is<SpaceOpBody::Create>()) {
            made.push_back(derived_id(e.id(), 0));
        }
        if (fork) {
            heads.push_back(e.id());
        } else {
            before_last = heads.front();
            heads = {e.id()};
        }
        out.push_back(std::move(e));
    }
    return out;
}

// One space being fed: its entries, handed over one by one, and what they go into.
struct Holder {
    std::vector<SpaceEntry> entries;
    std::vector<Id32> ids;
    std::vector<std::vector<Id32>> parents;
    std::unique_ptr<Graph> graph = std::make_unique<Graph>();
    std::unique_ptr<Judge> judge = std::make_unique<Judge>();
    std::unique_ptr<State> state = std::make_unique<State>(NodeKind::uint(2));

    Holder(const std::vector<SpaceEntry>& written, const Writer& a, const Writer& b)
        : entries(written) {
        ids.reserve(entries.size());
        parents.reserve(entries.size());
        for (const SpaceEntry& e : entries) {
            ids.push_back(e.id());
            parents.push_back(e.parents());
        }
        judge->set_state(*graph, standing(a));
        judge->set_state(*graph, standing(b));
    }

    // Place in the graph, judge, fold; the number of entries that became valid.
    std::size_t feed() {
        auto admin = [&](const Id32& id) { return judge->admin_at(*graph, id); };
        std::size_t valid = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The holder hands the opened entry over to its graph.
            auto placed = graph->insert(ids[i], std::move(parents[i]), std::move(entries[i]));
            for (const Id32& id : placed.ids) {
                auto changed = judge->arrive(*graph, id);
                if (!changed.empty()) {
                    ++valid;
                    State::append(*state, *graph, *graph->get(id), admin);
                }
            }
        }
        return valid;
    }
};

// One measured pass over `copies` fresh spaces of the written entries, fed one after the
// other. Everything is copied and set up before the clock starts and torn down after it
// stops, so the timed region holds arrivals only. Microseconds per arrival.
double run(const std::vector<SpaceEntry>& written, std::size_t copies, const Writer& a,
           const Writer& b) {
    std::vector<Holder> holders;
    holders.reserve(copies);
    for (std::size_t k = 0; k < copies; ++k) holders.emplace_back(written, a, b);
    std::size_t valid = 0;
    const auto start = std::chrono::steady_clock::now();
    for (Holder& h : holders) valid += h.feed();
    const auto end = std::chrono::steady_clock::now();
    const std::size_t count = written.size() * copies;
    if (valid != count) std::fprintf(stderr, "only %zu of %zu entries valid\n", valid, count);
    return std::chrono::duration<double, std::micro>(end - start).count() /
           static_cast<double>(count);
}

}  // namespace
}  // namespace bench_space_judge

// Other builds share this machine: each figure is the best of several passes, taken in turns
// between the two sizes so that a busy spell weighs on both alike, and a pass of the smaller
// size feeds ten spaces, so that both sizes are timed over the same number of arrivals. Arguments:
// the number of passes (default 5), then "linear" or "concurrent" to measure one shape only, then
// one size.
int main(int argc, char** argv) {
    using namespace bench_space_judge;
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::size_t one_size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    const Writer a = writer(1);
    const Writer b = writer(2);
    const std::size_t sizes[2] = {10'000, 100'000};
    for (int c = 0; c < 2; ++c) {
        const bool concurrent = c == 1;
        if (!only.empty() && only != (concurrent ? "concurrent" : "linear")) continue;
        const char* name = concurrent ? "10% concurrent writers" : "linear chain";
        std::vector<SpaceEntry> spaces[2];
        auto measured = [&](int i) { return one_size == 0 || one_size == sizes[i]; };
        for (int i = 0; i < 2; ++i)
            if (measured(i)) spaces[i] = make_space(sizes[i], concurrent, a, b);
        // Unmeasured passes first, so that measured ones find the heap already grown.
        for (int i = 0; i < 2; ++i)
            if (measured(i)) run(spaces[i], sizes[1] / sizes[i], a, b);
        double best[2] = {1e300, 1e300};
        for (int pass = 0; pass < passes; ++pass)
            for (int i = 0; i < 2; ++i)
                if (measured(i))
                    best[i] = std::min(best[i], run(spaces[i], sizes[1] / sizes[i], a, b));
        if (one_size != 0) {
            for (int i = 0; i < 2; ++i)
                if (measured(i))
                    std::printf("%-22s %7zu entries: %8.3f us per arrival (best of %d)\n", name,
                                sizes[i], best[i], passes);
            continue;
        }
        for (int i = 0; i < 2; ++i)
            std::printf("%-22s %7zu entries: %8.3f us per arrival (best of %d)\n", name, sizes[i],
                        best[i], passes);
        std::printf("%-22s ratio 10^5 / 10^4: %.3f\n", name, best[1] / best[0]);
        std::fflush(stdout);
    }
    return 0;
}
