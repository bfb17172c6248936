#pragma once
// People for the core store's tests: device keys as the hub holds them, an
// identity log, and this device's core identity built from that log's file.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "identity/log.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/keys_of.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

struct StorePerson {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    velkarond::keys::Keys keys = keys_of(device);

    const velkaron_identity::log::IdentityLog& log() const { return created.log; }
    const velkarond::core::Id& id() const { return created.log.id(); }
    velkarond::core::IdentityRef state() const { return created.log.state(); }
    const velkaron_identity::log::HybridKeyPair& key() const { return created.identity_key; }
    velkaron_crypto::hybrid::HybridPublicKey pub() const { return created.identity_key.public_key(); }
    std::vector<velkaron_identity::log::HybridKeyPair> pairs() const { return {created.identity_key}; }

    // This device's identity in the core, its log written to `path` first.
    velkarond::core::Identity identity(MemFs& ops, const std::string& path = "/data/identity.log") const {
        ops.mkdirs(std::filesystem::path(path).parent_path());
        ops.put(path, framed(velkarond::core::log_bytes(created.log)));
        auto opened = velkarond::applog::AppendLog::open(path, ops);
        if (!opened) std::abort();
        auto built = velkarond::core::Core::build_identity(std::move(*opened), device);
        if (!built) std::abort();
        return std::move(*built);
    }
};

}  // namespace
