// Group references on arbitrary texts and bytes: `pick` and `pick_ref`
// over groups with near-equal names and ids, `member_named_ref` over a
// group whose members and contacts share names, and `find_among` on a hub
// holding groups of near-equal names. None may crash, and whatever is
// found is one of those looked among.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "space/group.hpp"
#include "space/numbers.hpp"
#include "velkarond/fuzz/shut_down_at_exit.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace group_refs_fuzz {

namespace groups = velkarond::groups;
using groups::Found;
using groups::Key32;
using groups::Ref;
using velkaron_space::space::Space;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "group refs: %s\n", what);
    std::abort();
}

// Ids sharing their first 3, 4 or 8 bytes, and names equal but for case,
// an accent, spaces or being an id's prefix themselves.
Key32 id_with(std::initializer_list<std::uint8_t> head, std::uint8_t fill) {
    // The fill covers the bytes after head, so ids with an equal head still differ when their
    // fills do.
    Key32 id{};
    id.fill(fill);
    std::ranges::copy(head, id.begin());
    return id;
}

// The first two share a name and four id bytes, the third only three of those bytes and the fourth
// two. `abcdef01` is a name and also the hex form of the first two ids' head; `12345678` likewise
// fits the fifth id and its own. The last has an empty name and an all-zero id.
const std::vector<Found>& near_groups() {
    static const std::vector<Found> held{
        {"Walk", id_with({0xab, 0xcd, 0xef, 0x01}, 1), true},
        {"Walk", id_with({0xab, 0xcd, 0xef, 0x01}, 2), false},
        {"walk", id_with({0xab, 0xcd, 0xef, 0x02}, 3), true},
        {"W\xc3\xa1lk", id_with({0xab, 0xcd, 0xee}, 4), true},
        {" Walk", id_with({0x12, 0x34, 0x56, 0x78}, 5), true},
        {"abcdef01", id_with({0x77}, 6), true},
        {"12345678", id_with({0x12, 0x34, 0x56, 0x78}, 7), false},
        {"", id_with({}, 0), true},
    };
    return held;
}

struct Writer {
    // Has to be declared before created, whose initializer reads it.
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Key32& id() const { return created.log.id(); }
};

// A group of four with member nodes named alike, and contact records that
// name some of them again, one refused.
struct Members {
    std::array<Writer, 4> people{};
    std::optional<Space> space;
    std::vector<velkaron_space::account::ContactRecord> contacts;

    Members() {
        namespace group = velkaron_space::group;
        using velkaron_space::entry::SpaceOp;
        // The first person goes in through the genesis ops, so the loop below adds only the other
        // three, while all four get a member node.
        auto ops = group::genesis_ops_for(people[0].id(), "Walk", false);
        for (std::size_t i = 1; i < people.size(); ++i) ops.push_back(SpaceOp::add_member(people[i].id(), 1));
        const char* shown[] = {"Ann", "ann", "Ann ", "Bo"};
        for (std::size_t i = 0; i < people.size(); ++i)
            ops.push_back(group::create_member(people[i].id(), shown[i], true));
        const std::array keys{people[0].created.identity_key.public_key()};
        auto made = Space::create_with(velkaron_space::entry::NodeKind::uint(velkaron_space::numbers::space_kind::GROUP),
                                       people[0].created.log, people[0].device.signing, keys, std::move(ops), 1);
        if (!made) fail("cannot make the group");
        space = std::move(made->space);
        const char* named[] = {"Bo", "Ann", "Cy"};
        // Shifted by one so that names clash across people: person 1 is `ann` as a member but `Bo`
        // as a contact, which is person 3's member name, and person 2 becomes `Ann`, person 0's
        // member name. Person 3 is the refused `Cy`.
        for (std::size_t i = 0; i < 3; ++i) {
            velkaron_space::account::ContactRecord c;
            c.identity = people[i + 1].id();
            c.display_name = named[i];
            c.refused = i == 2;
            contacts.push_back(c);
        }
    }
};

const Members& members() {
    // Built on first use and never deleted, so later inputs share it and its destructor does not
    // run at exit.
    static const Members* m = new Members();
    return *m;
}

// A hub holding groups named alike, each alone.
struct World {
    // Has to come before paths, which is computed from it.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "group-refs-fuzz"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;

    World() {
        // world() never deletes its World, so the runtime's own destructor does not run; the hook
        // gets the runtime before a hub starts on it.
        fuzz_exit::shut_down_at_exit(runtime);
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) fail("cannot prepare");
        if (!velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "Ada")) fail("cannot install");
        auto started = start_hub(runtime, paths);
        if (!started) fail("cannot start a hub");
        hub = *started;
        // Creating the second `Walk` has to succeed too, or the set-up aborts.
        for (const char* name : {"Walk", "Walk", "walk", "W\xc3\xa1lk", "Walk 2"}) {
            if (!groups::create(*hub, name, {}, false)) fail("cannot make a group");
        }
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

// A result without a value passes; one with a value must compare equal to an entry of among.
void check_found(const groups::Result<Found>& r, std::span<const Found> among) {
    if (r && std::ranges::find(among, *r) == among.end()) fail("found a group it was not given");
}

}  // namespace group_refs_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace f = group_refs_fuzz;
    if (size < 1 || size > 4096) return 0;
    // One byte steers the whole run and its bits are shared: modulo 3 picks the form of reference,
    // bits 2 to 7 the declined groups, bit 7 also the hub search and bit 6 that search's flag.
    // 0xC0 gives a name reference (192 % 3 = 0), declines groups 4 and 5, and searches the hub
    // with the flag set.
    const std::uint8_t how = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const velkaron_interface::Bytes bytes(data + 1, data + size);
    const f::Ref refs[] = {f::Ref(f::Ref::Name{text}), f::Ref(f::Ref::Id{bytes}), f::Ref(f::Ref::Hex{text})};
    const f::Ref& r = refs[how % 3];

    const auto& held = f::near_groups();
    std::vector<f::Key32> declined;
    for (std::size_t i = 0; i < held.size(); ++i) {
        // Six bits serve eight groups, so groups 6 and 7 are declined together with groups 0 and
        // 1.
        if ((how >> 2 >> (i % 6)) & 1) declined.push_back(held[i].id);
    }
    f::check_found(f::groups::pick(held, text, declined), held);
    f::check_found(f::groups::pick_ref(held, r), held);

    const auto& m = f::members();
    if (auto who = f::groups::member_named_ref(m.contacts, *m.space, r)) {
        if (std::ranges::none_of(m.people, [&](const f::Writer& w) { return w.id() == *who; })) f::fail("not a member");
    }

    // The first input with this bit starts the hub, and later ones reuse it; inputs without the
    // bit never pay for it.
    if ((how & 0x80) != 0) {
        auto& w = f::world();
        auto found = f::groups::find_among(*w.hub, r, (how & 0x40) != 0);
        if (found && !w.hub->core()->holders.contains(found->id)) f::fail("found a group not held");
    }
    return 0;
}
