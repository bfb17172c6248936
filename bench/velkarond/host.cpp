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

#include "crypto/hybrid.hpp"
#include "identity/log.hpp"
#include "platform/runtime.hpp"
#include "velkarond/host/enable.hpp"
#include "velkarond/host/proof.hpp"
#include "velkarond/host/restore.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

velkarond::config::Config loopback(const std::string& name) {
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    config.name = name;
    return config;
}

class Device {
  public:
    // With `entries`, an identity whose log holds that many entries first.
    Device(const fs::path& home, const std::string& name, std::size_t entries) : runtime_(2, "host-bench") {
        paths_ = velkarond::paths::Paths::inside(home);
        auto config = loopback(name);
        if (entries > 0) {
            auto prepared = velkarond::setup::prepare(paths_);
            if (!prepared) std::abort();
            auto& created = prepared->created;
            words = std::string(created.phrase.to_words().view());
            auto keys = velkarond::keys::Keys::load_or_create(paths_.device_key());
            if (!keys) std::abort();
            // The log grows by new encryption keys, each wrapped for the one device.
            auto current = velkaron_crypto::hybrid::HybridKeyPair::from_secret_bytes(created.identity_key.secret_bytes());
            while (created.log.dag().size() < entries) {
                auto next = velkaron_crypto::hybrid::HybridKeyPair::generate();
                auto entry = created.log.set_encryption_key(keys->device.signing, next, &current);
                if (!entry) std::abort();
                (void)created.log.insert(std::move(*entry));
                current = std::move(next);
            }
            created.identity_key = std::move(current);
            if (!velkarond::setup::install(paths_, std::move(*prepared), config, "Bob")) std::abort();
        }
        auto lock = velkarond::daemon::Daemon::take(paths_);
        if (!lock) std::abort();
        auto started = runtime_.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths_, std::move(config), std::move(*lock)));
        if (!started) std::abort();
        hub_ = *started;
        running_ = runtime_.handle().spawn(hub_->run());
    }
    ~Device() {
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        hub_->endpoint.close();
        hub_.reset();
        runtime_.shutdown(2000ms);
    }
    const std::shared_ptr<velkarond::daemon::Daemon>& hub() const { return hub_; }
    template <class T>
    T block_on(asio::awaitable<T> a) {
        return runtime_.handle().block_on(std::move(a));
    }
    std::string words;

  private:
    velkarond::paths::Paths paths_;
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<velkarond::daemon::Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
};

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
    const auto identity_of = [&](const velkarond::host::Key32& k) -> std::optional<velkarond::host::Key32> {
        if (log.state()->power(k) != 3) return std::nullopt;
        return log.id();
    };
    for (auto _ : state) {
        auto held = velkarond::host::check_proof(message, proof, identity_of);
        if (!held) std::abort();
        benchmark::DoNotOptimize(held);
    }
    state.counters["proofs_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProofsChecked)->Unit(benchmark::kMicrosecond);

void BM_RestoreFromHost(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("velkaron-host-bench-" + std::to_string(::getpid()));
    int runs = 0;
    for (auto _ : state) {
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        Device host(round / "h", "Desk", entries);
        const auto at = "127.0.0.1:" + std::to_string(host.hub()->endpoint.udp_addr()->port);
        std::vector<velkaron_space::grant::Endpoint> endpoints{*velkaron_space::grant::Endpoint::parse(at)};
        if (!host.block_on(velkarond::host::enable_at(*host.hub(), endpoints))) std::abort();
        Device fresh(round / "n", "New", 0);
        const auto k = host.hub()->keys->link->public_key().x25519();
        const auto begun = Clock::now();
        auto restored = fresh.block_on(velkarond::host::restore(
            fresh.hub(), velkaron_crypto::bip39::SecretText(std::string(host.words)), at,
            std::vector<std::uint8_t>(k.begin(), k.end())));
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
BENCHMARK(BM_RestoreFromHost)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bench_velkarond_host
