// Log lines per second through the log file's writer, with the file moved
// aside every 1 MiB as it fills.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "velkarond/hub/log_file.hpp"

namespace bench_velkarond_log_file {
namespace {

// Times single log lines from formatting to the file, and works out bytes and rollovers from the
// length of one probe line written first. Each run has its own scratch directory, removed once the
// loggers are gone.
void BM_LogFileLines(benchmark::State& state) {
    char tmpl[] = "/tmp/velkarond-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::filesystem::path dir = tmpl;
    const auto logger_at = [](const std::filesystem::path& path) {
        auto file = std::make_unique<velkarond::LogFile>(path);
        file->open();
        auto sink = std::make_shared<velkarond::LogFileSink>(std::move(file));
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %v", spdlog::pattern_time_type::utc));
        return std::make_unique<spdlog::logger>("velkarond::bench", sink);
    };
    const std::string peer(16, 'p');
    const auto line = [&](spdlog::logger& log, std::int64_t n) {
        // With a seven-digit n this is 63 characters; the pattern's 36 before them and the newline
        // make 100 bytes.
        log.info("session {} with peer {} admitted after {} ms", n, peer, 42);
    };
    {
        // One line alone gives the length of every line (the counter aside).
        line(*logger_at(dir / "probe.log"), 1000000);
    }
    // The probe's logger was a temporary, already destroyed when the size is read.
    const double line_bytes = static_cast<double>(std::filesystem::file_size(dir / "probe.log"));
    {
        auto log = logger_at(dir / "velkarond.log");
        // Starts at the probe's number, so lines keep its length for the first 9,000,000
        // iterations, until n needs an eighth digit.
        std::int64_t n = 1000000;
        for (auto _ : state) line(*log, n++);
        state.counters["lines_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        // Worked out, not counted: at 100 bytes a line, 1,000,000 lines give 100,000,000 /
        // 1,048,676, about 95.
        state.counters["rollovers"] =
            static_cast<double>(state.iterations()) * line_bytes / (1048576.0 + line_bytes);
        state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * line_bytes));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogFileLines)->MinTime(2.0);

}  // namespace
}  // namespace bench_velkarond_log_file

BENCHMARK_MAIN();
