// What settling costs: Core::settle of a group of 10 and of 100 members
// (each with their identity log held), once with nothing to change and once
// with its records to build again; and Core::judge_all over 100 spaces of
// 100 entries. The data directory lives in a memory-backed folder
// (/dev/shm when there is one), so the figures are the core's own work.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/velkarond/core_bench.hpp"
#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "platform/allocator.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/log_records.hpp"

namespace bench_velkarond_core_settle {
namespace {

namespace core = velkarond::core;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::NewMember;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;
using namespace bench_scratch;


// A data directory of mine with the other people's logs and the spaces.
struct Directory : MyData {
    std::vector<Person> people;

    explicit Directory(std::size_t others) : people(others) {
        for (const Person& p : people) {
            put(paths.others() / velkaron_encoding::text::hex(p.id()), framed(core::log_bytes(p.created.log)));
        }
    }
    std::vector<core::IdentityRef> states() const {
        std::vector<core::IdentityRef> out{me.created.log.state()};
        for (const Person& p : people) out.push_back(p.created.log.state());
        return out;
    }
    // A group of mine with the first `members` people added, where I named
    // my reach, and `entries` entries in all.
    core::Id group(std::size_t members, std::size_t entries) {
        const std::array keys{me.created.identity_key.public_key()};
        auto made = Space::create(NodeKind::uint(4), me.created.log, me.device.signing, keys, 1);
        if (!made) std::abort();
        Space& space = made->space;
        space.set_identities(states());
        std::vector<Bytes> records{made->genesis.encode()};
        std::vector<NewMember> added;
        for (std::size_t i = 0; i < members; ++i) {
            added.push_back({people[i].id(), 1, people[i].created.identity_key.public_key()});
        }
        if (!added.empty()) records.push_back(space.add_members(me.created.log, me.device.signing, added, {}, 2)->encode());
        velkaron_space::relationship::Reach reach;
        reach.endpoints = {velkaron_encoding::value::Record().with(1, 2u).with(2, "192.0.2.1").with(3, 7000u)};
        records.push_back(space.write(me.created.log, me.device.signing,
                                      {velkaron_space::relationship::set_reach(me.id(), std::array{reach})}, 3)
                              ->encode());
        fill(space, records, entries, 4,
             [&](std::size_t i) -> const Person& { return members ? people[i % members] : me; });
        put(core::Holder::dir(paths, space.id()) / "entries.log", framed(records));
        return space.id();
    }
};

}  // namespace
}  // namespace bench_velkarond_core_settle

int main() {
    using namespace bench_velkarond_core_settle;
    velkaron_platform::allocator::tune();
    std::printf("Core::settle of a group with a reach named, 200 entries\n");
    for (std::size_t members : {std::size_t{10}, std::size_t{100}}) {
        Directory d(members);
        const core::Id id = d.group(members, 200);
        core::Core c = d.load();
        core::Holder& held = c.holders.at(id);
        if (!held.space || held.arrivals.told.empty()) std::abort();
        const double unchanged = per_call([&] { c.settle(id); });
        // Records built again: every addition judged, every epoch recorded.
        const double rebuilt = per_call([&] {
            held.arrivals = {};
            held.epochs.clear();
            c.settle(id);
        });
        std::printf("  %3zu members: %8.1f us with nothing to change, %8.1f us building the records again\n", members,
                    unchanged, rebuilt);
        std::fflush(stdout);
    }

    Directory d(2);
    for (int i = 0; i < 100; ++i) (void)d.group(2, 100);
    core::Core c = d.load();
    if (c.holders.size() != 100) std::abort();
    const double judged = per_call([&] { c.judge_all(); });
    std::printf("Core::judge_all over 100 spaces of 100 entries: %.2f ms (%.1f us per space)\n", judged / 1e3,
                judged / 100);
    return 0;
}
