#pragma once
// The main of a component's benchmark program: bench/bench_<component>_<stem>
// is a link to it, and the name it runs under says which file it runs.

#include <span>

namespace velkaron_bench::dispatch {

struct Entry {
    const char* name;  // bench_<component>_<stem>
    int (*run)(int argc, char** argv);
};

// What a file that defines no main runs: the allocator tuned as the daemon
// tunes it, then the file's registered benchmarks.
int registered(int argc, char** argv);

// Runs the entry named as the program was invoked; 2 when there is none.
int run(std::span<const Entry> entries, int argc, char** argv);

}  // namespace velkaron_bench::dispatch
