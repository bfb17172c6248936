#pragma once
// A running hub for the calls fuzzers: two devices of one account on
// 127.0.0.1, the first holding "Walk" and in session with the second, both
// devices' keys the group's known member devices; an entry of one call of
// Walk on the first, linked to the second over that session.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/fuzz/shut_down_at_exit.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/one_identity.hpp"

namespace call_fuzz_world {

namespace calls = velkarond::calls;
namespace mesh = velkarond::mesh;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "calls fuzzing: %s\n", what);
    std::abort();
}

struct Hub {
    explicit Hub(const char* name) : runtime(2, name) { fuzz_exit::shut_down_at_exit(runtime); }
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime;
    std::shared_ptr<Daemon> hub;

    void start() {
        auto started = start_hub(runtime, paths);
        if (!started) fail("cannot start a hub");
        hub = *started;
        runtime.handle().spawn(hub->run());
    }
};

struct World {
    Hub one{"call-fuzz-one"};
    Hub two{"call-fuzz-two"};
    // The first device's session with the second, and the same as its peer session.
    velkarond::daemon::SessionRef ref;
    velkaron_link::session::Session session;
    Key32 walk{};
    calls::CallId id{};

    World() : session(connect()) {
        auto made = velkarond::groups::create(*one.hub, "Walk", {}, false);
        if (!made) fail("cannot make the group");
        walk = made->id;
        id.fill(0x3c);
        // A signal the second device is slow to take holds an input no longer than this.
        one.hub->calls->timings.signal_limit = std::chrono::milliseconds(200);
        if (calls::member_devices(*one.hub, walk).size() != 2) fail("the group's member devices are not both known");
    }

    velkaron_link::session::Session connect() {
        (void)one_identity::device_keys(one.paths);
        (void)one_identity::device_keys(two.paths);
        if (!one_identity::install(one.paths, two.paths, loopback_config())) fail("cannot install");
        one.start();
        two.start();
        if (!dial_hub(two.runtime, *two.hub, *one.hub)) fail("cannot dial");
        std::optional<velkaron_link::session::Session> out;
        within(std::chrono::seconds(30), [&] {
            for (const auto& ref : one.hub->sessions->own_sessions())
                if (ref && !ref->is_closed() && ref->link() && ref->link()->peer_identity()) {
                    out = *ref->link();
                    this->ref = ref;
                }
            return out.has_value();
        });
        if (!out) fail("no session between the devices");
        return *out;
    }

    mesh::LinkKey peer() const { return session.inner()->peer_key(); }
    mesh::Id voice(const Daemon& hub) const { return mesh::voice_of(hub.keys->device.signing.public_key()); }

    // A fresh entry of the call, linked to the second device only.
    void reset(bool takes_part) {
        auto& service = *one.hub->calls;
        const auto own = takes_part ? std::optional(voice(*one.hub)) : std::nullopt;
        calls::groups(service, [&](calls::GroupTable& table) {
            table.erase(id);
            auto [it, _] = table.insert_or_assign(id, calls::new_group(service, id, walk, own, false));
            auto& e = it->second;
            e.tree.add_link(peer(), true, mesh::Clock::now());
            e.links.insert_or_assign(peer(), calls::GroupLink{session, ++e.link_generation});
        });
    }

    // Whether the second device is still linked; aborts when the entry's
    // counts or links disagree.
    bool checked() {
        return calls::groups(*one.hub->calls, [&](calls::GroupTable& table) {
            auto it = table.find(id);
            if (it == table.end()) return false;
            const auto& e = it->second;
            if (e.frames_new > e.frames_in) fail("more new frames than frames in");
            if (e.links.size() > 1 || e.tree.links.size() > 1) fail("a link nobody made");
            if (e.links.contains(peer()) != e.tree.links.contains(peer())) fail("links and tree disagree");
            return e.links.contains(peer());
        });
    }
};

inline World& world() {
    static World* w = new World();
    return *w;
}

}  // namespace call_fuzz_world
