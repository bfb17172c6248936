#pragma once
// A data directory as the core writes it, for the daemon's benchmarks: the
// store marker, the identity of the directory's own device keys (device.key
// made when missing) and a number of spaces of that identity, each with its
// genesis and some entries.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/store/core.hpp"

namespace held {

using Key32 = std::array<std::uint8_t, 32>;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "cannot prepare the data directory: %s\n", what);
    std::exit(1);
}

// The ids of the spaces made.
inline std::vector<Key32> fill(const velkarond::paths::Paths& paths, int spaces, int entries_per_space) {
    using velkaron_space::entry::NodeKind;
    using velkaron_space::entry::SpaceOp;
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys) fail("device.key");
    if (!velkarond::format::write(paths.data_dir)) fail("marker");
    auto created = velkaron_identity::log::IdentityLog::create(keys->device);
    if (!created) fail("identity");
    auto log = velkarond::applog::AppendLog::open(paths.identity_log());
    if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) fail("identity.log");
    std::array recipients{created->identity_key.public_key()};
    std::vector<Key32> ids;
    for (int s = 0; s < spaces; ++s) {
        auto made = velkaron_space::space::Space::create(NodeKind::uint(2), created->log,
                                                        keys->device.signing, recipients, 1);
        if (!made) fail("space");
        std::vector<std::vector<std::uint8_t>> records{made->genesis.encode()};
        for (int e = 1; e < entries_per_space; ++e) {
            auto fields = velkaron_encoding::value::Record().with(1, std::uint64_t(e));
            std::vector<SpaceOp> ops{SpaceOp::create(NodeKind::uint(9), velkaron_space::state::ROOT, "n", fields)};
            auto sealed = made->space.write(created->log, keys->device.signing, std::move(ops), 1000 + e);
            if (!sealed) fail("entry");
            records.push_back(sealed->encode());
        }
        auto file = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, made->space.id()) /
                                                       "entries.log");
        if (!file || !file->log.append_many(records)) fail("entries.log");
        ids.push_back(made->space.id());
    }
    return ids;
}

}  // namespace held
