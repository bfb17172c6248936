#pragma once
// What a batch of one component's benchmark files puts around each file. The
// program runs one file at a time, picked by the name it is invoked under;
// Google Benchmark's registering macros go through a gate that keeps only
// that file's benchmarks, so each file lists and runs what it did alone.

#include <benchmark/benchmark.h>

namespace velkaron_bench::batched {

// Marks the file whose namespace-scope objects follow: within a batch they
// are initialised in the order they are written, one file's after another's.
struct File {
    explicit File(const char* name);
};

// A file's own main, renamed, in either of main's two forms.
inline int call(int (*main_of)(), int, char**) {
    return main_of();
}
inline int call(int (*main_of)(int, char**), int argc, char** argv) {
    return main_of(argc, argv);
}

}  // namespace velkaron_bench::batched

// What the batch writes before a file's include and, when the file has a
// main (renamed name##_main), after it: the entry the program's table calls.
#define VELKARON_BENCH_FILE(name) static const velkaron_bench::batched::File name##_file{#name};
#define VELKARON_BENCH_RUN(name)                                          \
    int name##_run(int argc, char** argv) {                               \
        return velkaron_bench::batched::call(name##_main, argc, argv);    \
    }

namespace benchmark::internal {

// Registers the benchmark when its file is the one the program runs as; any
// other file's benchmark is left unregistered, so never runs.
Benchmark* register_if_run(Benchmark* bench);

}  // namespace benchmark::internal

// Every registering macro of benchmark.h calls this name.
#define RegisterBenchmarkInternal register_if_run
