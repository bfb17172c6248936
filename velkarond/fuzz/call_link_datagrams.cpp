// Datagrams of any bytes on a group call's link, handed to the link's four
// channel handlers (`passed`, `said`, `viewed`, `asked`) on a running hub:
// two devices of one account on 127.0.0.1, the first holding "Walk" and an
// entry of its call linked to the second over their session, so that both
// devices' keys are the call's known member keys. An input may also ask for
// a frame signed rightly by either device under any of the four contexts.
// None may crash; the entry's counts stay ordered and its links and tree
// agree; a voice frame the neighbour signed never drops its link.
//
// Input: records [op, length high, length low, bytes...]; op's low two bits
// pick the handler, bit 2 signs (the bytes are then a 4-byte counter and
// the payload), bit 3 picks the signer, bits 4 and 5 the context, bit 6
// makes the entry take part (a new entry) before the datagram.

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
#include "velkarond/groups/groups.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/one_identity.hpp"

namespace call_link_datagrams_fuzz {

namespace calls = velkarond::calls;
namespace mesh = velkarond::mesh;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "call link datagrams: %s\n", what);
    std::abort();
}

struct Hub {
    explicit Hub(const char* name) : runtime(2, name) {}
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
    Hub one{"link-fuzz-one"};
    Hub two{"link-fuzz-two"};
    velkaron_link::session::Session session;
    Key32 walk{};
    calls::CallId id{};

    World() : session(connect()) {
        auto made = velkarond::groups::create(*one.hub, "Walk", {}, false);
        if (!made) fail("cannot make the group");
        walk = made->id;
        id.fill(0x3c);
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
                if (ref && !ref->is_closed() && ref->link() && ref->link()->peer_identity()) out = *ref->link();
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

World& world() {
    static World* w = new World();
    return *w;
}

constexpr std::string_view contexts[] = {mesh::frame_context, mesh::picture_context, mesh::camera_context,
                                         mesh::viewport_context};

}  // namespace call_link_datagrams_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace call_link_datagrams_fuzz;
    auto& w = world();
    w.reset(false);
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 3) {
        const std::uint8_t op = in[0];
        const std::size_t len = std::min<std::size_t>((std::size_t{in[1]} << 8) | in[2], in.size() - 3);
        const auto bytes = in.subspan(3, len);
        in = in.subspan(3 + len);
        if (op & 64) w.reset(true);
        mesh::Bytes datagram(bytes.begin(), bytes.end());
        bool rightly_by_neighbour = false;
        if ((op & 4) && bytes.size() >= 4) {
            const auto& signer = (op & 8) ? *w.two.hub : *w.one.hub;
            const std::uint32_t counter = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                          (std::uint32_t{bytes[2]} << 8) | bytes[3];
            const auto context = contexts[(op >> 4) & 3];
            const auto payload = bytes.subspan(4, std::min<std::size_t>(bytes.size() - 4, mesh::largest_payload));
            datagram = mesh::frame_of(context, signer.keys->device.signing, w.id, w.voice(signer), counter, payload);
            rightly_by_neighbour = (op & 8) && context == mesh::frame_context;
        }
        const bool linked = w.checked();
        auto& hub = *w.one.hub;
        switch (op & 3) {
            case 0: calls::passed(hub, w.session, w.id, datagram); break;
            case 1: calls::said(hub, w.session, w.id, datagram); break;
            case 2: calls::viewed(hub, w.session, w.id, datagram); break;
            default: calls::asked(hub, w.session, w.id, datagram); break;
        }
        const bool still = w.checked();
        if (linked && rightly_by_neighbour && (op & 3) == 0 && !still) fail("a rightly signed frame dropped its link");
        if (!still) w.reset(op & 64);
    }
    return 0;
}
