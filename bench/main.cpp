// The main of every benchmark program that defines none: the allocator
// tuned as the daemon tunes it, then the registered benchmarks run. It
// comes from a static library, so a program with a main of its own keeps it.

#include <benchmark/benchmark.h>

#include "platform/allocator.hpp"

int main(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
