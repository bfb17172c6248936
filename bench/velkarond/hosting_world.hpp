#pragma once
// What the hosting benchmarks lay out before a hub starts: people with
// identity logs, files of records, signed grants, and a relationship space
// in which one person offered to host the other with the grants given and
// the other accepted.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "identity/log.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/host/hosting_records.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_hosting_world {

namespace fs = std::filesystem;
namespace rel = velkaron_space::relationship;
using Bytes = std::vector<std::uint8_t>;
using velkarond::daemon::Key32;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "hosting bench: %s\n", what.c_str());
    std::exit(1);
}

struct Person {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Key32& id() const { return created.log.id(); }

    // The person of a data directory: its device.key, made when missing.
    static Person of_directory(const velkarond::paths::Paths& paths) {
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys) fail("device.key");
        Person p;
        p.device = keys->device;
        p.created = *velkaron_identity::log::IdentityLog::create(p.device);
        return p;
    }
};

// Appends the records to the file, made when missing.
inline void place(const fs::path& file, const std::vector<Bytes>& records) {
    auto log = velkarond::applog::AppendLog::open(file);
    if (!log || !log->log.append_many(records)) fail("cannot write " + file.string());
}

// The person's own log, and the logs of the others, in the data directory.
inline void place_logs(const velkarond::paths::Paths& paths, const Person& me, const std::vector<const Person*>& others) {
    place(paths.identity_log(), velkarond::core::log_bytes(me.created.log));
    fs::create_directories(paths.others());
    for (const auto* o : others)
        place(paths.others() / velkaron_encoding::text::hex(o->id()), velkarond::core::log_bytes(o->created.log));
}

// A grant of the mailbox, rendezvous and relay for the serving device's
// link key at the endpoints, signed by the host's device.
inline Bytes grant_of(const Person& host, const Key32& hosted, const velkaron_crypto::hybrid::HybridPublicKey& link,
                      std::vector<velkaron_space::grant::Endpoint> endpoints) {
    const velkaron_space::grant::Grant grant{
        .field5 = 0,
        .field6 = std::nullopt,
        .quota = velkaron_space::grant::Quota{10, 10, 50'000'000},
        .services = velkarond::hosting::services(true),
        .endpoints = std::move(endpoints),
        .key = link,
        .host_id = host.id(),
        .hosted_id = hosted,
        .signer = {},
    };
    return grant.sign(host.device.signing);
}

// The relationship space of `a` and `b` (written by `a`) in which `host`
// offered to host `hosted` with the grants and `hosted` accepted: its id
// and its entries.
inline std::pair<Key32, std::vector<Bytes>> hosting_space(const Person& a, const Person& b, const Person& host,
                                                          const Person& hosted, const std::vector<Bytes>& grants) {
    const std::vector both{a.created.identity_key.public_key(), b.created.identity_key.public_key()};
    auto made = velkaron_space::space::Space::create_with(velkaron_space::entry::NodeKind::uint(3), a.created.log,
                                                         a.device.signing, both, rel::genesis_ops(a.id(), b.id()), 1);
    if (!made) fail("relationship");
    auto& space = made->space;
    const std::vector states{a.created.log.state(), b.created.log.state()};
    space.set_identities(states);
    std::vector<Bytes> entries{made->genesis.encode()};
    auto offered = space.write(host.created.log, host.device.signing, rel::create_host_offer(grants), 2);
    if (!offered) fail("offer");
    entries.push_back(offered->encode());
    const auto hostings = rel::hostings(space);
    if (hostings.size() != 1) fail("no hosting");
    auto accepted = space.write(hosted.created.log, hosted.device.signing, {rel::create_host_accept(hostings[0].offer)}, 3);
    if (!accepted) fail("accept");
    entries.push_back(accepted->encode());
    return {space.id(), std::move(entries)};
}

// The space's entries in the data directory.
inline void place_space(const velkarond::paths::Paths& paths, const Key32& space, const std::vector<Bytes>& entries) {
    place(velkarond::core::Holder::dir(paths, space) / "entries.log", entries);
}

}  // namespace bench_hosting_world
