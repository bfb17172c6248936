// Admissions per second with 1,000 sessions recorded, the link-counter save
// every admission makes (its flush to disk measured apart), and one dial
// decision over 500 contacts of 3 devices each.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <spdlog/spdlog.h>

#include "crypto/hybrid.hpp"
#include "velkarond/hub/link_state.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/peers/sessions.hpp"

namespace bench_velkarond_sessions {
namespace {

using namespace velkarond::daemon;

Key32 numbered(std::uint32_t n, std::uint8_t tag) {
    Key32 k{};
    k[0] = tag;
    std::memcpy(k.data() + 1, &n, sizeof n);
    return k;
}

class BenchSession final : public PeerSession {
  public:
    explicit BenchSession(Key32 peer) : peer_(peer) {}
    Key32 peer_key() const override { return peer_; }
    std::optional<Key32> link_fingerprint() const override { return peer_; }
    bool incoming() const override { return true; }
    Admission admission() const override { return {}; }
    CarrierKind carrier() const override { return CarrierKind::Udp; }
    bool is_relayed() const override { return false; }
    std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
    std::optional<PeerIdentity> peer_identity() const override { return std::nullopt; }
    bool is_closed() const override { return false; }
    std::optional<CloseReason> close_reason() const override { return std::nullopt; }
    void close(std::string) override {}
    void abandon() override {}
    void check() override {}

  private:
    Key32 peer_;
};

// Every peer is an own device; the dial view holds what the test gives.
class BenchRoster final : public Roster {
  public:
    std::optional<Key32> own_device(const Key32& f) override { return f; }
    bool contact_device(const Key32&, const Key32&, const Key32&) override { return false; }
    bool contact_device_at(const Key32&, const Key32&, const Key32&) override { return false; }
    bool self_or_refused(const Key32&) override { return false; }
    States states() override { return {}; }
    DialView dial_view() override { return view; }
    bool is_own(const Key32&) override { return true; }
    std::vector<SocketAddr> host_addresses(const Key32&) override { return {}; }
    std::vector<Key32> devices_of(std::span<const Key32>) override { return {}; }
    bool shares(const Key32&, const Key32&) override { return false; }
    std::expected<TakenIn, velkarond::Error> take_in(const Key32&, std::span<const Bytes>, velkarond::core::Checked,
                                                     const Source&) override {
        return TakenIn{};
    }
    DialView view;
};

std::shared_ptr<Sessions> make(std::shared_ptr<BenchRoster> roster) {
    // Admission logs a line per session; the measure is of the admission.
    velkarond::logger("velkarond::daemon").set_level(spdlog::level::warn);
    return std::make_shared<Sessions>(system_clock(), std::move(roster), SessionDeps{}, SessionHooks{},
                                      nullptr);
}

void BM_AdmitWith1000Recorded(benchmark::State& state) {
    auto sessions = make(std::make_shared<BenchRoster>());
    std::vector<SessionRef> fresh;
    for (std::uint32_t n = 0; n < 1000; ++n) {
        sessions->on_session(std::make_shared<BenchSession>(numbered(n, 1)));
        fresh.push_back(std::make_shared<BenchSession>(numbered(n, 1)));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // A newer session of a recorded peer replaces its record.
        sessions->on_session(fresh[i++ % fresh.size()]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["recorded"] = static_cast<double>(sessions->open_sessions().size());
}
BENCHMARK(BM_AdmitWith1000Recorded);

// What every admission adds on a hub: link.json written and flushed.
void BM_SaveCountersFlush(benchmark::State& state) {
    char tmpl[] = "/tmp/velkarond-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::filesystem::path dir = tmpl;
    LinkState link;
    link.last_counter = 123456789;
    for (std::uint32_t n = 0; n < 3; ++n) link.confirmed[numbered(n, 2)] = 1000 + n;
    const std::string text = encode_link_state(link);
    for (auto _ : state) {
        auto written = velkarond::paths::write_private(
            dir / "link.json", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600);
        if (!written) state.SkipWithError("cannot write");
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveCountersFlush)->UseRealTime();

void BM_DialPass500ContactsOf3(benchmark::State& state) {
    auto roster = std::make_shared<BenchRoster>();
    const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate().public_key();
    roster->view.identity = true;
    for (std::uint32_t d = 0; d < 3; ++d) roster->view.own.push_back({numbered(d, 3), link});
    for (std::uint32_t c = 0; c < 500; ++c) {
        DialContact contact{numbered(c, 4), true, false, std::vector<DialDevice>{}};
        for (std::uint32_t d = 0; d < 3; ++d) contact.devices->push_back({numbered(c * 3 + d, 5), link});
        roster->view.contacts.push_back(std::move(contact));
    }
    auto sessions = make(roster);
    for (auto _ : state) {
        const Verdict v = sessions->pass(std::chrono::steady_clock::now());
        if (v != Verdict::None) sessions->connect_to(v == Verdict::Sparing);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DialPass500ContactsOf3);

}  // namespace
}  // namespace bench_velkarond_sessions
