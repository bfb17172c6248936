// Entries sealed and opened per second for a 1 KiB and a 64 KiB entry, and the share of that
// time spent in AEAD, hashing (BLAKE3) and signature checks. Opening is what a receiver does:
// decoding the sealed bytes, then opening with the epoch key (decrypt, nonce check, entry read
// with its signature check). Beside the times: heap allocations per call (and those of 16 KiB
// or more) and the peak resident memory.
//
// The program tunes the allocator as the daemon does (velkaron_platform::allocator::tune);
// VELKARON_BENCH_UNTUNED=1 leaves glibc's defaults, to compare with them or with another
// allocator put in front (LD_PRELOAD). The last section turns heap trimming off, the ceiling
// the chosen setting is held to.

#include "space/entry.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/alloc_count.hpp"
#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "crypto/sign.hpp"
#include "encoding/signed.hpp"
#include "platform/allocator.hpp"

namespace {

using namespace velkaron_space::entry;
namespace aead = velkaron_crypto::aead;
namespace derive = velkaron_crypto::derive;
namespace alloc_count = velkaron_bench::alloc_count;

// Nanoseconds per call: the best of five runs of at least 0.2 s each.
double ns_per_call(const std::function<void()>& f) {
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        std::size_t calls = 0;
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        do {
            for (int i = 0; i < 16; ++i) f();
            calls += 16;
            now = std::chrono::steady_clock::now();
        } while (now - start < std::chrono::milliseconds(200));
        best = std::min(best, std::chrono::duration<double, std::nano>(now - start).count() /
                                  static_cast<double>(calls));
    }
    return best;
}

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
    std::array<std::uint8_t, 32> out;
    out.fill(b);
    return out;
}

// An entry whose encoding is `size` bytes: one set op carrying the padding.
SpaceEntry entry_of_size(std::size_t size, const SigningKey& signer, const EpochKey& key) {
    NodeId node;
    node.fill(7);
    std::size_t pad = size > 400 ? size - 400 : 1;
    for (;;) {
        SpaceEntryBuilder b(filled(1), std::vector<Id32>{filled(2)}, filled(3), filled(4),
                            key.id());
        b.time = 1'700'000'000'000;
        b.op(SpaceOp::set(node, 1, Value(std::vector<std::uint8_t>(pad, 0x5a))));
        SpaceEntry entry = *b.sign(signer);
        const std::size_t got = entry.encode().size();
        if (got == size) return entry;
        pad = pad + size - got;
    }
}

// Allocations of one call, averaged over a few calls after a first one.
alloc_count::Counts per_call(const std::function<void()>& f) {
    f();
    constexpr int calls = 16;
    const auto start = alloc_count::now();
    for (int i = 0; i < calls; ++i) f();
    auto c = alloc_count::since(start);
    return {c.calls / calls, c.bytes / calls, c.large / calls};
}

struct Figures {
    double seal_per_second = 0;
    double open_per_second = 0;
};

Figures report(std::size_t size) {
    const SigningKey signer = SigningKey::from_seed(filled(0xa1));
    const EpochKey key = EpochKey::from_bytes(filled(0x33));
    const SpaceEntry entry = entry_of_size(size, signer, key);
    const SealedEntry sealed = *SealedEntry::seal(entry, key);
    const auto sealed_bytes = sealed.encode();
    const auto plaintext = entry.encode();
    const auto& entry_key = key.entry_key();
    const auto nonce = sealed.nonce();
    const auto ad = aad(sealed.epoch(), nonce);
    const auto ciphertext =
        std::vector<std::uint8_t>(sealed.ciphertext().begin(), sealed.ciphertext().end());
    const SignedObject& object = entry.signed_();
    const auto& signature = object.signatures().front();
    const auto message = object.signing_message();

    const auto seal_once = [&] {
        auto s = SealedEntry::seal(entry, key);
        benchmark::DoNotOptimize(s);
    };
    const auto open_once = [&] {
        auto s = SealedEntry::decode(sealed_bytes);
        auto e = s->open_with(key);
        benchmark::DoNotOptimize(e);
    };
    const double seal_ns = ns_per_call(seal_once);
    const double open_ns = ns_per_call(open_once);
    const auto seal_allocs = per_call(seal_once);
    const auto open_allocs = per_call(open_once);

    const double encrypt_ns = ns_per_call([&] {
        auto c = aead::xchacha20poly1305_encrypt(entry_key.bytes(), nonce, ad, plaintext);
        benchmark::DoNotOptimize(c);
    });
    const double decrypt_ns = ns_per_call([&] {
        auto p = aead::xchacha20poly1305_decrypt(entry_key.bytes(), nonce, ad, ciphertext);
        benchmark::DoNotOptimize(p);
    });
    // Hashing on both paths: the nonce (keyed hash of the plaintext) and the sealed id (hash of
    // the sealed bytes); opening also hashes the body once for the entry id.
    const double nonce_ns = ns_per_call([&] {
        auto d = derive::keyed_hash(entry_key.bytes(), plaintext);
        benchmark::DoNotOptimize(d);
    });
    const double sealed_id_ns = ns_per_call([&] {
        auto d = derive::hash(sealed_bytes);
        benchmark::DoNotOptimize(d);
    });
    const double object_id_ns = ns_per_call([&] {
        auto d = object.id();
        benchmark::DoNotOptimize(d);
    });
    const double verify_ns = ns_per_call([&] {
        auto ok = velkaron_crypto::sign::verify(signature.key, message, signature.signature);
        benchmark::DoNotOptimize(ok);
    });

    const double seal_hash = nonce_ns + sealed_id_ns;
    const double open_hash = nonce_ns + sealed_id_ns + object_id_ns;
    auto pct = [](double part, double whole) { return 100.0 * part / whole; };
    std::printf("entry of %zu bytes (sealed %zu bytes)\n", plaintext.size(), sealed_bytes.size());
    std::printf(
        "  sealed: %10.0f per second (%8.2f us each): AEAD %5.1f%%, hashing %5.1f%%, "
        "signature checks %5.1f%%, rest %5.1f%%\n",
        1e9 / seal_ns, seal_ns / 1e3, pct(encrypt_ns, seal_ns), pct(seal_hash, seal_ns), 0.0,
        100.0 - pct(encrypt_ns + seal_hash, seal_ns));
    std::printf(
        "  opened: %10.0f per second (%8.2f us each): AEAD %5.1f%%, hashing %5.1f%%, "
        "signature checks %5.1f%%, rest %5.1f%%\n",
        1e9 / open_ns, open_ns / 1e3, pct(decrypt_ns, open_ns), pct(open_hash, open_ns),
        pct(verify_ns, open_ns), 100.0 - pct(decrypt_ns + open_hash + verify_ns, open_ns));
    const auto print_allocs = [](const char* what, const alloc_count::Counts& c) {
        std::printf("  %s: %llu allocations per call (%llu of 16 KiB or more), %llu bytes\n", what,
                    static_cast<unsigned long long>(c.calls),
                    static_cast<unsigned long long>(c.large),
                    static_cast<unsigned long long>(c.bytes));
    };
    print_allocs("sealing", seal_allocs);
    print_allocs("opening", open_allocs);
    return {1e9 / seal_ns, 1e9 / open_ns};
}

}  // namespace

int main() {
    const char* untuned = std::getenv("VELKARON_BENCH_UNTUNED");
    const bool tuned = !(untuned && *untuned && *untuned != '0');
    if (tuned) velkaron_platform::allocator::tune();
    std::printf("space entries: sealing and opening (best of 5 runs), allocator %s\n",
                tuned ? "tuned as the daemon" : "untuned");
    const Figures small = report(1024);
    const Figures large = report(64 * 1024);
    const long peak = alloc_count::peak_rss_kib();
    std::printf("peak resident memory: %ld KiB\n", peak);
    // Without tuning, glibc's default settings shrink the heap when one call's 64 KiB buffers
    // are freed and the next call faults the pages in again. The same figures with heap
    // trimming off show the cost of the work itself.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    std::printf("\nthe same with heap trimming off (M_TRIM_THRESHOLD 64 MiB, M_TOP_PAD 16 MiB)\n");
    const Figures small_no_trim = report(1024);
    const Figures large_no_trim = report(64 * 1024);
    std::printf(
        "\nsummary: 64 KiB sealed %.0f/s opened %.0f/s (no trim %.0f/s, %.0f/s: %.2fx, %.2fx "
        "slower); 1 KiB sealed %.0f/s opened %.0f/s (no trim %.0f/s, %.0f/s); peak %ld KiB\n",
        large.seal_per_second, large.open_per_second, large_no_trim.seal_per_second,
        large_no_trim.open_per_second, large_no_trim.seal_per_second / large.seal_per_second,
        large_no_trim.open_per_second / large.open_per_second, small.seal_per_second,
        small.open_per_second, small_no_trim.seal_per_second, small_no_trim.open_per_second,
        peak);
    return 0;
}
