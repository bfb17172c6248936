// A guardian taking in what a recovery helper carried, through `take` on
// real hubs of this process: a scratch main instance that holds Pat's log
// and a persona of its own started inside it, which Pat's policy names. Each
// input is one entry that the helper writes into a relationship space it
// shares with the persona, made for that input and dropped after it: its
// carried nodes, each a byte choosing the person it is about and its bytes
// (the input's own, Pat's real recovery, or one of the helper's own
// entries), two bytes of length and the input's bytes. Taking never
// crashes, takes into Pat's log only what was carried about her, nothing at
// all without her recovery, and never writes into the persona's own log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/sign.hpp"
#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/tend.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace guardians_take_hubs_fuzz {

namespace guardians = velkarond::guardians;
namespace ig = velkaron_identity::guardians;
namespace rel = velkaron_space::relationship;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkarond::daemon::Bytes;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "take fuzzing: %s\n", what);
    std::abort();
}

struct World {
    World() : runtime(2, "take-fuzz") {
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared || !velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "Gil")) {
            fail("no identity for the main instance");
        }
        auto started = start_hub(runtime, paths);
        if (!started) fail("the main instance did not start");
        main = *started;
        auto made = velkarond::helper::make_persona(*main);
        if (!made) fail("no persona");
        auto running = runtime.handle().block_on(velkarond::helper::start_persona(main, made->id));
        if (!running) fail("the persona did not start");
        persona = *running;
        velkaron_crypto::hybrid::HybridPublicKey persona_key = [&] {
            auto core = persona->hub->core();
            return core->identity->key_pairs.front().public_key();
        }();

        // Pat names the persona her only guardian; the main instance holds
        // her log, the persona the helper's.
        auto made_pat = IdentityLog::create(DeviceKeys::generate());
        auto made_helper = IdentityLog::create(helper_device);
        if (!made_pat || !made_helper) fail("identities");
        pat.emplace(std::move(*made_pat));
        helper.emplace(std::move(*made_helper));
        const std::vector<ig::Guardian> named{{made->id, persona_key}};
        if (!ig::set_guardians(pat->log, pat->phrase.root_signing_key(), named, 1, 2, true, &pat->identity_key)) {
            fail("guardians");
        }
        if (!main->core()->ingest_other(pat->log.id(), velkarond::core::log_bytes(pat->log))) fail("Pat's log");
        if (!persona->hub->core()->ingest_other(helper->log.id(), velkarond::core::log_bytes(helper->log))) {
            fail("the helper's log");
        }
        keys = {persona_key, helper->identity_key.public_key()};

        const auto policy = ig::current_policy(pat->log);
        if (!policy) fail("no policy");
        g.name = "Pat";
        g.persona.second = made->id;
        g.policy = *policy;
        g.person = pat->log.id();
        g.position = 1;
        const auto root = velkaron_crypto::sign::SigningKey::generate();
        const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate().public_key();
        auto r = ig::recover_entry(pat->log, ig::recovery_parents(pat->log), root, {}, link, policy->entry,
                                   std::nullopt);
        if (!r) fail("no recovery");
        recovery = r->encode();
        recovery_id = r->id();
        helpers_own = velkarond::core::log_bytes(helper->log).front();
        label = velkaron_sync::identity_log_label(pat->log.id());
    }
    ~World() {
        runtime.handle().block_on(velkarond::helper::stop_all(main));
        persona.reset();
        main->endpoint.close();
        main.reset();
        runtime.shutdown(std::chrono::milliseconds(2000));
    }

    std::set<Key32> pats_log() {
        auto core = main->core();
        std::set<Key32> out;
        if (const auto* log = guardians::other_log(*core, pat->log.id())) {
            for (const auto& e : log->entries()) out.insert(e.id());
        }
        return out;
    }
    std::size_t personas_log() {
        auto core = persona->hub->core();
        return core->identity->log.entries().size();
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime;
    std::shared_ptr<Daemon> main;
    std::shared_ptr<velkarond::helper::Helper> persona;
    DeviceKeys helper_device = DeviceKeys::generate();
    std::optional<Created> pat;
    std::optional<Created> helper;
    std::vector<velkaron_crypto::hybrid::HybridPublicKey> keys;
    guardians::Guarded g;
    Bytes recovery;
    Key32 recovery_id{};
    Bytes helpers_own;
    Key32 label{};
};

World& world() {
    static World w;
    return w;
}

}  // namespace guardians_take_hubs_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace guardians_take_hubs_fuzz;
    auto& w = world();
    const Key32 pat = w.pat->log.id();
    Key32 other{};
    other.fill(2);

    std::vector<velkarond::core::SpaceOp> ops;
    // The ids of what was carried about Pat, and whether her recovery was.
    std::set<Key32> about_pat;
    bool carried_recovery = false;
    std::size_t pat_nodes = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t choice = data[at];
        const std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const std::size_t take = std::min(len, size - at);
        Bytes bytes(data + at, data + at + take);
        at += take;
        if ((choice & 6) == 2) bytes = w.recovery;
        if ((choice & 6) == 4) bytes = w.helpers_own;
        if ((choice & 1) && pat_nodes++ < guardians::MAX_CARRIED) {
            if (auto entry = velkaron_identity::entry::IdentityEntry::decode(bytes)) about_pat.insert(entry->id());
            carried_recovery |= bytes == w.recovery;
        }
        ops.push_back(rel::create_carried((choice & 1) ? pat : other, bytes));
    }

    // The space the helper shares with the persona, for this input alone.
    auto made = velkaron_space::space::Space::create_with(velkaron_space::entry::NodeKind::uint(3), w.helper->log,
                                                         w.helper_device.signing, w.keys,
                                                         rel::genesis_ops(w.helper->log.id(), w.g.persona.second), 1);
    if (!made) guardians_take_hubs_fuzz::fail("no relationship space");
    std::vector<Bytes> entries{made->genesis.encode()};
    if (!ops.empty()) {
        auto written = made->space.write(w.helper->log, w.helper_device.signing, std::move(ops), 2);
        if (written) entries.push_back(written->encode());
    }
    const Key32 space = made->space.id();
    if (!w.persona->hub->core()->ingest_space(space, entries)) {
        guardians_take_hubs_fuzz::fail("the persona did not take the space in");
    }

    const auto before = w.pats_log();
    const auto persona_before = w.personas_log();
    guardians::ContactRecord h;
    h.identity = w.helper->log.id();
    h.relationship = space;
    h.display_name = "Recovery helper";
    w.runtime.handle().block_on(guardians::take(w.main, w.persona, h, w.g));

    const auto after = w.pats_log();
    // Only what was carried about her comes into her log, and nothing at
    // all without her recovery.
    bool took = false;
    for (const auto& id : after) {
        if (before.contains(id)) continue;
        if (!about_pat.contains(id)) std::abort();
        took = true;
    }
    if (took && !carried_recovery) std::abort();
    if (before.size() > after.size()) std::abort();
    if (w.personas_log() != persona_before) std::abort();
    w.persona->hub->core()->drop_held(space);
    return 0;
}
