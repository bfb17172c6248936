#include "bench/batched.hpp"

#include <errno.h>

#include <cstring>

// The gate itself registers through the library's own function.
#undef RegisterBenchmarkInternal

namespace {

// Constant-initialised, so set before any file's objects are.
const char* initialising = nullptr;

}  // namespace

namespace velkaron_bench::batched {

File::File(const char* name) {
    initialising = name;
}

}  // namespace velkaron_bench::batched

namespace benchmark::internal {

Benchmark* register_if_run(Benchmark* bench) {
    // glibc sets the invoked name before any static object is constructed.
    if (initialising != nullptr && std::strcmp(initialising, program_invocation_short_name) == 0)
        return RegisterBenchmarkInternal(bench);
    return bench;
}

}  // namespace benchmark::internal
