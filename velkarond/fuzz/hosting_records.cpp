// The hosting records over a relationship state decoded from arbitrary
// bytes, as the space readers' fuzzer decodes them: on a hub with one
// trusted contact, the input replaces the initial state of their
// relationship space, and `all`, `grants`, `serving` and `my_hosts` read
// it. None may crash, and each keeps its read limits: the latest 64
// hostings, 16 grants a hosting, 8 endpoints a grant, grants naming the
// host and the hosted person asked for, one serving record a person.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "space/account.hpp"
#include "velkarond/fuzz/shut_down_at_exit.hpp"
#include "velkarond/host/hosting_records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace hosting_records_fuzz {

namespace hs = velkarond::hosting;
using hs::Id32;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "hosting records: %s\n", what);
    std::abort();
}

struct World {
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "hosting-fuzz"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    velkaron_identity::log::DeviceKeys bob_device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created bob = *velkaron_identity::log::IdentityLog::create(bob_device);
    Id32 me{};
    Id32 relationship{};

    World() {
        fuzz_exit::shut_down_at_exit(runtime);
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) fail("cannot prepare");
        if (!velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "Ada")) fail("cannot install");
        auto started = start_hub(runtime, paths);
        if (!started) fail("cannot start a hub");
        hub = *started;
        Id32 account{};
        {
            auto core = hub->core();
            me = core->identity->log.id();
            account = *core->account_id();
            if (!core->ingest_other(bob.log.id(), velkarond::core::log_bytes(bob.log))) fail("cannot take bob's log");
            auto made = core->create_relationship(bob.log.id());
            if (!made) fail("cannot make the relationship space");
            relationship = made->space;
        }
        const auto contact = velkaron_space::account::create_contact(bob.log.id(), "Bob", relationship, true, true);
        if (!hub->write_and_push(account, {contact})) fail("cannot name bob");
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

void check_grants(World& w, const Id32& host, const Id32& hosted,
                  std::span<const std::pair<hs::NodeId, std::vector<std::uint8_t>>> servings) {
    const auto got = hs::grants(*w.hub, host, hosted, servings);
    if (got.size() > hs::bound::grants || got.size() > servings.size()) std::abort();
    for (const auto& [node, grant] : got) {
        if (grant.host_id != host || grant.hosted_id != hosted) std::abort();
        if (grant.endpoints.size() > hs::bound::endpoints) std::abort();
    }
}

}  // namespace hosting_records_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hosting_records_fuzz;
    World& w = world();
    auto record = velkaron_encoding::value::Record::decode(std::span(data, size));
    if (!record) return 0;
    {
        auto core = w.hub->core();
        auto held = core->holders.find(w.relationship);
        if (held == core->holders.end() || !held->second.space) hosting_records_fuzz::fail("the relationship space is not held");
        auto& space = *held->second.space;
        auto initial = velkaron_space::state::State::from_canonical(space.kind(), *record);
        if (!initial) return 0;
        space.set_initial_state(*initial);
    }
    const Id32 bob = w.bob.log.id();
    const auto rows = hs::all(*w.hub);
    if (rows.size() > hs::bound::hostings) std::abort();
    for (const auto& row : rows) {
        if (row.person != bob || row.space != w.relationship) std::abort();
        if (row.hosting.servings.size() > hs::bound::grants) std::abort();
        // Each way: bob hosting this person, and this person hosting bob.
        check_grants(w, bob, w.me, row.hosting.servings);
        check_grants(w, w.me, bob, row.hosting.servings);
    }
    for (const auto& host : hs::my_hosts(*w.hub)) {
        if (host.host != bob || !host.grant || host.grant->host_id != bob || host.grant->hosted_id != w.me) std::abort();
        if (host.device != hs::device_of(*host.grant)) std::abort();
    }
    std::set<Id32> people;
    for (const auto& s : hs::serving(*w.hub)) {
        if (!people.insert(s.person).second) std::abort();
        if (s.person != bob || !s.grant || s.grant->host_id != w.me) std::abort();
    }
    return 0;
}
