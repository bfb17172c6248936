#include "bench/dispatch.hpp"

#include <errno.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "platform/allocator.hpp"

namespace velkaron_bench::dispatch {

int registered(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

int run(std::span<const Entry> entries, int argc, char** argv) {
    const char* name = program_invocation_short_name;
    for (const Entry& e : entries) {
        if (std::strcmp(e.name, name) == 0) return e.run(argc, argv);
    }
    std::fprintf(stderr,
                 "%s is not the name of any benchmark of this program: run it through one of "
                 "the links in bench/, which name the benchmark to run.\n",
                 name);
    return 2;
}

}  // namespace velkaron_bench::dispatch
