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

#include "blob/reader.hpp"
#include "blob/writer.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/fetch/set.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/tests/fixture.hpp"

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

// Bytes that do not repeat, so that chunks differ.
inline Bytes noise(std::size_t n, std::uint64_t seed) {
    Bytes out(n);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// One epoch key for every writer: the same bytes give the same ids.
inline BlobRef put_blob(velkaron_blob::store::ObjectStore& store, const Bytes& data) {
    const Bytes epoch(32, 9);
    velkaron_blob::writer::BlobWriter writer(
        store, velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(std::span<const std::uint8_t, 32>(epoch.data(), 32)));
    if (!writer.write_all(data)) std::abort();
    auto done = std::move(writer).finish();
    if (!done) std::abort();
    return done->blob;
}

// The blob's bytes from the store alone; none when any object is missing.
inline std::optional<Bytes> read_here(velkaron_blob::store::ObjectStore& store, const BlobRef& blob) {
    velkaron_blob::reader::NoFetch none;
    velkaron_blob::reader::BlobReader reader(store, none, blob);
    auto bytes = reader.read_range(0, blob.size);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

inline bool within(std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline velkarond::config::Config hub_config() {
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    return config;
}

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
            auto lock = Daemon::take(p);
            if (!lock) std::abort();
            auto started = runtime.handle().block_on(Daemon::start_holding(p, hub_config(), std::move(*lock)));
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
        auto target = velkaron_link::endpoint::Target::make(*to.endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            to.keys->link->public_key());
        auto s = runtime.handle().block_on(from.endpoint.connect(std::move(target)));
        if (!s) return nullptr;
        auto ref = velkarond::daemon::link_session(std::move(*s));
        from.sessions->on_session(ref);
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
