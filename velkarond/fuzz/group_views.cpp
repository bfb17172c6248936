// The group views over a held group space whose initial state is decoded
// from arbitrary bytes: `list_of`, `members`, `messages` and `call_about`
// on a hub that made the group and wrote in it. None may crash. The first
// byte picks who calls and where the message page starts.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "velkarond/fuzz/shut_down_at_exit.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace group_views_fuzz {

namespace groups = velkarond::groups;
namespace rel = velkaron_space::relationship;
using groups::Key32;
using groups::Ref;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "group views: %s\n", what);
    std::abort();
}

// A hub whose group "Walk" holds two messages, a reaction and a reply.
struct World {
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "group-views-fuzz"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    Key32 walk{};
    Key32 me{};

    World() {
        // The World is never deleted, so the runtime is given to the exit hook instead of relying
        // on its destructor.
        fuzz_exit::shut_down_at_exit(runtime);
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) fail("cannot prepare");
        if (!velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "Ada")) fail("cannot install");
        auto started = start_hub(runtime, paths);
        if (!started) fail("cannot start a hub");
        hub = *started;
        auto made = groups::create(*hub, "Walk", {}, false);
        if (!made) fail("cannot make the group");
        walk = made->id;
        me = *groups::me_of(*hub->core());
        // Has to be written before the next block, which takes the id of message 0; at() throws if
        // the list is empty.
        say("Meet at nine");
        velkaron_space::entry::NodeId first{};
        {
            auto core = hub->core();
            first = rel::messages(*velkarond::core::open_in(core->holders, walk)).at(0).id;
        }
        // The reply and the reaction both point at the first message and go out in one write. The
        // core handle ends with its block, before write_and_push works on the same hub.
        std::vector<velkarond::core::SpaceOp> ops;
        {
            auto core = hub->core();
            const auto* space = velkarond::core::open_in(core->holders, walk);
            ops.push_back(rel::create_with(*rel::conversation(*space), "At the bridge", first, {}));
            ops.push_back(rel::create_reaction(first, "+1"));
        }
        if (!hub->write_and_push(walk, std::move(ops))) fail("cannot write a reply");
    }

    // Writes a plain message: nullopt stands where the reply above passes the first message's id.
    void say(std::string_view text) {
        std::vector<velkarond::core::SpaceOp> ops;
        {
            auto core = hub->core();
            const auto* space = velkarond::core::open_in(core->holders, walk);
            ops.push_back(rel::create_with(*rel::conversation(*space), text, std::nullopt, {}));
        }
        if (!hub->write_and_push(walk, std::move(ops))) fail("cannot write a message");
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

// N is deduced, so the same helper takes group ids and message ids.
template <std::size_t N>
Ref id_ref(const std::array<std::uint8_t, N>& id) {
    return Ref(Ref::Id{velkaron_interface::Bytes(id.begin(), id.end())});
}

}  // namespace group_views_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace f = group_views_fuzz;
    // The first byte only steers the calls and is kept out of the decoded record, so a one-byte
    // input decodes an empty span.
    if (size < 1) return 0;
    auto record = velkaron_encoding::value::Record::decode(std::span(data + 1, size - 1));
    if (!record) return 0;
    const auto kind = velkaron_space::entry::NodeKind::uint(velkaron_space::numbers::space_kind::GROUP);
    auto initial = velkaron_space::state::State::from_canonical(kind, *record);
    if (!initial) return 0;
    // Reached only once the bytes have decoded to a state, so malformed input never starts a hub.
    // The World outlives the input, and each new state replaces the one set before it.
    f::World& w = f::world();
    std::vector<f::Key32> authors;
    {
        auto core = w.hub->core();
        auto& held = core->holders.at(w.walk);
        if (!held.space) f::fail("the group is not open");
        // The authors are gathered after this step, so they come from the new state and can be
        // keys that belong to nobody in the World. initial is moved from here and must not be read
        // again.
        held.space->set_initial_state(std::move(*initial));
        for (const auto& [id, node] : held.space->state().nodes()) authors.push_back(node.author);
        (void)f::groups::list_of(*core);
    }
    (void)f::groups::members(*w.hub, f::id_ref(w.walk));
    std::optional<f::Ref> before;
    // An odd first byte starts the page at a message; an even one leaves before empty. The index
    // wraps by the count, so 5 with 3 messages gives 5 % 3 = 2. The list is read under the
    // replaced state, and the empty check keeps the modulo from dividing by zero.
    if ((data[0] & 1) != 0) {
        auto core = w.hub->core();
        const auto messages = f::rel::messages(*velkarond::core::open_in(core->holders, w.walk));
        if (!messages.empty()) before = f::id_ref(messages[data[0] % messages.size()].id);
    }
    (void)f::groups::messages(*w.hub, f::id_ref(w.walk), before);
    std::optional<f::Key32> caller;
    // Bit 1 calls as the hub's own identity. Without it the caller is a node's author, 5 with 4
    // authors giving index 1, or nobody when the state has no nodes.
    if ((data[0] & 2) != 0) caller = w.me;
    else if (!authors.empty()) caller = authors[data[0] % authors.size()];
    (void)f::groups::call_about(*w.hub, w.walk, caller);
    return 0;
}
