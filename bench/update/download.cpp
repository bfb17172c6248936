// A 64 MiB artifact downloaded from a loopback HTTP server with its size,
// BLAKE3 and SHA-256 checked in the same pass as the write, beside the same
// bytes hashed in memory; and verify_and_parse calls per second on a signed
// 64 KiB manifest.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "crypto/derive.hpp"
#include "crypto/sign.hpp"
#include "update/manifest.hpp"
#include "update/ops.hpp"
#include "update/tests/http_server.hpp"

namespace bench_update_download {
namespace {

namespace fs = std::filesystem;
using velkaron_update::manifest::Artifact;
using velkaron_update::manifest::Hash;

constexpr std::size_t artifact_size = 64u << 20;
constexpr std::size_t piece = 65'536;

// A view without a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Made on the first call and kept, so the server, the expected hashes and the in-memory benchmark
// all use the same bytes. Benchmarks call it before their loops, which keeps the generation out of
// the timings.
const std::string& content() {
    static const std::string bytes = [] {
        std::string out(artifact_size, '\0');
        std::uint32_t x = 1;
        for (char& c : out) {
            // The unsigned product wraps modulo 2^32. The top byte is taken because the low bits
            // of such a generator repeat after short periods. From x = 1 the first step gives
            // 1,015,568,748, whose top byte is 60.
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return out;
    }();
    return bytes;
}

// The expected size and hashes come from the very bytes the server hands out, so a correct
// download passes its checks.
Artifact artifact() {
    Hash sha{};
    crypto_hash_sha256(sha.data(), bytes_of(content()).data(), content().size());
    return {"x86_64-unknown-linux-gnu", "velkaron", artifact_size, velkaron_crypto::derive::hash(bytes_of(content())),
            sha};
}

// Counts decimal megabytes, so one 64 MiB pass is about 67.1 MB. It must be called after the loop,
// when the number of iterations is final. The rate is per second of wall time where UseRealTime is
// set and of CPU time elsewhere.
void megabytes_per_second(benchmark::State& state, std::size_t bytes) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_DownloadFromLoopback(benchmark::State& state) {
    velkaron_update::testing::HttpServer server;
    server.put("/rel/velkaron", content());
    const Artifact wanted = artifact();
    const auto source = velkaron_update::source::Source::parse(server.url("/rel"));
    std::string name = (fs::temp_directory_path() / "velkaron-bench-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path dir = name;
    for (auto _ : state) {
        // Dropped at once: the temporary file goes with it.
        auto got = velkaron_update::ops::download(*source, wanted, dir / "velkaron");
        if (!got) {
            state.SkipWithError(got.error().message().c_str());
            break;
        }
    }
    megabytes_per_second(state, artifact_size);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Gives the cost of the hashing alone, to set beside the download. Both hashes take each piece in
// turn, so the data is walked once, not twice.
void BM_BothHashesInMemory(benchmark::State& state) {
    const auto all = bytes_of(content());
    for (auto _ : state) {
        velkaron_crypto::derive::Hasher blake3;
        crypto_hash_sha256_state sha;
        crypto_hash_sha256_init(&sha);
        for (std::size_t at = 0; at < all.size(); at += piece) {
            // The minimum guards a shorter last piece; at the present sizes there are exactly
            // 1,024 full ones.
            const auto part = all.subspan(at, std::min(piece, all.size() - at));
            blake3.update(part);
            crypto_hash_sha256_update(&sha, part.data(), part.size());
        }
        Hash out{};
        crypto_hash_sha256_final(&sha, out.data());
        benchmark::DoNotOptimize(blake3.finish());
        benchmark::DoNotOptimize(out);
    }
    megabytes_per_second(state, artifact_size);
}

void BM_VerifyAndParse64KiB(benchmark::State& state) {
    velkaron_update::manifest::Manifest m;
    m.version = "1.2.3";
    m.commit = "0123456789ab";
    // Targets until the text nears 64 KiB, then a comment to fill it up.
    const Artifact one{"t", "velkaron", artifact_size, {}, Hash{}};
    // Renders the whole manifest again after each added artifact, which is slow but happens before
    // the timed loop.
    for (int i = 0; m.render().size() < 65'000; ++i) {
        Artifact a = one;
        a.target = "target-" + std::to_string(i);
        m.artifacts.push_back(a);
    }
    std::string text = m.render();
    // Brings the text to exactly 65,536 bytes: a rendering of 65,100 gets 435 signs and a newline.
    // The last artifact must not carry the text past 65,535 bytes, or the unsigned subtraction
    // wraps.
    text += std::string(65'536 - text.size() - 1, '#') + "\n";
    const auto key = velkaron_crypto::sign::SigningKey::generate();
    // Signed only after the padding, since the signature has to cover the exact bytes that are
    // verified.
    const std::string sig = velkaron_update::manifest::sign(key, bytes_of(text));
    for (auto _ : state) {
        auto got = velkaron_update::manifest::verify_and_parse(key.public_key(), bytes_of(text), bytes_of(sig));
        if (!got) {
            state.SkipWithError(got.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    state.counters["artifacts"] = static_cast<double>(m.artifacts.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Wall time is used because the client spends part of a download waiting for the server, which its
// own CPU time would not show.
BENCHMARK(BM_DownloadFromLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothHashesInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAndParse64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_update_download
