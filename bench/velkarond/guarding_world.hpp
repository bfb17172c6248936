#pragma once
// A guardian's data directory for the daemon's benchmarks: this device
// guards a number of people, each through a persona of its own (the
// persona's log in the relationship space with the person, its account
// record, and the person's log naming the persona under a policy with a
// sealed guardian record). When asked, each persona's own directory is laid
// out too, with recovery helpers of the person as its contacts, each with a
// relationship space, so that the persona can be started and tended.

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/velkarond/held_hub.hpp"
#include "crypto/bip39.hpp"
#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace guarding_world {

namespace fs = std::filesystem;
namespace rel = velkaron_space::relationship;
namespace account = velkaron_space::account;
namespace ig = velkaron_identity::guardians;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "guarding world: %s\n", what.c_str());
    std::exit(1);
}

inline void place(const fs::path& file, const std::vector<Bytes>& entries) {
    auto log = velkarond::applog::AppendLog::open(file);
    if (!log || !log->log.append_many(entries)) fail("cannot write " + file.string());
}

// The data directory's marker, device keys and identity log.
inline velkarond::keys::Keys begin_directory(const velkarond::paths::Paths& paths, const IdentityLog* own = nullptr) {
    fs::create_directories(paths.data_dir);
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys || !velkarond::format::write(paths.data_dir)) fail("data directory");
    if (own) place(paths.identity_log(), velkarond::core::log_bytes(*own));
    fs::create_directories(paths.others());
    return std::move(*keys);
}

// The identity's account of its own, with these records, placed in the
// directory.
inline void place_account(const velkarond::paths::Paths& dir, const Created& who, const DeviceKeys& device,
                          std::vector<velkaron_space::entry::SpaceOp> records) {
    const std::array mine{who.identity_key.public_key()};
    auto acc = Space::create(NodeKind::uint(1), who.log, device.signing, mine, 1);
    if (!acc) fail("account");
    auto written = acc->space.write(who.log, device.signing, std::move(records), 2);
    if (!written) fail("account records");
    place(velkarond::core::Holder::dir(dir, acc->space.id()) / "entries.log", {acc->genesis.encode(), written->encode()});
}

// A persona's directory: its account names each helper as helping recover
// the person, with a relationship space each.
inline void lay_out_persona(const velkarond::paths::Paths& dir, const Created& persona, const DeviceKeys& device,
                            const Key32& person, std::size_t helpers) {
    place(dir.identity_log(), velkarond::core::log_bytes(persona.log));
    std::vector<velkaron_space::entry::SpaceOp> contacts;
    for (std::size_t h = 0; h < helpers; ++h) {
        auto helper = IdentityLog::create(DeviceKeys::generate());
        if (!helper) fail("helper");
        place(dir.others() / velkaron_encoding::text::hex(helper->log.id()), velkarond::core::log_bytes(helper->log));
        const std::array both{persona.identity_key.public_key(), helper->identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(3), persona.log, device.signing, both,
                                       rel::genesis_ops(persona.log.id(), helper->log.id()), 1);
        if (!made) fail("helper's relationship");
        place(velkarond::core::Holder::dir(dir, made->space.id()) / "entries.log", {made->genesis.encode()});
        contacts.push_back(account::create_contact_for(helper->log.id(), "Recovery helper " + std::to_string(h + 1),
                                                       std::nullopt, made->space.id(), true, false, std::nullopt,
                                                       person));
    }
    place_account(dir, persona, device, std::move(contacts));
}

// `guarded` people, each guarded through a persona; with `helpers`, each
// persona's directory too, with that many recovery helpers of the person.
inline void lay_out(const velkarond::paths::Paths& paths, int guarded, std::size_t helpers = 0) {
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys) fail("device keys");
    auto me = IdentityLog::create(keys->device);
    if (!me) fail("identity");
    begin_directory(paths, &me->log);

    std::vector<velkaron_space::entry::SpaceOp> records;
    for (int i = 0; i < guarded; ++i) {
        // The persona: a log of its own, opened by the phrase its account
        // record keeps; made in a directory of its own when it runs here.
        const auto secret = velkaron_crypto::random::random_secret<32>();
        const auto phrase = velkaron_crypto::bip39::RecoveryPhrase::from_entropy(secret.bytes());
        const auto making = velkarond::paths::Paths::inside(paths.data_dir / "personas" / ("making-" + std::to_string(i)));
        const DeviceKeys device = helpers > 0 ? begin_directory(making).device : DeviceKeys::generate();
        auto persona = IdentityLog::create_with(phrase, device, velkaron_crypto::hybrid::HybridKeyPair::generate());
        if (!persona) fail("persona");
        const auto persona_key = persona->log.state()->encryption_key;
        if (!persona_key) fail("persona key");

        // The person, naming the persona their guardian.
        auto person = IdentityLog::create(DeviceKeys::generate());
        if (!person) fail("person");
        const std::vector<ig::Guardian> named{{persona->log.id(), persona_key->key}};
        if (!ig::set_guardians(person->log, person->phrase.root_signing_key(), named, 1, 2, true, &person->identity_key)) {
            fail("guardians");
        }
        place(paths.others() / velkaron_encoding::text::hex(person->log.id()), velkarond::core::log_bytes(person->log));
        if (helpers > 0) {
            lay_out_persona(making, *persona, device, person->log.id(), helpers);
            fs::rename(making.data_dir, velkarond::helper::persona_paths(paths, persona->log.id()).data_dir);
        }

        const std::array both{me->identity_key.public_key(), person->identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(3), me->log, keys->device.signing, both,
                                       rel::genesis_ops(me->log.id(), person->log.id()), 1);
        if (!made) fail("relationship");
        const auto entries = velkarond::core::log_bytes(persona->log);
        auto noted =
            made->space.write(me->log, keys->device.signing, {rel::create_guardian_persona(persona->log.id(), entries)}, 2);
        if (!noted) fail("persona node");
        place(velkarond::core::Holder::dir(paths, made->space.id()) / "entries.log", {made->genesis.encode(), noted->encode()});

        Key32 first{};
        std::ranges::copy(secret.bytes(), first.begin());
        records.push_back(
            account::create_contact(person->log.id(), "Person " + std::to_string(i), made->space.id(), true, true));
        records.push_back(
            account::create_persona(velkarond::guardians::GUARDIAN_KIND, first, persona->log.id(), person->log.id()));
    }
    place_account(paths, *me, keys->device, std::move(records));
}

// The hub started on loopback over a directory laid out, on a scratch
// directory in memory where there is one.
struct World {
    explicit World(int guarded, std::size_t helpers = 0) {
        std::string tmpl =
            fs::is_directory("/dev/shm") ? "/dev/shm/velkarond-guarding-XXXXXX" : "/tmp/velkarond-guarding-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        root = tmpl;
        paths = velkarond::paths::Paths::inside(root);
        lay_out(paths, guarded, helpers);
        hub = held::start_hub(runtime, paths);
        if (velkarond::guardians::guarded(*hub).size() != static_cast<std::size_t>(guarded)) {
            fail("the hub does not guard them all");
        }
    }
    ~World() {
        if (hub) {
            runtime.handle().block_on(velkarond::helper::stop_all(hub));
            hub->endpoint.close();
        }
        hub.reset();
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    std::string root;
    velkarond::paths::Paths paths;
    velkaron_platform::runtime::Runtime runtime{2, "bench-guarding"};
    std::shared_ptr<Daemon> hub;
};

}  // namespace guarding_world
