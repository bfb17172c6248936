// Light holding: the pass's decision for every state a held space can be
// in, the wanted map and the whole holders of an account, and the light
// request on a running hub, which writes a change once and then reports.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/hub/housekeeping.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/light.hpp"
#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/sessions_fakes.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace account = velkaron_space::account;
namespace light = velkarond::light;
using light::Step;

// Each row starts from a small base state and changes just the flags or counts its name mentions,
// so two rows that differ in one field show what that field decides. The name goes into the
// failure message, since the loop compares them all on one line.
TEST(StoreLightStep, EveryStateOfAHeldSpace) {
    struct Case {
        std::string name;
        light::Seen seen;
        Step want;
    };
    // The base has 10 entries. A light space counts 5 of them as folded into its checkpoint, which
    // leaves 5 since, far below the 1024 that call for a new one. The flags not set here keep
    // their defaults, and the rows rely on that: "wanted, whole" goes light, while the same state
    // with heads set to false does nothing.
    const auto seen = [](bool wanted, bool held_light) {
        light::Seen s;
        s.wanted = wanted;
        s.light = held_light;
        s.entries = 10;
        s.folded = held_light ? 5 : 0;
        return s;
    };
    // The change runs on a copy of the base after wanted and light are filled in, so it can work
    // from the counts, as in entries = folded + 1023.
    const auto with = [&](bool wanted, bool held_light, auto change) {
        light::Seen s = seen(wanted, held_light);
        change(s);
        return s;
    };
    // The limit is exact: with 5 folded, 1028 entries are 1023 since and leave the checkpoint
    // alone, while 1029 are 1024 since and call for a new one. A running fetch holds back every
    // step, and a stale light space is fetched whole even where light is wanted. The row with 2010
    // folded and 10 held covers a count since the checkpoint that would be negative; an unsigned
    // difference would wrap round to a huge number and pass the limit.
    const std::vector<Case> cases = {
        {"not wanted, whole", seen(false, false), Step::Nothing},
        {"not wanted, light", seen(false, true), Step::FetchWhole},
        {"not wanted, light, fetching", with(false, true, [](auto& s) { s.fetching = true; }), Step::Nothing},
        {"not wanted, light, stale", with(false, true, [](auto& s) { s.stale = true; }), Step::FetchWhole},
        {"wanted, whole", seen(true, false), Step::GoLight},
        {"wanted, whole, fetching", with(true, false, [](auto& s) { s.fetching = true; }), Step::Nothing},
        {"wanted, whole, ended", with(true, false, [](auto& s) { s.ended = true; }), Step::Nothing},
        {"wanted, whole, no heads", with(true, false, [](auto& s) { s.heads = false; }), Step::Nothing},
        {"wanted, light, few since", seen(true, true), Step::Nothing},
        {"wanted, light, 1023 since", with(true, true, [](auto& s) { s.entries = s.folded + 1023; }), Step::Nothing},
        {"wanted, light, 1024 since", with(true, true, [](auto& s) { s.entries = s.folded + 1024; }), Step::GoLight},
        {"wanted, light, 1024 since, ended",
         with(true, true, [](auto& s) { s.entries = s.folded + 1024; s.ended = true; }), Step::Nothing},
        {"wanted, light, 1024 since, fetching",
         with(true, true, [](auto& s) { s.entries = s.folded + 1024; s.fetching = true; }), Step::Nothing},
        {"wanted, light, more folded than held", with(true, true, [](auto& s) { s.folded = s.entries + 2000; }),
         Step::Nothing},
        {"wanted, light, stale", with(true, true, [](auto& s) { s.stale = true; }), Step::FetchWhole},
        {"wanted, light, stale, fetching",
         with(true, true, [](auto& s) { s.stale = true; s.fetching = true; }), Step::Nothing},
    };
    for (const Case& c : cases) EXPECT_EQ(light::step(c.seen), c.want) << c.name;
}

// The light module's log lines while a test runs.
class LightLog : public velkarond_test::LogCapture {
  public:
    // Captures one logger at trace level, so that a line is not missed because of its level.
    LightLog() : LogCapture({"velkarond::light"}, spdlog::level::trace, 64) {}
    bool has(const std::string& part) const { return !containing(part).empty(); }
};

// Adds two helpers to the running hub of StoreHub: one makes the light request as a client would,
// the other reads back what the account space says afterwards. Comparing the two shows whether a
// request was written down or just answered.
class StoreLight : public StoreHub {
  protected:
    // An absent `on` asks for the report and changes nothing. A refused request is recorded as a
    // failure and yields a default report, so the test runs on and its later checks may fail too;
    // tests that expect a refusal call light::answer themselves.
    light::Report asked(std::optional<Key32> space, std::optional<bool> on) {
        auto answered = light::answer(hub, space, on);
        if (!answered) ADD_FAILURE() << answered.error().message();
        return answered.value_or(light::Report{});
    }
    // Reads the account's current state on each call, so it must be called again after a write.
    // The result is a copy that stays usable once the core handle is gone. It is empty when the
    // account has no record of the space, which is why callers check the size before they index.
    std::vector<account::PlacementRecord> placements_of(const Key32& space) {
        auto c = hub->core();
        for (auto& record : account::spaces(c->account()->space->state())) {
            if (record.space == space) return record.placements;
        }
        return {};
    }
};

TEST_F(StoreLight, SetUpHoldsTheFilesSpaceWholeHere) {
    // The space has a record from setup, so it is in the map with the value false. A space without
    // a record is not in the map at all, as the group test below shows.
    EXPECT_EQ(light::wanted(*hub), (light::Wanted{{files_id, false}}));
    EXPECT_EQ(light::full_holders(*hub, files_id), (std::vector<std::string>{"Desk"}));
    // Full holders are device names, while holders are connected sessions that could hand over the
    // history. No session is open here, so the second list is empty though the first names this
    // device.
    EXPECT_TRUE(light::holders(*hub, files_id).empty());
    const auto report = asked(files_id, std::nullopt);
    EXPECT_EQ(report.space, files_id);
    EXPECT_FALSE(report.light);
    EXPECT_FALSE(report.started);
    EXPECT_FALSE(report.checkpoint);
    // The one entry is the genesis, as nothing has been written into the files space yet.
    EXPECT_EQ(report.entries, 1u);
    EXPECT_GT(report.bytes, 0u);
    EXPECT_FALSE(report.fetching);
    EXPECT_EQ(report.full_holders, (std::vector<std::string>{"Desk"}));
    EXPECT_FALSE(report.no_full_holder);
    // A pass changes nothing.
    const auto before = entries_of(files_id);
    light::tick(hub);
    EXPECT_EQ(entries_of(files_id), before);
    // The space's own light() is empty while it is held whole, and has a value once it is held
    // from a checkpoint.
    EXPECT_FALSE(hub->core()->holders.at(files_id).space->light());
}

TEST_F(StoreLight, OnTwiceWritesOnceAndOffBringsTheHistoryBack) {
    LightLog log;
    // The change counter is read before the request, to show below that turning light on moves it.
    const auto changes = hub->changes.get();
    const auto before = account_entries();
    const auto on = asked(files_id, true);
    // The placement exists since setup, so one account entry is enough to change its flag.
    EXPECT_EQ(account_entries(), before + 1);
    EXPECT_TRUE(on.light);
    EXPECT_TRUE(on.started);
    EXPECT_TRUE(on.checkpoint);
    // Desk was the one full holder. Once it goes light the list is empty, and the log warns that
    // the history may be lost.
    EXPECT_TRUE(on.full_holders.empty());
    EXPECT_TRUE(on.no_full_holder);
    EXPECT_GT(hub->changes.get(), changes);
    EXPECT_TRUE(log.has(": a light holder from a checkpoint now"));
    EXPECT_TRUE(log.has(": none of your devices holds it whole now; if nobody else does, its history is lost with them"));
    const auto placements = placements_of(files_id);
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_TRUE(placements[0].light);

    // Already so: nothing written, no new checkpoint.
    const auto files_entries = entries_of(files_id);
    // The counts of both spaces are compared: the account must not get the same flag twice, and
    // the files space must not get another checkpoint.
    const auto again = asked(files_id, true);
    EXPECT_EQ(account_entries(), before + 1);
    EXPECT_EQ(entries_of(files_id), files_entries);
    EXPECT_EQ(again.checkpoint, on.checkpoint);

    // Turning light off is done at once here, without a peer: this device wrote the whole space
    // and still has each entry, so nothing must be fetched. StoreLightTwo covers the case where
    // entries are missing.
    const auto off = asked(files_id, false);
    EXPECT_EQ(account_entries(), before + 2);
    EXPECT_FALSE(off.light);
    EXPECT_FALSE(off.started);
    EXPECT_FALSE(off.fetching);
    EXPECT_EQ(off.full_holders, (std::vector<std::string>{"Desk"}));
    // Both changes went to the same placement; a second one for this device would make the size 2.
    EXPECT_EQ(placements_of(files_id).size(), 1u);
}

TEST_F(StoreLight, ASpaceWithoutARecordGetsOneOnlyWhenTurnedOn) {
    Key32 group{};
    {
        // The core handle is kept to this block, so it is released before the requests below ask
        // the hub for the core again.
        auto c = hub->core();
        auto made = c->create_group_with("Walks", "Ada", {}, false);
        ASSERT_TRUE(made) << made.error().message();
        group = *made;
    }
    const auto before = account_entries();
    // Off is already the state of a space without a record, so nothing is written and no record is
    // made for it.
    const auto off = asked(group, false);
    EXPECT_EQ(account_entries(), before);
    EXPECT_FALSE(off.light);
    // With no record there is no placement to name a full holder, so the report says there is
    // none, although this device holds the group whole.
    EXPECT_TRUE(off.no_full_holder);
    EXPECT_FALSE(light::wanted(*hub).contains(group));

    const auto on = asked(group, true);
    // The record and the placement under it arrive in a single entry: the count goes up by one,
    // and both can be read back.
    EXPECT_EQ(account_entries(), before + 1);
    EXPECT_TRUE(on.light);
    EXPECT_TRUE(on.started);
    const auto placements = placements_of(group);
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].device, me);
    EXPECT_TRUE(placements[0].light);
    // A placement made by this request keeps 30 days of history and has no folder, the same as the
    // one setup writes under the default settings.
    EXPECT_EQ(placements[0].mode.how, account::Mode::How::days);
    EXPECT_EQ(placements[0].mode.days, 30u);
    EXPECT_FALSE(placements[0].folder);
    EXPECT_EQ(light::wanted(*hub).at(group), true);
}

TEST_F(StoreLight, RefusalsAndSpacesNotHeld) {
    // A change needs a space to act on, so `on` without one is refused.
    auto unnamed = light::answer(hub, std::nullopt, true);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), "name a space");
    // The first byte is set and the other 31 are zero, so the id belongs to no space of this hub.
    // The expected message is built with the same hex function instead of being spelled out.
    const Key32 stranger{0xab};
    auto unknown = light::answer(hub, stranger, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "no space held here has the id " + velkaron_encoding::text::hex(stranger));

    // Unlike the request, a plain report on an unknown space does not fail: it gives the id back
    // with zero counts and no full holder.
    const auto report = light::report(*hub, stranger);
    EXPECT_EQ(report.space, stranger);
    EXPECT_FALSE(report.started);
    EXPECT_EQ(report.entries, 0u);
    EXPECT_EQ(report.bytes, 0u);
    EXPECT_TRUE(report.no_full_holder);
}

TEST_F(StoreLight, HousekeepingFollowsAFlagAnotherDeviceWrote) {
    const auto placements = placements_of(files_id);
    ASSERT_EQ(placements.size(), 1u);
    // Field 4 of a placement is its light flag. Writing it straight into the account bypasses
    // light::answer, so the space stays whole until a pass compares the wanted state with the held
    // one.
    ASSERT_TRUE(hub->write_and_push(account_id, {velkaron_space::entry::SpaceOp::set(
                                                    placements[0].node, 4, velkaron_encoding::value::Value(std::uint64_t{1}))}));
    // Checked before the pass as well, since otherwise the write itself could have made the space
    // light and the last check would prove nothing about housekeeping.
    EXPECT_FALSE(hub->core()->holders.at(files_id).space->light());
    runtime.handle().block_on(velkarond::daemon::housekeeping_pass(hub));
    EXPECT_TRUE(hub->core()->holders.at(files_id).space->light());
}

// The pass advances the outside addresses, then light holding, before it
// starts discovery: discovery finds both done. A waiting outside address
// that no router confirms is dropped by the outside step.
TEST_F(StoreLight, HousekeepingRunsTheOutsideStepBeforeLightAndDiscovery) {
    const auto placements = placements_of(files_id);
    ASSERT_EQ(placements.size(), 1u);
    // The light flag gives the pass some light work to do, as the waiting address below gives the
    // outside step some.
    ASSERT_TRUE(hub->write_and_push(account_id, {velkaron_space::entry::SpaceOp::set(
                                                    placements[0].node, 4, velkaron_encoding::value::Value(std::uint64_t{1}))}));
    {
        // The lock ends with this block. The discovery hook takes the same mutex during the pass
        // and would wait forever if it were still held here.
        std::lock_guard lock(hub->environment.outside_mutex);
        // The address comes from a range reserved for documentation, so no real router will
        // confirm it.
        hub->environment.outside.pending = velkarond::outside::Pending{*velkarond::parse_socket_addr("203.0.113.9:7171"), 1};
    }
    struct Seen {
        int calls = 0;
        bool outside_done = false;
        bool light_done = false;
    };
    // Shared with the hook, which the hub's sessions keep after this function has returned.
    auto seen = std::make_shared<Seen>();
    // The hook holds the hub weakly, because the hub owns the sessions and the sessions own the
    // hook; a strong pointer would form a ring that is never freed. It notes the state at the
    // moment discovery starts. Checks after the pass could not tell whether the other two steps
    // ran before or after it.
    hub->sessions->start_discovery = [seen, weak = std::weak_ptr(hub), files = files_id] {
        auto h = weak.lock();
        if (!h) return;
        ++seen->calls;
        {
            std::lock_guard lock(h->environment.outside_mutex);
            seen->outside_done = !h->environment.outside.pending;
        }
        seen->light_done = h->core()->holders.at(files).space->light().has_value();
    };
    runtime.handle().block_on(velkarond::daemon::housekeeping_pass(hub));
    EXPECT_EQ(seen->calls, 1);
    EXPECT_TRUE(seen->outside_done);
    EXPECT_TRUE(seen->light_done);
}

// The identity has a second device, which writes into the files space too,
// so that going light leaves entries held by id only.
class StoreLightTwo : public StoreLight {
  protected:
    // Adds the second device to the identity log before the log is installed, so the hub starts
    // with an identity that already knows both devices and accepts entries signed by either.
    void before_install(velkarond::setup::Prepared& prepared) override {
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        ASSERT_TRUE(keys);
        auto& created = prepared.created;
        // The new device makes the request for this log's id, and this device signs the addition.
        // The log in `prepared` is changed in place, and that is the one that gets installed.
        ASSERT_TRUE(created.log.add_key(keys->device.signing,
                                        second.request(created.log.id(), velkaron_identity::log::Power::Device),
                                        &created.identity_key));
    }
    // An entry of this device, then one of the second device on top of it.
    void write_from_both() {
        const auto op = [](const char* name) {
            return velkaron_space::entry::SpaceOp::create(velkaron_space::entry::NodeKind::uint(1),
                                                          velkaron_space::state::ROOT, name,
                                                          velkaron_encoding::value::Record());
        };
        // Written through the hub first, so that the replica below takes it in and the second
        // device's entry comes after it.
        ASSERT_TRUE(hub->write_and_push(files_id, {op("here")}));
        auto c = hub->core();
        const auto& held = *c->holders.at(files_id).space;
        // A space has the id of its genesis entry, so the space id also finds the sealed genesis.
        const auto genesis = held.sealed(files_id);
        ASSERT_TRUE(genesis);
        // Plays the second device's copy of the space: opened from the genesis with the shared
        // identity keys, then brought up to date with the sealed entries the hub holds.
        auto replica = velkaron_space::space::Space::open_genesis(*genesis, c->identity->key_pairs,
                                                                  c->identity->log.state());
        ASSERT_TRUE(replica);
        std::vector<velkaron_space::space::SealedEntry> rest;
        // Each sealed entry is copied, because the held space keeps its own while the replica
        // takes over the list.
        for (const auto& ref : held.sealed_entries().forms) rest.push_back(ref.sealed);
        (void)replica->receive_all(std::move(rest), c->identity->key_pairs);
        auto theirs = replica->write(c->identity->log, second.signing, {op("there")}, 3);
        ASSERT_TRUE(theirs);
        const std::vector<std::vector<std::uint8_t>> batch{theirs->encode()};
        // The entry goes in as encoded bytes, the way a batch from a peer does, so this device
        // holds an entry it did not write.
        ASSERT_TRUE(c->ingest_space(files_id, batch));
    }

    // One set of keys for the whole fixture: the log addition, the replica's signature and the
    // fake session's fingerprint must all belong to the same device.
    velkaron_identity::log::DeviceKeys second = velkaron_identity::log::DeviceKeys::generate();
};

TEST_F(StoreLightTwo, TheWholeHistoryIsAskedOfEveryHolderOnce) {
    write_from_both();
    // The calls come from a task on the hub's runtime while the test thread polls, hence the mutex
    // around the list.
    struct Asked {
        std::mutex mutex;
        std::vector<std::pair<SessionRef, Key32>> calls;
    };
    auto asked_of = std::make_shared<Asked>();
    // Records the call, then fails, so the missing history never arrives and the space stays light
    // while it is waited for.
    hub->reconcile = [asked_of](SessionRef session, Key32 label) -> asio::awaitable<std::expected<void, velkarond::Error>> {
        {
            std::lock_guard g(asked_of->mutex);
            asked_of->calls.emplace_back(session, label);
        }
        co_return std::unexpected(velkarond::Error("the peer is away"));
    };
    auto own = std::make_shared<FakeSession>(key(0x51));
    // With the fingerprint of the second device the session counts as one of this identity's own
    // devices, which makes it a holder to ask.
    own->with_fingerprint(second.hybrid.public_key().fingerprint());
    hub->sessions->on_session(own);
    ASSERT_EQ(light::holders(*hub, files_id), (std::vector<SessionRef>{own}));

    const auto on = asked(files_id, true);
    ASSERT_TRUE(on.started);
    // Some entries are now known by id only, their content having been dropped. That is what makes
    // the way back depend on a peer.
    EXPECT_GT(on.by_id, 0u);
    EXPECT_FALSE(on.fetching);

    const auto off = asked(files_id, false);
    EXPECT_FALSE(off.light);
    // `light` tells what the account wants, `started` what is really held. They differ here: whole
    // is wanted, but the space stays on its checkpoint until the missing entries are back.
    EXPECT_TRUE(off.started);
    EXPECT_TRUE(off.fetching);
    // The request returns before its task has called reconcile, so the test polls, and the
    // deadline turns a call that never comes into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        {
            std::lock_guard g(asked_of->mutex);
            if (!asked_of->calls.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    // A pass while the holder fetches changes nothing and starts no task.
    light::tick(hub);
    std::lock_guard g(asked_of->mutex);
    // One holder and one request make one call, and the extra pass adds none.
    ASSERT_EQ(asked_of->calls.size(), 1u);
    EXPECT_EQ(asked_of->calls[0].first, own);
    EXPECT_EQ(asked_of->calls[0].second, files_id);
}

TEST_F(StoreLightTwo, WithoutReconcilingNoTaskStarts) {
    // With no reconcile function there is nothing a task could call. The request must still
    // succeed and report that the history is being waited for.
    hub->reconcile = nullptr;
    write_from_both();
    ASSERT_TRUE(asked(files_id, true).started);
    const auto off = asked(files_id, false);
    EXPECT_TRUE(off.fetching);
}

}  // namespace
