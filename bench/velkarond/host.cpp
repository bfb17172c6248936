// Hosting one's own person: restore proofs checked per second by the host
// (signature and root power in the identity), and the time from asking
// restore-from-host on a fresh device to its installed identity, through a
// host on loopback whose identity log holds 10 or 1,000 entries.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/velkarond/loopback_hub.hpp"
#include "crypto/hybrid.hpp"
#include "identity/log.hpp"
#include "velkarond/host/enable.hpp"
#include "velkarond/host/proof.hpp"
#include "velkarond/host/restore.hpp"

namespace bench_velkarond_host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench_loopback::LoopbackHub;

// With `entries`, an identity whose log holds that many entries first; the
// recovery words are left in `words`.
bench_loopback::Prepare grown_identity(std::size_t entries, std::string& words) {
    // With zero entries the callable is empty, the same value the fresh hub is given below, and
    // `words` stays untouched.
    if (entries == 0) return {};
    // `words` is held by reference, so the caller's string must outlive the callable and is filled
    // only once the callable runs.
    return [entries, &words](const velkarond::paths::Paths& paths, const velkarond::config::Config& config) {
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) return false;
        auto& created = prepared->created;
        // Read out now, because `prepared` is moved into the install at the end.
        words = std::string(created.phrase.to_words().view());
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys) return false;
        // The log grows by new encryption keys, each wrapped for the one device.
        auto current = velkaron_crypto::hybrid::HybridKeyPair::from_secret_bytes(created.identity_key.secret_bytes());
        // The size counts entries the log already has: one that starts with 1 gets 9 more for 10,
        // and one already long enough gets none.
        while (created.log.dag().size() < entries) {
            auto next = velkaron_crypto::hybrid::HybridKeyPair::generate();
            auto entry = created.log.set_encryption_key(keys->device.signing, next, &current);
            if (!entry) return false;
            (void)created.log.insert(std::move(*entry));
            // The next round must hand over the pair this round put in the log, not the one before
            // it.
            current = std::move(next);
        }
        // The identity has to be installed with the pair the log named last; without this it would
        // keep the one from before the loop.
        created.identity_key = std::move(current);
        return velkarond::setup::install(paths, std::move(*prepared), config, "Bob").has_value();
    };
}

// The proof is made and signed once, before the loop, so the timed part is the check alone. The
// identity is looked up in a log in memory, with no hub or network involved.
void BM_ProofsChecked(benchmark::State& state) {
    auto device = velkaron_identity::log::DeviceKeys::generate();
    auto created = velkaron_identity::log::IdentityLog::create(device);
    if (!created) std::abort();
    const auto root = created->phrase.root_signing_key();
    velkarond::host::Key32 hash{};
    hash.fill(3);
    const auto message = velkarond::host::proof_message(hash);
    const auto signature = root.sign(message);
    const auto& key = root.public_key();
    const auto proof = velkaron_encoding::value::Record()
                           .with(0, std::uint64_t{5})
                           .with(1, velkaron_encoding::value::Bytes(key.begin(), key.end()))
                           .with(2, velkaron_encoding::value::Bytes(signature.begin(), signature.end()));
    const auto& log = created->log;
    // A key gets an identity only if its power in the log's current state is exactly 3; any other
    // key yields nothing.
    const auto identity_of = [&](const velkarond::host::Key32& k) -> std::optional<velkarond::host::Key32> {
        if (log.state()->power(k) != 3) return std::nullopt;
        return log.id();
    };
    for (auto _ : state) {
        auto held = velkarond::host::check_proof(message, proof, identity_of);
        // A refused proof ends the run, so a check that stops early can't enter the rate.
        if (!held) std::abort();
        benchmark::DoNotOptimize(held);
    }
    // The rate is iterations over elapsed time: 20,000 checks in 2 s give 10,000.
    state.counters["proofs_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProofsChecked)->Unit(benchmark::kMicrosecond);

// Each iteration builds a host and a fresh device from nothing, and only the restore between them
// is timed by hand. Both hubs are gone at the end of an iteration, the fresh one first, so the
// directory is removed after they have closed.
void BM_RestoreFromHost(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("velkaron-host-bench-" + std::to_string(::getpid()));
    // A directory per round keeps a fresh device from finding the identity an earlier round
    // installed. The count restarts at 0 for each argument, which works because the whole tree is
    // removed at the end.
    int runs = 0;
    for (auto _ : state) {
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        // Declared before the host, whose preparation writes into it, so it is destroyed after it.
        std::string words;
        LoopbackHub host(round / "h", bench_loopback::loopback("Desk"), grown_identity(entries, words), "host-bench");
        // The port is read from the running hub; the same address goes into the host's endpoints
        // and to the restore.
        const auto at = "127.0.0.1:" + std::to_string(host.hub()->endpoint.udp_addr()->port);
        std::vector<velkaron_space::grant::Endpoint> endpoints{*velkaron_space::grant::Endpoint::parse(at)};
        if (!host.block_on(velkarond::host::enable_at(*host.hub(), endpoints))) std::abort();
        LoopbackHub fresh(round / "n", bench_loopback::loopback("New"), {}, "host-bench");
        const auto k = host.hub()->keys->link->public_key().x25519();
        // The clock starts once both hubs stand and hosting is enabled, so growing a log of 1,000
        // entries isn't counted.
        const auto begun = Clock::now();
        auto restored = fresh.block_on(velkarond::host::restore(
            fresh.hub(), velkaron_crypto::bip39::SecretText(std::string(words)), at,
            std::vector<std::uint8_t>(k.begin(), k.end())));
        // A restore that reports success must also leave an identity in the core. The error is
        // read only when the restore itself failed.
        if (!restored || !fresh.hub()->core()->identity) {
            state.SkipWithError(restored ? "no identity installed" : restored.error().message().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.SetLabel("restore-from-host to installed identity, loopback, identity log of " + std::to_string(entries) +
                   " entries");
    fs::remove_all(dir);
}
// The time reported is the mean of the three set by hand: 200, 300 and 400 ms give 300.
BENCHMARK(BM_RestoreFromHost)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bench_velkarond_host
