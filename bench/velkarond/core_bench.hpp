#pragma once
// What the core benchmarks share: a data directory in memory-backed storage
// (/dev/shm when there is one, so that figures are the core's own work, not
// the disk's), files put into it, people with their device keys, spaces
// filled with entries, and the clock.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "identity/log.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/log_records.hpp"

namespace bench_scratch {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Microseconds per call, over enough calls to take about a tenth of a second.
template <class F>
double per_call(F f) {
    std::size_t n = 0;
    const auto start = Clock::now();
    do {
        f();
        ++n;
    } while (seconds_since(start) < 0.1);
    return seconds_since(start) * 1e6 / static_cast<double>(n);
}

// A fresh folder, removed at the end.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        const bool shm = std::filesystem::is_directory("/dev/shm");
        std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/velkarond-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Writes the file whole, with its missing folders.
inline void put(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A person with the device that created their identity.
struct Person {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);

    const velkaron_identity::log::Id& id() const { return created.log.id(); }
    // The device's keys as the hub holds them.
    std::shared_ptr<const velkarond::keys::Keys> keys() const {
        return std::make_shared<const velkarond::keys::Keys>(velkarond::keys::Keys{
            std::make_shared<const velkaron_crypto::sign::SigningKey>(device.signing),
            std::make_shared<const velkaron_crypto::hybrid::HybridKeyPair>(device.hybrid), device});
    }
};

// My data directory with my identity log in it.
struct MyData {
    Scratch dir;
    velkarond::paths::Paths paths;
    Person me;

    MyData() {
        paths.data_dir = dir.path;
        if (!velkarond::format::write(paths.data_dir)) std::abort();
        put(paths.identity_log(), framed(velkarond::core::log_bytes(me.created.log)));
    }
    velkarond::core::Core load() const {
        auto loaded = velkarond::core::Core::load(paths, me.keys());
        if (!loaded) std::abort();
        return std::move(*loaded);
    }
};

// Writes entries into the space until `records` holds `entries`: the i-th
// creates one node, written by `by(i)` at time `first_time + i`.
template <class By>
void fill(velkaron_space::space::Space& space, std::vector<std::vector<std::uint8_t>>& records, std::size_t entries,
          std::uint64_t first_time, By by) {
    for (std::size_t i = 0; records.size() < entries; ++i) {
        const Person& who = by(i);
        auto w = space.write(who.created.log, who.device.signing,
                             {velkaron_space::entry::SpaceOp::create(velkaron_space::entry::NodeKind::uint(1),
                                                                     velkaron_space::state::ROOT, std::to_string(i), {})},
                             first_time + i);
        if (!w) std::abort();
        records.push_back(w->encode());
    }
}

}  // namespace bench_scratch
