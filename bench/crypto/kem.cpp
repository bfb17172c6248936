// ML-KEM-768 key generation, encapsulation and decapsulation in
// microseconds, sealed boxes per second, and the Keccak permutation.

#include "crypto/kem.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/keccak.hpp"
#include "crypto/random.hpp"
#include "crypto/seal.hpp"

namespace bench_crypto_kem {
namespace {

using namespace velkaron_crypto;

void keccak_permute(benchmark::State& state) {
    keccak::State s{};
    for (auto _ : state) {
        keccak::permute(s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(keccak_permute);

void mlkem_keygen(benchmark::State& state) {
    const auto seed = random::random_secret<64>();
    for (auto _ : state) {
        auto sk = kem::KemSecretKey::from_seed(seed.bytes());
        benchmark::DoNotOptimize(sk);
    }
}
BENCHMARK(mlkem_keygen)->Unit(benchmark::kMicrosecond);

void mlkem_encaps(benchmark::State& state) {
    const auto sk = kem::KemSecretKey::generate();
    const auto m = random::random_bytes<32>();
    for (auto _ : state) {
        auto enc = sk.public_key().encapsulate_with_randomness(m);
        benchmark::DoNotOptimize(enc);
    }
}
BENCHMARK(mlkem_encaps)->Unit(benchmark::kMicrosecond);

void mlkem_decaps(benchmark::State& state) {
    const auto sk = kem::KemSecretKey::generate();
    const auto enc = sk.public_key().encapsulate();
    for (auto _ : state) {
        auto key = sk.decapsulate(enc.ciphertext);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(mlkem_decaps)->Unit(benchmark::kMicrosecond);

void mlkem_parse_public_key(benchmark::State& state) {
    const auto sk = kem::KemSecretKey::generate();
    const auto bytes = sk.public_key().bytes();
    for (auto _ : state) {
        auto pk = kem::KemPublicKey::from_bytes(bytes);
        benchmark::DoNotOptimize(pk);
    }
}
BENCHMARK(mlkem_parse_public_key)->Unit(benchmark::kMicrosecond);

void seal_box(benchmark::State& state) {
    const auto pair = hybrid::HybridKeyPair::generate();
    const std::vector<std::uint8_t> plaintext(64, 7), ad(32, 1);
    for (auto _ : state) {
        auto box = seal::seal(pair.public_key(), plaintext, ad);
        benchmark::DoNotOptimize(box);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(seal_box)->Unit(benchmark::kMicrosecond);

void open_box(benchmark::State& state) {
    const auto pair = hybrid::HybridKeyPair::generate();
    const std::vector<std::uint8_t> plaintext(64, 7), ad(32, 1);
    const auto box = seal::seal(pair.public_key(), plaintext, ad);
    for (auto _ : state) {
        auto opened = seal::open(pair, box, ad);
        benchmark::DoNotOptimize(opened);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(open_box)->Unit(benchmark::kMicrosecond);

// Mean time of one call, for the summary.
template <class F>
double micros_per_call(F&& f) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 200; ++i) f();
    int calls = 0;
    const auto start = clock::now();
    auto now = start;
    do {
        for (int i = 0; i < 100; ++i) f();
        calls += 100;
        now = clock::now();
    } while (now - start < std::chrono::milliseconds(500));
    return std::chrono::duration<double, std::micro>(now - start).count() / calls;
}

void summary() {
    const auto seed = random::random_secret<64>();
    const auto sk = kem::KemSecretKey::from_seed(seed.bytes());
    const auto enc = sk.public_key().encapsulate();
    const auto m = random::random_bytes<32>();
    const auto pair = hybrid::HybridKeyPair::generate();
    const std::vector<std::uint8_t> plaintext(64, 7), ad(32, 1);
    const auto box = seal::seal(pair.public_key(), plaintext, ad);

    const double keygen = micros_per_call([&] {
        auto k = kem::KemSecretKey::from_seed(seed.bytes());
        benchmark::DoNotOptimize(k);
    });
    const double encaps = micros_per_call([&] {
        auto e = sk.public_key().encapsulate_with_randomness(m);
        benchmark::DoNotOptimize(e);
    });
    const double decaps = micros_per_call([&] {
        auto k = sk.decapsulate(enc.ciphertext);
        benchmark::DoNotOptimize(k);
    });
    const double sealing = micros_per_call([&] {
        auto b = seal::seal(pair.public_key(), plaintext, ad);
        benchmark::DoNotOptimize(b);
    });
    const double opening = micros_per_call([&] {
        auto p = seal::open(pair, box, ad);
        benchmark::DoNotOptimize(p);
    });
    std::printf("\nML-KEM-768 keygen: %.1f us\n", keygen);
    std::printf("ML-KEM-768 encaps: %.1f us\n", encaps);
    std::printf("ML-KEM-768 decaps: %.1f us\n", decaps);
    std::printf("seal (64-byte plaintext): %.0f per second\n", 1e6 / sealing);
    std::printf("open (64-byte plaintext): %.0f per second\n", 1e6 / opening);
}

}  // namespace
}  // namespace bench_crypto_kem

int main(int argc, char** argv) {
    using namespace bench_crypto_kem;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
