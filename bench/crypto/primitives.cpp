// Throughput of the primitives under everything: BLAKE3 (and how it compares
// with b3sum on the same data), Ed25519 signing and verification (ours and the
// library's strict check), key derivation and AEAD on packet-sized messages.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "crypto/sign_together.hpp"

namespace bench_crypto_primitives {
namespace {

using namespace velkaron_crypto;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> random_buffer(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    random::fill_random(out);
    return out;
}

// Runs `work` until at least `budget` seconds have passed; returns calls per second.
template <class F>
double rate(F&& work, double budget = 1.0) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) work();
        calls += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < budget);
    return static_cast<double>(calls) / elapsed;
}

void BM_Blake3(benchmark::State& state) {
    const auto input = random_buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(derive::hash(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);

void BM_Derive96(benchmark::State& state) {
    const auto input = random_buffer(32);
    std::array<std::uint8_t, 96> out;
    for (auto _ : state) {
        derive::derive_into(derive::DeriveContext::HybridKey, input, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Derive96);

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
    const auto key = random::random_bytes<32>();
    const auto nonce = random::random_bytes<12>();
    const auto plaintext = random_buffer(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> out(plaintext.size() + aead::tag_size);
    for (auto _ : state) {
        aead::chacha20poly1305_encrypt_into(key, nonce, {}, plaintext, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(1200)->Arg(64 * 1024);

void BM_Ed25519Sign(benchmark::State& state) {
    const auto key = sign::SigningKey::generate();
    const auto message = random_buffer(46);
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
    const auto key = sign::SigningKey::generate();
    const auto message = random_buffer(46);
    const auto signature = key.sign(message);
    for (auto _ : state)
        benchmark::DoNotOptimize(sign::verify(key.public_key(), message, signature));
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519VerifyStrictLibrary(benchmark::State& state) {
    const auto key = sign::SigningKey::generate();
    const auto message = random_buffer(46);
    const auto signature = key.sign(message);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_sign_verify_detached(
            signature.data(), message.data(), message.size(), key.public_key().data()));
    }
}
BENCHMARK(BM_Ed25519VerifyStrictLibrary);

void BM_Ed25519VerifyRefused(benchmark::State& state) {
    // A wrong signature takes the full cofactored check.
    const auto key = sign::SigningKey::generate();
    const auto message = random_buffer(46);
    auto signature = key.sign(message);
    signature[0] ^= 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(sign::verify(key.public_key(), message, signature));
}
BENCHMARK(BM_Ed25519VerifyRefused);

// Seconds b3sum takes over the file, or a negative number when it cannot run.
double time_b3sum(const std::filesystem::path& file, const char* threads) {
    const std::string command =
        std::string("b3sum --no-names ") + threads + " " + file.string() + " > /dev/null 2>&1";
    // Once to warm the page cache, then timed.
    if (std::system(command.c_str()) != 0) return -1;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void print_summary() {
    std::printf("\n== summary ==\n");
    {
        const auto input = random_buffer(1 << 20);
        const double per_second = rate([&] { benchmark::DoNotOptimize(derive::hash(input)); });
        std::printf("BLAKE3, 1 MiB inputs: %.2f GB/s\n", per_second * (1 << 20) / 1e9);
    }
    {
        constexpr std::size_t size = 256u << 20;
        const auto data = random_buffer(size);
        double ours = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(derive::hash(data));
            ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::printf("BLAKE3, 256 MiB in one call: %.2f GB/s\n", size / ours / 1e9);
        const auto file = std::filesystem::temp_directory_path() / "velkaron-bench-blake3.bin";
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data.data()),
                      static_cast<std::streamsize>(size));
        }
        const double single = time_b3sum(file, "--num-threads 1");
        const double many = time_b3sum(file, "");
        std::filesystem::remove(file);
        if (single > 0) {
            std::printf("b3sum, same 256 MiB, one thread: %.2f GB/s (ours / b3sum = %.2f)\n",
                        size / single / 1e9, single / ours);
            std::printf(
                "b3sum, same 256 MiB, all threads: %.2f GB/s (ours on one thread / b3sum = %.2f)\n",
                size / many / 1e9, many / ours);
        } else {
            std::printf("b3sum not available; no comparison\n");
        }
    }
    {
        const auto key = sign::SigningKey::generate();
        const auto message = random_buffer(46);
        const auto signature = key.sign(message);
        std::printf("Ed25519 sign: %.0f per second\n",
                    rate([&] { benchmark::DoNotOptimize(key.sign(message)); }));
        std::printf(
            "Ed25519 verify (ours, cofactored, small-order keys refused): %.0f per second\n",
            rate([&] {
                benchmark::DoNotOptimize(sign::verify(key.public_key(), message, signature));
            }));
        std::printf(
            "Ed25519 verify (library's strict check): %.0f per second\n", rate([&] {
                benchmark::DoNotOptimize(crypto_sign_verify_detached(
                    signature.data(), message.data(), message.size(), key.public_key().data()));
            }));
        auto wrong = signature;
        wrong[0] ^= 1;
        std::printf("Ed25519 verify of a wrong signature (ours): %.0f per second\n", rate([&] {
                        benchmark::DoNotOptimize(sign::verify(key.public_key(), message, wrong));
                    }));
    }
    for (const std::size_t chunk : {std::size_t{256}, std::size_t{1024}}) {
        // As a space's stored entries are checked at start: a chunk of 1024
        // entries by a few devices, each message a different entry id, beside
        // the chunk of 256 a start took before.
        std::vector<sign::SigningKey> keys;
        for (int i = 0; i < 3; ++i) keys.push_back(sign::SigningKey::generate());
        std::vector<std::vector<std::uint8_t>> messages;
        std::vector<sign::Signature> signatures;
        for (std::size_t i = 0; i < chunk; ++i) {
            messages.push_back(random_buffer(46));
            signatures.push_back(keys[i % 3].sign(messages.back()));
        }
        const auto check_all = [&] {
            bool ok = true;
            for (std::size_t i = 0; i < chunk; ++i)
                ok &= sign::verify(keys[i % 3].public_key(), messages[i], signatures[i]).has_value();
            return ok;
        };
        const double one_by_one = rate([&] { benchmark::DoNotOptimize(check_all()); }) * chunk;
        const double together = rate([&] {
                                    sign::ChecksTogether checks;
                                    const bool ok = check_all();
                                    const bool sum = checks.all_pass();
                                    benchmark::DoNotOptimize(ok && sum);
                                }) *
                                chunk;
        std::printf("Ed25519 verify, chunks of %zu checked together: %.0f per second (one by one %.0f; %.2fx)\n",
                    chunk, together, one_by_one, together / one_by_one);
    }
}

}  // namespace
}  // namespace bench_crypto_primitives

int main(int argc, char** argv) {
    using namespace bench_crypto_primitives;
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
