/*
 * Lays people out on disk first and runs them afterwards: SetUp makes keys, identity logs and
 * spaces in memory, writes them into one data directory per device, and only then starts a hub and
 * a control server on each. Tests then speak to the hubs as a client would, through ask, and poll
 * wherever a change has to travel between hubs. three_take_office drives the whole path in the
 * order it needs: pat asks, each guardian accepts, pat's listing shows them ready, and she names
 * them. Mind the two ways of counting: g(i), name(i) and personas count guardians from 1, while
 * guards, spaces and guard_accounts count from 0.
 */
#pragma once
// One person, pat, whose devices are P1 (the admin device that made the
// identity) and P2 (a device-power one), and trusted contacts of hers, g1
// to g4 (or as many as the fixture is made for), each with one device: hubs
// on 127.0.0.1, each serving its control socket. Pat's account names every
// g, trusted, each with their relationship space; each g's account names
// pat. Pat's devices are in touch, and P1 with every g. Through the control
// sockets, g1 to g3 can take office as her guardians.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/control_socket.hpp"
#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

namespace guardian_people {

using velkaron_identity::log::Created;
using velkaron_identity::log::IdentityLog;
using velkaron_space::space::Space;
namespace table = velkaron_interface::table;

// A space as made, its entries in the order written.
struct Laid {
    Key32 id{};
    std::vector<Bytes> entries;
};

// Starts the list with the genesis entry, so whatever is appended later follows it in the file as
// well.
inline Laid lay(const velkaron_space::space::NewSpace& made) { return {made.space.id(), {made.genesis.encode()}}; }

// Writes a data directory: its own log, the other people's logs, spaces.
inline bool lay_out(const velkarond::paths::Paths& p, const IdentityLog& own, const std::vector<const IdentityLog*>& others,
                    const std::vector<const Laid*>& spaces) {
    // A failed step returns false and leaves on disk what was already written; the callers stop
    // the test then.
    if (!velkarond::format::write(p.data_dir)) return false;
    auto log = velkarond::applog::AppendLog::open(p.identity_log());
    if (!log || !log->log.append_many(velkarond::core::log_bytes(own))) return false;
    // This overload throws on failure, unlike the other steps here, which report through the
    // return value.
    std::filesystem::create_directories(p.others());
    for (const auto* other : others) {
        // The file is named by the hex of the identity's id, so each person's log gets a file of
        // its own.
        auto theirs = velkarond::applog::AppendLog::open(p.others() / velkaron_encoding::text::hex(other->id()));
        if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(*other))) return false;
    }
    for (const auto* s : spaces) {
        // Entries go in exactly as Laid keeps them, genesis first.
        auto entries = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(p, s->id) / "entries.log");
        if (!entries || !entries->log.append_many(s->entries)) return false;
    }
    return true;
}

// An account of `who` alone naming each (identity, name, relationship) as
// a trusted contact.
inline Laid account_naming(const Created& who, const velkaron_identity::log::DeviceKeys& device,
                           const std::vector<std::tuple<Key32, std::string, Key32>>& contacts) {
    // A single identity key makes this a space of one person, where a relationship below is
    // created with two keys.
    const std::vector keys{who.identity_key.public_key()};
    auto made = Space::create(velkaron_space::entry::NodeKind::uint(1), who.log, device.signing, keys, 1);
    // Aborts because gtest's ASSERT macros return void and cannot be used in a function that
    // returns a value.
    if (!made) std::abort();
    Laid out = lay(*made);
    std::vector<velkaron_space::entry::SpaceOp> ops;
    for (const auto& [id, name, space] : contacts) ops.push_back(velkaron_space::account::create_contact(id, name, space, true, true));
    // All contacts go into one entry, so an account has two entries whatever the number of
    // contacts: for pat with four guardians, the genesis and one entry of four operations.
    auto written = made->space.write(who.log, device.signing, std::move(ops), 2);
    if (!written) std::abort();
    out.entries.push_back(written->encode());
    return out;
}

// The size follows from Guards: 4 gives 6 devices, pat's two and one for each guardian.
// three_take_office reaches for g(3), so a test that calls it needs Guards to be at least 3.
template <std::size_t Guards>
class GuardianPeopleOf : public ::testing::Test {
  protected:
    static constexpr std::size_t GUARDS = Guards;
    static constexpr std::uint32_t DIVIDE = 20;

    // The order of the members matters. paths is computed from dir, so dir has to be declared
    // before it; and as members are destroyed in reverse, the server and the hub are gone before
    // the directory they work in.
    struct Device {
        TempDir dir;
        velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
        std::shared_ptr<Daemon> hub;
        velkarond::control::Server server;
    };

    // A failed ASSERT leaves SetUp halfway, and gtest still runs TearDown then, which is why
    // TearDown checks each hub and listener before using it.
    void SetUp() override {
        std::vector<velkarond::keys::Keys> keys;
        // keys runs parallel to devices: 0 and 1 are pat's, 2 + i belongs to guards[i]. Each key
        // is made at its device's own key path, so the identities below are created with the keys
        // kept there.
        for (auto& d : devices) {
            auto k = velkarond::keys::Keys::load_or_create(d.paths.device_key());
            ASSERT_TRUE(k);
            keys.push_back(std::move(*k));
        }
        auto made_pat = IdentityLog::create(keys[0].device);
        ASSERT_TRUE(made_pat);
        pat.emplace(std::move(*made_pat));
        // Comes before any space or directory is written, so every copy of pat's log that is laid
        // out already has P2 in it.
        ASSERT_TRUE(pat->log.add_key(keys[0].device.signing,
                                     keys[1].device.request(pat->log.id(), velkaron_identity::log::Power::Device),
                                     &pat->identity_key));
        std::vector<std::tuple<Key32, std::string, Key32>> pats_contacts;
        std::vector<Laid> relationships;
        for (std::size_t i = 0; i < GUARDS; ++i) {
            auto made = IdentityLog::create(keys[2 + i].device);
            ASSERT_TRUE(made);
            guards.push_back(std::move(*made));
            const std::vector both{pat->identity_key.public_key(), guards[i].identity_key.public_key()};
            // Pat's side alone creates the space, under the identity keys of both. The same
            // entries are later laid in her directories and in the guardian's, so neither hub has
            // to fetch the relationship from the other.
            auto rel = Space::create_with(velkaron_space::entry::NodeKind::uint(3), pat->log, keys[0].device.signing, both,
                                          velkaron_space::relationship::genesis_ops(pat->log.id(), guards[i].log.id()), 1);
            ASSERT_TRUE(rel);
            relationships.push_back(lay(*rel));
            // relationships[i] was pushed just above, so index i means the same guardian in
            // guards, relationships and pats_contacts.
            pats_contacts.emplace_back(guards[i].log.id(), "g" + std::to_string(i + 1), relationships[i].id);
        }
        const Laid pats_account = account_naming(*pat, keys[0].device, pats_contacts);
        account = pats_account.id;
        std::vector<const IdentityLog*> guard_logs;
        // These lists hold plain pointers into guards and relationships. They are filled only
        // after the loop that grows those vectors, since a later push_back could move the
        // elements.
        std::vector<const Laid*> pats_spaces{&pats_account};
        for (std::size_t i = 0; i < GUARDS; ++i) {
            guard_logs.push_back(&guards[i].log);
            pats_spaces.push_back(&relationships[i]);
            spaces.push_back(relationships[i].id);
        }
        ASSERT_TRUE(lay_out(devices[0].paths, pat->log, guard_logs, pats_spaces));
        // P2 gets the same logs and spaces as P1, so it knows pat's contacts without a sync.
        ASSERT_TRUE(lay_out(devices[1].paths, pat->log, guard_logs, pats_spaces));
        for (std::size_t i = 0; i < GUARDS; ++i) {
            // A guardian's directory names pat alone: one contact, one other log, one
            // relationship. The guardians are not told of each other.
            const Laid theirs = account_naming(guards[i], keys[2 + i].device, {{pat->log.id(), "pat", relationships[i].id}});
            guard_accounts.push_back(theirs.id);
            ASSERT_TRUE(lay_out(devices[2 + i].paths, guards[i].log, {&pat->log}, {&theirs, &relationships[i]}));
        }
        // Runs once all directories are complete, so no hub starts on a half-written one.
        for (auto& d : devices) {
            auto started = start_hub(runtime, d.paths, sync_config());
            ASSERT_TRUE(started) << started.error().message();
            d.hub = *started;
            // Set before the accept loop is spawned and before anything is dialled below.
            d.hub->sync->timing.divide = DIVIDE;
            (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(d.hub));
            auto served = velkarond::control::serve(d.hub);
            ASSERT_TRUE(served) << served.error().message();
            d.server = std::move(*served);
        }
        // Dialling waits until every hub is up and accepting. P1 is the centre: no session is
        // dialled from P2 to a guardian or between two guardians.
        ASSERT_TRUE(connect(p1(), p2()));
        for (std::size_t i = 1; i <= GUARDS; ++i) ASSERT_TRUE(connect(p1(), g(i))) << "g" << i;
    }

    void TearDown() override {
        // The clock is not part of the fixture, so one left set would carry over into the next
        // test, and it may refer to locals of a test body that has already ended.
        velkarond::guardians::set_clock({});
        for (auto& d : devices) {
            if (d.server.listener) d.server.listener->close();
            d.server = {};
        }
        // Only the guardians' hubs take on personas in this fixture, so pat's two are passed over.
        // The stop is awaited on the runtime, so it has to come before the shutdown, and before
        // the hubs are released.
        for (std::size_t i = 1; i <= GUARDS; ++i) {
            if (devices[1 + i].hub) runtime.handle().block_on(velkarond::helper::stop_all(devices[1 + i].hub));
        }
        for (auto& d : devices) {
            if (d.hub) d.hub->endpoint.close();
            d.hub.reset();
        }
        // Last, as the steps above still need it; the wait for leftover work is bounded.
        runtime.shutdown(2000ms);
    }

    Daemon& p1() { return *devices[0].hub; }
    Daemon& p2() { return *devices[1].hub; }
    // Guardian i, 1 to 4.
    Daemon& g(std::size_t i) { return *devices[1 + i].hub; }
    // Turns a reference from p1, p2 or g back into the owning pointer, by address, for calls that
    // take the hub as a shared pointer. A Daemon that is not one of this fixture's aborts the
    // test.
    const std::shared_ptr<Daemon>& hub_of(Daemon& d) {
        for (auto& x : devices) {
            if (x.hub.get() == &d) return x.hub;
        }
        std::abort();
    }

    // One request through the hub's control socket.
    template <class R, class A>
    std::expected<R, SocketRefusal> ask(Daemon& d, const A& args) {
        // A refusal comes back as a pair: the status first, the text second. Tests print
        // error().second, or compare both.
        return over_socket<R>(d.runtime, d.paths.socket, args);
    }

    // `from` dials `to`; true once both sides hold the session as a
    // contact's or an own device's.
    bool connect(Daemon& from, Daemon& to) {
        if (!dial_hub(runtime, from, to)) return false;
        // A session knows its peer by the x25519 part of the link key, so each side is searched
        // for the other's. Both are polled because the dialled hub may list the session a little
        // later than the dialling one.
        const Key32 theirs = to.keys->link->public_key().x25519();
        const Key32 ours = from.keys->link->public_key().x25519();
        return within(10s, [&] { return in_session(from, theirs) && in_session(to, ours); });
    }
    // Looks in two places, as sessions with contacts and with a person's own devices are listed
    // apart: P1 with g1 is found in the first, P1 with P2 in the second. Empty references and
    // closed sessions do not count.
    static bool in_session(Daemon& hub, const Key32& peer) {
        const auto open = [&](const velkarond::daemon::SessionRef& s) { return s && s->peer_key() == peer && !s->is_closed(); };
        for (auto& [person, s] : hub.sessions->contacts_in_touch()) {
            if (open(s)) return true;
        }
        return std::ranges::any_of(hub.sessions->own_sessions(), open);
    }

    // What a refusal may not change on the hub: the identity log's heads
    // and those of every space it holds.
    static std::vector<std::vector<Key32>> heads(Daemon& hub) {
        auto core = hub.core();
        // The identity's heads always take the first slot, empty if the hub has no identity, so
        // the spaces start at index 1.
        std::vector<std::vector<Key32>> out{core->identity ? core->identity->log.heads() : std::vector<Key32>{}};
        std::vector<Key32> held;
        for (const auto& [id, holder] : core->holders) held.push_back(id);
        // Sorted by id so that two snapshots compare equal whatever order the holders are visited
        // in. For pat's account and four relationships the result has six lists; a space gained or
        // lost changes the length, and so the comparison.
        std::ranges::sort(held);
        for (const auto& id : held) out.push_back(core->heads(id));
        return out;
    }

    static velkaron_interface::typed::Reference ref(const std::string& name) {
        return velkaron_interface::typed::Reference::text(name);
    }

    std::string name(std::size_t i) const { return "g" + std::to_string(i); }

    table::GuardiansSetArgs naming(std::vector<std::size_t> who, std::optional<std::uint64_t> threshold,
                                   bool with_words) const {
        table::GuardiansSetArgs args;
        // Makes the list present even if `who` is empty, which differs from leaving the field
        // unset.
        args.who.emplace();
        for (auto i : who) args.who->push_back(ref(name(i)));
        args.threshold = threshold;
        args.delay = 2;
        // Left unset without with_words, so a test can send two requests that differ in nothing
        // but the words.
        if (with_words) args.words = pat->phrase.to_words();
        return args;
    }

    // Guardian i's whole guarding listing.
    std::optional<table::GuardingReply> guarding(std::size_t i) {
        // A refusal becomes nullopt, so a caller that polls simply tries again; the reason is
        // lost.
        auto got = ask<table::GuardingReply>(g(i), table::GuardingArgs{});
        if (!got) return std::nullopt;
        return std::move(*got);
    }
    std::optional<table::GuardiansReply> guardians_of_pat() {
        auto got = ask<table::GuardiansReply>(p1(), table::GuardiansArgs{});
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // Guardian i accepts; the persona's id.
    Key32 accepts(std::size_t i) {
        table::GuardingAcceptArgs args;
        args.who = ref("pat");
        auto got = ask<table::GuardingAcceptReply>(g(i), args);
        // ASSERT cannot be used in a function returning a key, so a refusal is recorded as a
        // failure and a value-initialised key is returned; the test goes on.
        if (!got) {
            ADD_FAILURE() << name(i) << ": " << got.error().second;
            return {};
        }
        // Meant for a guardian's first acceptance: calling it twice for the same one fails here if
        // the hub reports the role as already taken.
        EXPECT_FALSE(got->already) << name(i);
        EXPECT_EQ(got->name, "pat");
        Key32 persona{};
        std::ranges::copy(got->persona, persona.begin());
        return persona;
    }

    // Pat's guardians listing shows exactly these ready, whatever the
    // order of her contacts.
    ::testing::AssertionResult ready(const std::vector<std::string>& names) {
        // Only the listing is sorted, not `names`, so callers pass theirs in ascending order:
        // {"g2", "g1"} would never match. `last` keeps the latest listing that came back, for the
        // failure message.
        std::vector<std::string> last;
        if (own_devices::until([&] {
                const auto shown = guardians_of_pat();
                if (!shown) return false;
                last = shown->ready;
                std::ranges::sort(last);
                return last == names;
            })) {
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << "ready:";
        for (const auto& n : last) failure << " " << n;
        return failure;
    }

    // g1, g2 and g3 asked, accepting and named: threshold 2, delay 2 s.
    void three_take_office() {
        // The ASSERTs here return from this function only, so a test that calls it should check
        // for a fatal failure before going on.
        for (std::size_t i = 1; i <= 3; ++i) {
            table::GuardiansAskArgs asking;
            asking.who = ref(name(i));
            const auto asked = ask<table::NameReply>(p1(), asking);
            ASSERT_TRUE(asked) << asked.error().second;
            EXPECT_EQ(asked->name, name(i));
        }
        // Begins before the first acceptance, so that none of the personas' start lines is missed.
        velkarond_test::LogCapture started({"velkarond::helper"}, spdlog::level::info, 64);
        for (std::size_t i = 1; i <= 3; ++i) {
            // The request was made on P1 and has to reach the guardian's hub, so its listing is
            // polled before accepting.
            ASSERT_TRUE(own_devices::until([&] {
                const auto listed = guarding(i);
                return listed && listed->asked == std::vector<std::string>{"pat"};
            })) << name(i);
            personas[i] = accepts(i);
            // The persona's nodes: in g's account and in the relationship space.
            const auto mine = velkarond::guardians::my_personas(g(i));
            auto core = g(i).core();
            EXPECT_TRUE(std::ranges::any_of(mine, [&](const auto& p) { return p.second == personas[i]; }));
            // spaces counts from 0, hence i - 1. The pointer leads into core's holders, so core is
            // kept in scope while it is used.
            const auto* space = velkarond::core::open_in(core->holders, spaces[i - 1]);
            ASSERT_TRUE(space);
            const auto nodes = velkaron_space::relationship::guardian_personas(*space);
            EXPECT_TRUE(std::ranges::any_of(nodes, [&](const auto& n) { return n.persona == personas[i]; }));
        }
        std::size_t lines = 0;
        // Adds 1 for each line that has both parts. Exactly 3 is expected, so a persona started
        // twice fails just as a missing one does.
        for (const auto& l : started.lines()) lines += l.find("persona ") != std::string::npos && l.ends_with(" started");
        EXPECT_EQ(lines, 3u);
        // Each acceptance must have travelled back to P1 before pat names the three.
        ASSERT_TRUE(ready({"g1", "g2", "g3"}));

        // The first guardians need the words: status 5, nothing written.
        const auto before = heads(p1());
        const auto without = ask<table::GuardiansSetReply>(p1(), naming({1, 2, 3}, 2, false));
        ASSERT_FALSE(without);
        EXPECT_EQ(without.error(), (SocketRefusal{5, "your first guardians are named with your recovery words"}));
        EXPECT_EQ(heads(p1()), before);
        // The same request as the refused one, now with the words, so they alone make the
        // difference.
        const auto named = ask<table::GuardiansSetReply>(p1(), naming({1, 2, 3}, 2, true));
        ASSERT_TRUE(named) << named.error().second;
        EXPECT_FALSE(named->pending);
        EXPECT_EQ(named->delay, 2u);
        EXPECT_EQ(named->delay_text, "2 seconds");
        EXPECT_EQ(named->threshold, 2u);
        EXPECT_EQ(named->names, (std::vector<std::string>{"g1", "g2", "g3"}));
    }

    // The runtime outlives the devices' control servers.
    velkaron_platform::runtime::Runtime runtime{4, "guardian-people"};
    // 0 is P1, 1 is P2, and guardian i, counted from 1, is at 1 + i.
    std::array<Device, 2 + GUARDS> devices;
    std::optional<Created> pat;
    // Counts from 0: g1 is guards[0].
    std::vector<Created> guards;
    Key32 account{};
    std::vector<Key32> spaces;  // pat's relationship with g1 to g4
    std::vector<Key32> guard_accounts;
    // The personas of g1 to g3 once they took office.
    std::array<Key32, 1 + GUARDS> personas{};
};

using GuardianPeople = GuardianPeopleOf<4>;

}  // namespace guardian_people

}  // namespace
