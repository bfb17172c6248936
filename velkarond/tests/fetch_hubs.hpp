#pragma once
// Own devices for the fetch tests: several in-process hubs on 127.0.0.1,
// each with its own data directory, made devices of one identity; blobs
// written into their stores and read back; sizes smaller under the
// sanitizers, which make the large transfers slow.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "velkarond/control/format.hpp"
#include "velkarond/fetch/set.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/test_blobs.hpp"

namespace {

namespace fetch_hubs {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkarond::fetch::BlobRef;
using Bytes = std::vector<std::uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

// 64 MiB in the optimised build, an eighth of it under the sanitizers.
inline constexpr std::uint64_t MiB = 1 << 20;
inline constexpr std::uint64_t SCALE_DIVISOR = SANITIZED ? 8 : 1;

using test_blobs::noise;
using test_blobs::put_blob;
using test_blobs::read_here;

using ::within;

inline velkarond::config::Config hub_config() { return loopback_config(); }

// Hubs of one identity, not running their loops: sessions come from
// `dial`, every hub admits what it accepts.
class Devices {
  public:
    explicit Devices(std::size_t n) {
        std::vector<velkarond::keys::Keys> keys;
        for (std::size_t i = 0; i < n; ++i) {
            dirs_.push_back(std::make_unique<TempDir>());
            paths_.push_back(velkarond::paths::Paths::inside(dirs_.back()->path()));
            if (!velkarond::format::write(paths_.back().data_dir)) std::abort();
            keys.push_back(velkarond::keys::Keys::load_or_create(paths_.back().device_key()).value());
        }
        auto created = velkaron_identity::log::IdentityLog::create(keys[0].device);
        if (!created) std::abort();
        for (std::size_t i = 1; i < n; ++i) {
            if (!created->log.add_key(keys[0].device.signing,
                                      keys[i].device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                      &created->identity_key))
                std::abort();
        }
        for (const auto& p : paths_) {
            auto log = velkarond::applog::AppendLog::open(p.identity_log());
            if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) std::abort();
        }
        for (const auto& p : paths_) {
            auto started = start_hub(runtime, p, hub_config());
            if (!started) std::abort();
            (*started)->sync->timing.divide = 20;
            hubs.push_back(*started);
            (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(hubs.back()));
        }
    }
    ~Devices() {
        for (auto& h : hubs) {
            if (!h) continue;
            h->stop();
            h->endpoint.close();
            h.reset();
        }
        runtime.shutdown(2000ms);
    }

    // `from` dials `to`; both admit the session.
    velkarond::daemon::SessionRef dial(Daemon& from, Daemon& to) {
        auto ref = dial_hub(runtime, from, to);
        if (!ref) return nullptr;
        const auto key = from.keys->link->public_key().x25519();
        if (!within(10s, [&] { return to.sessions->is_online(key); })) return nullptr;
        return ref;
    }

    // Runs the set's fetch on the hub, from a thread of the test.
    std::expected<void, velkarond::Error> fetch(const std::shared_ptr<Daemon>& hub, velkarond::fetch::FetchSet set,
                                                velkarond::fetch::Completed& completed) {
        return runtime.handle().block_on(velkarond::fetch::fetch_set(hub, std::move(set), completed));
    }

    std::vector<std::unique_ptr<TempDir>> dirs_;
    std::vector<velkarond::paths::Paths> paths_;
    velkaron_platform::runtime::Runtime runtime{4, "fetch-test"};
    std::vector<std::shared_ptr<Daemon>> hubs;
};

}  // namespace fetch_hubs

}  // namespace
