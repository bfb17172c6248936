// The core-lock hold of the group views on a hub holding many spaces:
// `list_of` over 1,000 groups of 50 members, `messages` over 10^4 messages
// read by 50 people, and `find_among` (the table and the resolving it does
// under the lock) over 10^4 held spaces; then the `groups` request over the
// 1,000 groups on a running hub, whole and with the core locked; and taking
// one member out of a group of 100, its reconciliation and its hand-on apart.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/velkarond/loopback_hub.hpp"
#include "encoding/text.hpp"
#include "platform/allocator.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "interface/table/requests.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/control/group_handlers.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/core.hpp"

namespace bench_velkarond_groups {
namespace {

namespace core = velkarond::core;
namespace groups = velkarond::groups;
namespace group = velkaron_space::group;
namespace rel = velkaron_space::relationship;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Writes identity, group and space logs into scratch folders, reads them back through the hub's
// own code and prints how long the group views take. Layout writes a data folder, and its flags
// choose between many groups and a single one. The first measurements load a core straight from
// that folder; the later ones start a loopback hub, which runs the Layout while it is being built
// and leaves the ids it made for main to use.
constexpr int GROUPS = 1000;
constexpr int MEMBERS = 50;
constexpr int MESSAGES = 10'000;
constexpr int PER_ENTRY = 100;
constexpr int HELD = 10'000;

// std::exit does not unwind main, and main removes the scratch folder only at its end, so a failed
// run leaves that folder behind.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "groups benchmark: %s\n", what);
    std::exit(1);
}

void append(const std::filesystem::path& path, const std::vector<Bytes>& records) {
    auto log = velkarond::applog::AppendLog::open(path);
    if (!log || !log->log.append_many(records)) fail(path.c_str());
}

// The hub's data directory: its own identity from device.key, 49 other
// people's logs, the groups (one with the conversation) and plain spaces
// up to HELD spaces in all.
struct Layout {
    // When true, GROUPS groups without messages are written and talk stays unset. When false, one
    // group named Talk is written with the messages, and first_group and last_group stay unset.
    bool many = true;
    bool plain = true;  // plain spaces up to HELD beside the groups
    // Counts the hub's own identity too, so 50 members means 49 generated people.
    int members = MEMBERS;
    int messages = MESSAGES;  // in the one group when not many
    // An account space naming each person as a contact and each group as
    // joined, and one space declined, as a device that joined them has.
    bool account = false;
    struct Other {
        // Must stay ahead of created, whose initialiser uses these keys.
        DeviceKeys device = DeviceKeys::generate();
        Created created = *IdentityLog::create(device);
    };
    // Kept after the logs are written, because the read markers are signed with each person's own
    // device keys.
    std::vector<Other> people;
    groups::Key32 talk{};
    groups::Key32 first_group{};
    std::string last_group;

    // Expects a fresh data folder. Hubs receive the object through std::ref, so the ids stored
    // here land in the caller's Layout and not in a copy.
    bool operator()(const velkarond::paths::Paths& paths, const velkarond::config::Config&) {
        // The identity below is created from the keys saved here, and main later loads the same
        // device.key for its core, so the two agree.
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys) fail("device.key");
        if (!velkarond::format::write(paths.data_dir)) fail("marker");
        auto me = IdentityLog::create(keys->device);
        if (!me) fail("identity");
        append(paths.identity_log(), core::log_bytes(me->log));
        people.resize(static_cast<std::size_t>(members - 1));
        for (auto& p : people) {
            append(paths.others() / velkaron_encoding::text::hex(p.created.log.id()), core::log_bytes(p.created.log));
        }
        const std::array recipients{me->identity_key.public_key()};
        const auto group_of = [&](const std::string& name) {
            // Membership and the shown name are separate operations: an add_member for each other
            // person, then a create_member with a name for everyone. A group of 50 gets 49
            // additions and 50 names after its genesis operations.
            auto ops = group::genesis_ops_for(me->log.id(), name, false);
            for (const auto& p : people) ops.push_back(SpaceOp::add_member(p.created.log.id(), 1));
            ops.push_back(group::create_member(me->log.id(), "Me", true));
            for (std::size_t i = 0; i < people.size(); ++i) {
                ops.push_back(group::create_member(people[i].created.log.id(), "Person " + std::to_string(i), true));
            }
            auto made = Space::create_with(NodeKind::uint(4), me->log, keys->device.signing, recipients,
                                           std::move(ops), 1);
            if (!made) fail("group");
            return std::move(*made);
        };
        // Counts the spaces written so far, so the last loop knows how many plain ones are still
        // needed to reach HELD.
        int held = 0;
        std::vector<SpaceOp> records;
        for (int g = 0; many && g < GROUPS; ++g, ++held) {
            auto made = group_of("Group " + std::to_string(g));
            append(core::Holder::dir(paths, made.space.id()) / "entries.log", {made.genesis.encode()});
            // Ends as Group 999, while first_group keeps the id of Group 0; main looks up the one
            // by name and the other by an id prefix.
            last_group = "Group " + std::to_string(g);
            if (g == 0) first_group = made.space.id();
            records.push_back(velkaron_space::account::create_space(made.space.id(), last_group));
        }
        if (many && account) {
            for (std::size_t i = 0; i < people.size(); ++i) {
                records.push_back(velkaron_space::account::create_contact(
                    people[i].created.log.id(), "Person " + std::to_string(i), groups::Key32{0x5a}, true, true));
            }
            records.push_back(velkaron_space::account::create_declined(groups::Key32{0xde}, "Declined"));
            auto made = Space::create(NodeKind::uint(1), me->log, keys->device.signing, recipients, 1);
            if (!made) fail("account");
            Space& s = made->space;
            s.set_identities(std::vector<velkaron_space::space::IdentityRef>{me->log.state()});
            std::vector<Bytes> written{made->genesis.encode()};
            // 1,000 groups, 49 contacts and one declined space make 1,050 records, written as ten
            // entries of 100 and one of 50. The last argument of write rises with each entry, from
            // 2 and 102 up to 1002, and stays above the 1 used at creation.
            for (std::size_t at = 0; at < records.size(); at += PER_ENTRY) {
                std::vector<SpaceOp> ops(records.begin() + static_cast<std::ptrdiff_t>(at),
                                         records.begin() + static_cast<std::ptrdiff_t>(std::min(at + PER_ENTRY, records.size())));
                auto sealed = s.write(me->log, keys->device.signing, std::move(ops), 2 + at);
                if (!sealed) fail("account records");
                written.push_back(sealed->encode());
            }
            append(core::Holder::dir(paths, s.id()) / "entries.log", written);
            // The account space counts towards HELD as well, which leaves 8,999 plain spaces to
            // write instead of 9,000.
            ++held;
        }
        if (!many) {
            auto made = group_of("Talk");
            Space& s = made.space;
            // Takes in everyone's identity state and not only the hub's, because the other people
            // write read markers into this space below.
            std::vector<velkaron_space::space::IdentityRef> states{me->log.state()};
            for (const auto& p : people) states.push_back(p.created.log.state());
            s.set_identities(states);
            std::vector<Bytes> records{made.genesis.encode()};
            const auto conv = rel::the_conversation(s).value_or(velkaron_space::entry::NodeId{});
            // The division drops any remainder: 10,000 messages make 100 entries of 100, but 250
            // would make only two and stop at the count check below. messages must therefore be a
            // multiple of PER_ENTRY.
            for (int e = 0; e < messages / PER_ENTRY; ++e) {
                std::vector<SpaceOp> ops;
                for (int m = 0; m < PER_ENTRY; ++m) ops.push_back(rel::create_message(conv, "message " + std::to_string(m)));
                auto sealed = s.write(me->log, keys->device.signing, std::move(ops), 1000 + e);
                if (!sealed) fail("messages");
                records.push_back(sealed->encode());
            }
            const auto written = rel::messages(s);
            if (written.size() != static_cast<std::size_t>(messages)) fail("not every message is in the space");
            // The emptiness test keeps size() - 1 from wrapping around when the layout has no
            // messages.
            for (std::size_t i = 0; !written.empty() && i < people.size(); ++i) {
                // People with an even index have read up to the last message and the others up to
                // the middle one. With 10,000 messages the markers stand at indexes 9999 and 5000,
                // so the view meets both full and partial reading.
                const auto& at = written[i % 2 == 0 ? written.size() - 1 : written.size() / 2].id;
                auto sealed = s.write(people[i].created.log, people[i].device.signing,
                                      {rel::create_read_marker(conv, at)}, 5000);
                if (!sealed) fail("read marker");
                records.push_back(sealed->encode());
            }
            append(core::Holder::dir(paths, s.id()) / "entries.log", records);
            talk = s.id();
        }
        // Continues from held instead of starting at 0, and does nothing for a single group or
        // when plain is false.
        for (; many && plain && held < HELD; ++held) {
            auto made = Space::create(NodeKind::uint(2), me->log, keys->device.signing, recipients, 1);
            if (!made) fail("space");
            append(core::Holder::dir(paths, made->space.id()) / "entries.log", {made->genesis.encode()});
        }
        return true;
    }
};

template <class F>
double best_of(int runs, F&& f) {
    // Larger than any real time, so the first run replaces it. The smallest time is kept because
    // other work on the machine can only add to it.
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace
}  // namespace bench_velkarond_groups

int main() {
    using namespace bench_velkarond_groups;
    velkaron_platform::allocator::tune();
    // On Linux /dev/shm is normally held in memory, which keeps disk speed out of the figures. The
    // process id in the folder name keeps simultaneous runs apart.
    const bool shm = std::filesystem::is_directory("/dev/shm");
    const auto scratch = std::filesystem::path(shm ? "/dev/shm" : "/tmp") /
                         ("velkarond-groups-bench-" + std::to_string(::getpid()));
    for (const bool account : {false, true}) {
        // The groups and the held spaces, read by a core loaded from them;
        // then the same with an account naming the groups and the people.
        Layout layout;
        layout.account = account;
        const char* with = account ? ", an account naming them" : "";
        // Each pass needs its own folder, because the layout appends to identity.log and a second
        // one in the same place would mix two identities.
        auto paths = velkarond::paths::Paths::inside(scratch / (account ? "many-account" : "many"));
        std::filesystem::create_directories(paths.data_dir);
        auto start = Clock::now();
        layout(paths, velkarond::config::Config::defaults());
        std::printf("wrote %d held spaces (%d groups of %d members%s) in %.1f s\n", HELD, GROUPS, MEMBERS, with,
                    since(start));
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys) fail("device.key");
        start = Clock::now();
        auto loaded = core::Core::load(paths, std::make_shared<const velkarond::keys::Keys>(std::move(*keys)));
        if (!loaded) fail(loaded.error().message().c_str());
        const core::Core& c = *loaded;
        std::printf("loaded them in %.1f s\n", since(start));
        // Makes sure that loading dropped none of the spaces; otherwise the figures would describe
        // a smaller hub than the text printed with them.
        if (c.holders.size() < HELD) fail("spaces missing");

        std::size_t listed = 0;
        const double list = best_of(3, [&] { listed = groups::list_of(c).groups.size(); });
        std::printf("list_of, %d groups of %d members%s: %.1f ms with the core locked (%zu groups listed)\n", GROUPS,
                    MEMBERS, with, list * 1e3, listed);

        const auto me = *groups::me_of(c);
        const groups::Ref by_name(groups::Ref::Name{layout.last_group});
        // Eight hex digits cover the first four bytes of the id. The prefix is passed as a Name,
        // just like a real group name, so telling the two apart is left to resolve.
        const groups::Ref by_prefix(groups::Ref::Name{velkaron_encoding::text::hex(layout.first_group).substr(0, 8)});
        for (const auto* r : {&by_name, &by_prefix}) {
            bool found = false;
            const double find = best_of(3, [&] {
                // The table is built again in each run, because its cost is part of the figure.
                const auto table = groups::table_of(c, me, false);
                found = groups::resolve(c, table, *r).has_value();
            });
            std::printf("find_among by %s over %zu held spaces%s: %.2f ms with the core locked (%s)\n",
                        r == &by_name ? "name" : "an 8-digit id prefix", c.holders.size(), with, find * 1e3,
                        found ? "found" : "none found");
        }
    }
    {
        // The conversation, on a running hub, as the request reads it.
        Layout layout;
        layout.many = false;
        const auto start = Clock::now();
        // The layout runs within this constructor, so the printed time covers both writing the
        // data and starting the hub, and layout.talk is usable only afterwards.
        bench_loopback::LoopbackHub hub(scratch / "talk", bench_loopback::loopback("Me"), std::ref(layout),
                                        "groups-bench");
        std::printf("set up %d messages read by %d people in %.1f s\n", MESSAGES, MEMBERS, since(start));
        const groups::Ref talk(groups::Ref::Id{velkaron_interface::Bytes(layout.talk.begin(), layout.talk.end())});
        std::size_t rows = 0;
        const double messages = best_of(3, [&] {
            auto reply = groups::messages(*hub.hub(), talk, std::nullopt);
            if (!reply) fail(reply.error().message().c_str());
            rows = reply->messages.size();
        });
        std::printf("messages, %d messages read by %d people: %.1f ms in all, the core locked for most of it (%zu rows)\n",
                    MESSAGES, MEMBERS, messages * 1e3, rows);
    }
    {
        // The `groups` request as a client asks it: the lists read with the
        // core locked, then the page cut to one message and encoded.
        Layout layout;
        // Leaves just the 1,000 groups on the hub, so these figures are not directly comparable
        // with those over 10,000 held spaces above.
        layout.plain = false;
        const auto start = Clock::now();
        bench_loopback::LoopbackHub hub(scratch / "requests", bench_loopback::loopback("Me"), std::ref(layout),
                                        "groups-bench");
        std::printf("set up %d groups of %d members on a running hub in %.1f s\n", GROUPS, MEMBERS, since(start));
        std::size_t rows = 0;
        // Times the reading of the lists on its own. It is not cut out of the answer timed below,
        // so the two best times come from different runs.
        const double locked = best_of(3, [&] {
            const auto lists = groups::list(*hub.hub());
            rows = lists.groups.size() + lists.offers.size();
        });
        std::size_t bytes = 0;
        const double answered = best_of(3, [&] {
            namespace table = velkaron_interface::table;
            auto body = hub.block_on(
                velkarond::control::typed::Handler<table::GroupsArgs>::answer(table::GroupsArgs{}, hub.hub()));
            if (!body) fail(body.error().full().c_str());
            bytes = body->size();
        });
        std::printf("groups, %d groups of %d members: %.1f ms to answer, the core locked %.1f ms of it (%zu rows, "
                    "first page %zu bytes)\n",
                    GROUPS, MEMBERS, answered * 1e3, locked * 1e3, rows, bytes);
    }
    {
        // Taking one member out of a group of 100 that nobody else is in
        // touch with: the reconciliation before it, then the hand-on with
        // the core locked.
        constexpr int HUNDRED = 100;
        Layout layout;
        layout.many = false;
        layout.members = HUNDRED;
        // With no messages the writing loop does not run, the count check passes with 0 on both
        // sides, and no read markers are written.
        layout.messages = 0;
        bench_loopback::LoopbackHub hub(scratch / "hand-on", bench_loopback::loopback("Me"), std::ref(layout),
                                        "groups-bench");
        auto start = Clock::now();
        // Runs before the core is locked, and only once. best_of would not suit this section,
        // because the hand-on changes the group and a second run would start from a different
        // state.
        const bool reconciled = hub.block_on(velkarond::following::reconcile_with_peers(hub.hub(), layout.talk));
        const double reconciling = since(start);
        auto& daemon = *hub.hub();
        if (!daemon.net || !daemon.net->objects) fail("no object store");
        std::size_t left_out = 0;
        start = Clock::now();
        {
            // The guard lives until the end of this inner block, so the time read after it covers
            // taking the lock, working out who stays, the hand-on and the release.
            auto c = daemon.core();
            const Space* space = core::open_in(c->holders, layout.talk);
            if (!space) fail("the group is not open");
            const auto leaving = layout.people.front().created.log.id();
            auto done = c->succeed(*daemon.net->objects, layout.talk, groups::staying(*space, leaving, std::nullopt, 0));
            if (!done) fail(done.error().message().c_str());
            left_out = done->left_out.size();
        }
        const double handing_on = since(start);
        std::printf("group-remove in a group of %d members: reconciling %.2f ms (%s), the hand-on %.1f ms with the core "
                    "locked (%zu left out)\n",
                    HUNDRED, reconciling * 1e3, reconciled ? "one member reconciled" : "nobody in touch",
                    handing_on * 1e3, left_out);
    }
    // The hubs and cores above have gone out of scope by now, so they no longer use the folder
    // when it is deleted.
    std::filesystem::remove_all(scratch);
    return 0;
}
