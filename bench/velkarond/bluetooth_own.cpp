// Time from a Bluetooth LE sighting of an own device to the session with it,
// over the in-memory radio: two hubs of one identity in this process, the
// sighting handed to the first as its radio task would, timed until the
// hub holds a direct session with the other. Each round closes the session
// and sights the other device anew from a fresh radio address.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "contact/ble_memory.hpp"
#include "crypto/random.hpp"
#include "identity/log.hpp"
#include "platform/runtime.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_bluetooth_own {
namespace {

namespace fs = std::filesystem;
namespace bt = velkarond::bluetooth;
namespace ble = velkaron_contact::ble;
using Clock = std::chrono::steady_clock;
using Key32 = velkarond::daemon::Key32;
using namespace std::chrono_literals;

// Polls from the calling thread, so a measured time can run past the event by about one 100 µs
// sleep. The condition is tested before the clock, so one that already holds succeeds at once. It
// is called many times and has to do its own locking.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// One hub with its own runtime and home directory. The calls have an order: make_keys, then
// write_identity, then start. link() is all zero before make_keys, and hub() is null before start.
class Device {
  public:
    explicit Device(const fs::path& home) : runtime_(2, "bt-bench"), paths_(velkarond::paths::Paths::inside(home)) {}
    // A device that was never started has nothing to stop. Otherwise run() is asked to end and
    // joined before the endpoint closes and the hub is released, so the task does not outlive what
    // it works on. The runtime is shut down last.
    ~Device() {
        if (!hub_) return;
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        hub_->endpoint.close();
        hub_.reset();
        runtime_.shutdown(2000ms);
    }
    velkaron_identity::log::DeviceKeys make_keys() {
        if (!velkarond::format::write(paths_.data_dir)) std::abort();
        auto keys = velkarond::keys::Keys::load_or_create(paths_.device_key());
        if (!keys) std::abort();
        // The public link key is kept here because the device keys are moved out to the caller and
        // the rest of the loaded keys ends with this function. The benchmark needs it to ask one
        // hub about its session with the other.
        link_ = keys->link->public_key().x25519();
        return std::move(keys->device);
    }
    void write_identity(const std::vector<std::vector<std::uint8_t>>& log) {
        auto file = velkarond::applog::AppendLog::open(paths_.identity_log());
        if (!file || !file->log.append_many(log)) std::abort();
    }
    void start(std::shared_ptr<ble::Radio> radio) {
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        config.bluetooth = "always";
        auto lock = velkarond::daemon::Daemon::take(paths_);
        if (!lock) std::abort();
        auto started = runtime_.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths_, std::move(config), std::move(*lock)));
        if (!started) std::abort();
        hub_ = *started;
        auto& st = bt::state(*hub_);
        // The in-memory radio and the shorter intervals are put in place before bt::start, so
        // Bluetooth begins with them.
        st.use_radio(std::move(radio));
        st.timing.tick = 20ms;
        st.timing.supervise = 50ms;
        running_ = runtime_.handle().spawn(hub_->run());
        bt::start(hub_);
    }
    const std::shared_ptr<velkarond::daemon::Daemon>& hub() const { return hub_; }
    const Key32& link() const { return link_; }

  private:
    velkaron_platform::runtime::Runtime runtime_;
    velkarond::paths::Paths paths_;
    std::shared_ptr<velkarond::daemon::Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
    Key32 link_{};
};

void BM_OwnSightingToSession(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-bt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // Declared before the devices, so the runtime that carries the radios is destroyed after
        // both hubs have stopped.
        velkaron_platform::runtime::Runtime air(1, "bt-air");
        auto ether = ble::MemoryEther::make(air.handle());
        Device a(dir / "a");
        Device b(dir / "b");
        const auto ka = a.make_keys();
        const auto kb = b.make_keys();
        auto created = velkaron_identity::log::IdentityLog::create(ka);
        // The first device creates the identity and signs the second one's request into its log.
        // Both homes then get the same log bytes, which is what makes the hubs own devices of each
        // other.
        if (!created ||
            !created->log.add_key(ka.signing, kb.request(created->log.id(), velkaron_identity::log::Power::Device),
                                  &created->identity_key)) {
            std::abort();
        }
        const auto log = velkarond::core::log_bytes(created->log);
        a.write_identity(log);
        b.write_identity(log);
        // Kept in a variable because each sighting has to carry this radio's address.
        auto radio_b = ether->radio();
        a.start(ether->radio());
        b.start(radio_b);
        if (!wait_for([&] { return bt::state(*a.hub()).is_on() && bt::state(*b.hub()).is_on(); })) {
            state.SkipWithError("the radios never came on");
            return;
        }

        Key32 discovery{};
        velkaron_crypto::random::fill_random(discovery);
        bt::Known known;
        known.valid = true;
        // The same random value goes into known, which is handed to sighted(), and into keys, from
        // which the advert is made. The advert is recognised only because the two agree.
        known.discovery.emplace(Key32(discovery));
        ble::Keys keys;
        keys.keys.emplace_back(ble::TagType::Discovery, velkaron_crypto::secret::Secret32(Key32(discovery)));
        std::uint16_t psm = 0;
        {
            // The hub's own tasks write the status, so it is read under its mutex. This comes
            // after the wait for both radios to be on.
            std::lock_guard g(bt::state(*b.hub()).status_mutex);
            psm = bt::state(*b.hub()).status.psm.value_or(0);
        }
        auto& own = bt::state(*a.hub());

        for (auto _ : state) {
            // A fresh sighting radio each round: the other side takes two
            // channels from one address at most.
            auto radio_a = ether->radio();
            {
                // This round's sighting is of the same device as the last one. Both records of
                // earlier tries are emptied, each under its own mutex, so that they do not hold
                // the new try back.
                std::lock_guard g(own.tries_mutex);
                own.tried.clear();
            }
            {
                std::lock_guard g(own.recent_mutex);
                own.recent_tries.clear();
            }
            const ble::Sighting sighting{ble::Keys::advert(keys, psm).encode(), radio_b->address()};
            const auto begun = Clock::now();
            (void)bt::sighted(a.hub(), radio_a, sighting, known);
            if (!wait_for([&] { return a.hub()->sessions->is_direct(b.link()); })) {
                state.SkipWithError("no session came of the sighting");
                break;
            }
            // Only the span from the sighting to the direct session is reported. Making the radio
            // and the advert comes before begun, and closing the session comes after this line.
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());

            if (auto s = a.hub()->sessions->session_since(b.link())) s->first->close("bench round over");
            // Both ends must have dropped the session. If one still held it, the next round could
            // meet the old session instead of a new one.
            if (!wait_for([&] {
                    return !a.hub()->sessions->is_online(b.link()) && !b.hub()->sessions->is_online(a.link());
                })) {
                state.SkipWithError("the session did not close");
                break;
            }
        }
        state.SetLabel("own device sighted to its session, in-memory radio");
    }
    fs::remove_all(dir);
}
// UseManualTime takes the value given to SetIterationTime in each round. The fixed count of 20
// also means that the function runs once, so the two hubs are set up a single time.
BENCHMARK(BM_OwnSightingToSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace bench_velkarond_bluetooth_own
