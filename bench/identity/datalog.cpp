// Evaluation of the identity rules over synthetic identity logs of growing length.
//
// The log has two branches that merge every 40 entries, so it has both long
// ancestries and concurrent entries; a root adds admins, admins add devices and set
// encryption keys, devices endorse. Facts grow with the square of the length.

#include "identity/datalog.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_identity_datalog {
namespace {

using namespace velkaron_identity::datalog;

struct Synthetic {
    Symbols symbols;
    Facts facts;
};

Synthetic make_log(int n) {
    Synthetic s;
    Facts& f = s.facts;
    for (const auto& [name, arity] : identity_program().inputs) f.declare(name);
    auto sym = [&](const std::string& t) { return s.symbols.sym(t); };
    std::vector<Val> entries;
    std::vector<std::vector<int>> parents;
    auto id = [](int i) {
        char buf[65];
        std::snprintf(buf, sizeof buf, "%064x", i);  // names sort like the log order
        return std::string(buf);
    };
    const Val root = sym("root");
    Val admin[2] = {root, root}, device[2] = {root, root};
    int tips[2] = {0, 0};
    for (int i = 0; i < n; ++i) {
        const Val e = sym(id(i));
        entries.push_back(e);
        std::vector<int> ps;
        Val signer = root;
        if (i == 0) {
            f.add("add", {e, root, Val::num(3)});
            f.add("policy", {e});
            f.add("threshold", {e, Val::num(0)});
            f.add("unguarded", {e});
            f.add("ctrl", {e, root});
            for (int p = 1; p <= 3; ++p) f.add("badops", {e, Val::num(p)});
        } else {
            const int b = i % 2;
            const int k = i / 2;  // position within its branch
            if (i % 40 == 0) {
                ps = {tips[0], tips[1]};
                if (ps[0] == ps[1]) ps.pop_back();
                tips[0] = tips[1] = i;
            } else {
                ps = {tips[b]};
                tips[b] = i;
            }
            if (k % 10 == 0) {
                const Val key = sym("admin" + std::to_string(i));
                f.add("add", {e, key, Val::num(2)});
                f.add("badops", {e, Val::num(1)});
                admin[b] = key;
            } else if (k % 4 == 1) {
                signer = admin[b];
                const Val key = sym("device" + std::to_string(i));
                f.add("add", {e, key, Val::num(1)});
                f.add("badops", {e, Val::num(1)});
                device[b] = key;
            } else if (k % 4 == 2) {
                signer = admin[b];
                f.add("sek", {e});
                f.add("badops", {e, Val::num(1)});
            } else {
                signer = device[b];  // an endorsement: allowed at every power
            }
        }
        f.add("signer", {e, signer});
        parents.push_back(ps);
    }
    // Ancestry in index order, which is a log order here.
    std::vector<std::vector<bool>> anc(n, std::vector<bool>(n, false));
    for (int i = 0; i < n; ++i) {
        for (const int p : parents[i]) {
            anc[i][p] = true;
            for (int a = 0; a < n; ++a) {
                if (anc[p][a]) anc[i][a] = true;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const Val e = entries[i];
        f.add("entry", {e});
        if (i == 0) f.add("genesis", {e});
        f.add("ae", {e, e});
        for (int j = 0; j < n; ++j) {
            if (anc[i][j]) {
                f.add("anc", {entries[j], e});
                f.add("ae", {entries[j], e});
            }
            if (j > i) f.add("later", {e, entries[j]});
            if (j != i && !anc[i][j] && !anc[j][i]) f.add("conc", {e, entries[j]});
        }
    }
    return s;
}

void evaluate_identity_log(benchmark::State& state) {
    const Synthetic s = make_log(static_cast<int>(state.range(0)));
    std::size_t valid = 0;
    for (auto _ : state) {
        const Relations r = evaluate(identity_program(), s.facts, s.symbols);
        valid = r.len("valid");
        benchmark::DoNotOptimize(valid);
    }
    state.counters["valid"] = static_cast<double>(valid);
}
BENCHMARK(evaluate_identity_log)
    ->Arg(125)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_identity_datalog

int main(int argc, char** argv) {
    using namespace bench_identity_datalog;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Synthetic s = make_log(2000);
    const auto start = std::chrono::steady_clock::now();
    const Relations r = evaluate(identity_program(), s.facts, s.symbols);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("identity program over a 2000-entry log: %.1f ms (%zu valid entries)\n",
                took.count(), r.len("valid"));
    return 0;
}
