#pragma once
// A process's memory as /proc shows it, for the benchmarks that watch a
// daemon's size.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace bench_velkarond {

// Resident and anonymous resident memory (the heap, mostly), in KiB.
struct Memory {
    double rss = 0;
    double anon = 0;
};

inline Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) m.rss = std::stod(line.substr(6));
        if (line.starts_with("RssAnon:")) m.anon = std::stod(line.substr(8));
    }
    return m;
}

}  // namespace bench_velkarond
