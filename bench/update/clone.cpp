// clone_atomic of a 64 MiB program: by hard link on one file system, and by
// a flushed copy when the source lies on another (/dev/shm; skipped when that
// is the same file system as the temporary folder).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "update/fsutil.hpp"

namespace bench_update_clone {
namespace {

namespace fs = std::filesystem;

// A whole number of the 1 MiB blocks that write_program writes, 64 of them; a remainder would be
// cut off by its division.
constexpr std::size_t size = 64u << 20;

// Owns a new directory and removes it with its contents at the end. If mkdtemp fails, path stays
// empty, which callers have to test before use.
struct Scratch {
    fs::path path;
    explicit Scratch(const fs::path& parent) {
        std::string name = (parent / "velkaron-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

void write_program(const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    const std::string block(1 << 20, '\x7f');
    for (std::size_t i = 0; i < size / block.size(); ++i) out << block;
}

dev_t device_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_dev;
}

void clone(benchmark::State& state, const fs::path& source_parent) {
    Scratch target_dir(fs::temp_directory_path());
    Scratch source_dir(source_parent);
    if (target_dir.path.empty() || source_dir.path.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const bool wants_copy = source_parent != fs::temp_directory_path();
    // Different paths do not prove different file systems. On a shared one a hard link would
    // succeed, and the copy benchmark would report the time of a link.
    if (wants_copy && device_of(source_dir.path) == device_of(target_dir.path)) {
        state.SkipWithError("/dev/shm shares the temporary folder's file system");
        return;
    }
    const fs::path source = source_dir.path / "velkaron", target = target_dir.path / "velkaron";
    write_program(source);
    for (auto _ : state) {
        // From the second iteration on the target already exists, so what is mostly measured is
        // replacing a file.
        if (!velkaron_update::fsutil::clone_atomic(source, target)) {
            state.SkipWithError("clone failed");
            break;
        }
    }
    // Counts the program's full size per clone, so for the link the rate is nominal: no contents
    // are moved.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CloneByLink(benchmark::State& state) { clone(state, fs::temp_directory_path()); }
void BM_CloneByCopy(benchmark::State& state) { clone(state, "/dev/shm"); }

// Wall time is used because a flushed copy spends much of its time waiting for storage, which CPU
// time leaves out.
BENCHMARK(BM_CloneByLink)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloneByCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_update_clone

BENCHMARK_MAIN();
