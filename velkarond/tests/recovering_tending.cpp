// Tending a recovered identity on a hub whose lost devices left work in
// its spaces: the lost devices listed, their work kept within the week
// after the finish, keep-work's names and points, kept changes marked
// seen, guardians no longer named let go, a record that cannot be
// written, tending after an ingest, and the three requests over the
// control socket.

#include <gtest/gtest.h>

#include <cctype>

#include "identity/guardians.hpp"
#include "space/account.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/tests/guardian_people.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace recovering_tending {

namespace rec = velkarond::recovering;
namespace table = velkaron_interface::table;
namespace acct = velkaron_space::account;
namespace ig = velkaron_identity::guardians;
using guardian_people::Laid;
using velkaron_encoding::text::hex;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::Power;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;

// 24 x 60 x 60 x 1000 milliseconds. The tests step to either side of the seven days in which work
// is still kept, with six and with eight of them.
constexpr std::uint64_t TENDING_DAY_MS = 86'400'000;

// A space as this person made it, and its entries as laid out on disk.
struct Made {
    // The live space, through which the test writes, beside the encoded entries that go to disk
    // for the hub. An entry can be in the first and not in the second; the hub then has yet to
    // receive it.
    velkaron_space::space::NewSpace made;
    Laid laid;
    Key32 id() const { return laid.id; }
};

// The refusal's text; a marker when it succeeded.
template <class T>
std::string error_text(const std::expected<T, velkarond::Error>& got) {
    return got ? "(succeeded)" : got.error().message();
}

// The signing key is what names a device throughout: in the log, in the account's list of names
// and, as hex, in the record of the recovery.
Key32 key_of(const DeviceKeys& d) { return d.signing.public_key(); }

Key32 random_id() {
    Key32 out{};
    velkaron_crypto::random::fill_random(out);
    return out;
}

// Replies name devices and spaces by the first bytes of their 32-byte ids. N must not exceed 32,
// or the copy would read past the end of the id.
template <std::size_t N>
std::array<std::uint8_t, N> start_of(const Key32& id) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(id.begin(), N, out.begin());
    return out;
}

// This device (named "New") holds an identity that also had "Old Laptop"
// and "Phone", both lost, and a tablet also called "Phone" still in use.
class RecoveringTending : public ::testing::Test {
  protected:
    // Creates the device key in the data directory, so that the hub started there later is the
    // very device that made the identity. The other three devices join the log at once: the laptop
    // and the phone must belong to it while they write the work that is set aside later.
    void SetUp() override {
        auto k = velkarond::keys::Keys::load_or_create(paths.device_key());
        ASSERT_TRUE(k);
        keys.emplace(std::move(*k));
        auto made = IdentityLog::create(keys->device);
        ASSERT_TRUE(made);
        me.emplace(std::move(*made));
        for (const DeviceKeys* d : {&laptop, &phone, &tablet}) {
            ASSERT_TRUE(me->log.add_key(keys->device.signing, d->request(me->log.id(), Power::Device), &me->identity_key));
        }
        account.emplace(new_space(1));
        // The account ties each key to a name. Two devices are called "Phone", one lost and one in
        // use, so that a search by name can be ambiguous.
        write(*account, keys->device,
              {acct::create_device(key_of(laptop), "Old Laptop", false, false),
               acct::create_device(key_of(phone), "Phone", false, false),
               acct::create_device(key_of(tablet), "Phone", false, false),
               acct::create_device(key_of(keys->device), "New", false, false)});
    }
    // The control server is closed before the hub it serves is stopped. Tests that did not call
    // serve have no listener to close.
    void TearDown() override {
        if (server.listener) server.listener->close();
        server = {};
        stop_hub(hub, runtime);
    }

    // A null genesis makes a plain space; a given one supplies the first operations, such as the
    // members of a group.
    Made new_space(std::uint64_t kind, std::optional<std::vector<SpaceOp>> genesis = {}) {
        const std::vector recipients{me->identity_key.public_key()};
        auto made = genesis ? Space::create_with(NodeKind::uint(kind), me->log, keys->device.signing, recipients,
                                                 std::move(*genesis), 1)
                            : Space::create(NodeKind::uint(kind), me->log, keys->device.signing, recipients, 1);
        // A method that returns a value cannot use ASSERT, which needs a void return, so a broken
        // fixture ends the program here.
        if (!made) std::abort();
        // Laid out before the move: afterwards made no longer holds the space to read from.
        Laid laid = guardian_people::lay(*made);
        return Made{std::move(*made), std::move(laid)};
    }
    // Seals ops as an entry by the given device and returns it. The time is the one a time of loss
    // is compared with later. Passing false for laid leaves the entry out of what goes to disk, so
    // that a test can hand it to the running hub itself.
    SealedEntry write(Made& s, const DeviceKeys& by, std::vector<SpaceOp> ops, std::optional<std::uint64_t> time = 2,
                      bool laid = true) {
        // The space judges writers by the log as it is now.
        s.made.space.set_identities(std::vector<velkaron_space::space::IdentityRef>{me->log.state()});
        auto sealed = s.made.space.write(me->log, by.signing, std::move(ops), time);
        if (!sealed) {
            std::fprintf(stderr, "cannot write the fixture's entry: %s\n", sealed.error().message().c_str());
            std::abort();
        }
        if (laid) s.laid.entries.push_back(sealed->encode());
        return *sealed;
    }

    // The two lost devices with a text between them that is no key. The order matters to the
    // tests: counts come back with the laptop first and the phone second.
    rec::Recovered record_of(std::optional<std::uint64_t> lost_at, std::uint64_t finished) const {
        rec::Recovered r;
        r.forgotten = {hex(key_of(laptop)), "not a key", hex(key_of(phone))};
        r.lost_at = lost_at;
        r.finished_ms = finished;
        return r;
    }

    // The laptop and the phone leave the identity, the data directory is
    // laid out with the record, and the hub starts on it.
    void start(const std::optional<rec::Recovered>& record, std::vector<const Made*> spaces = {}) {
        // Runs after the test has written the lost devices' entries: they were members when they
        // wrote, and their removal is what sets the work aside. It also has to come before the
        // laying out, so that the log on disk has the removals.
        for (const DeviceKeys* d : {&laptop, &phone}) ASSERT_TRUE(me->log.remove_key(keys->device.signing, key_of(*d)));
        // The account goes in with every layout, because the devices' names are read from it.
        std::vector<const Laid*> laid{&account->laid};
        for (const Made* s : spaces) laid.push_back(&s->laid);
        ASSERT_TRUE(guardian_people::lay_out(paths, me->log, {}, laid));
        // Saved before the hub starts, so the hub finds it on disk from the beginning. Starting
        // does not yet tend: the tests below still see the full count of work afterwards.
        if (record) rec::save_recovered(paths, *record);
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
    }
    void serve() {
        auto served = velkarond::control::serve(hub);
        ASSERT_TRUE(served) << served.error().message();
        server = std::move(*served);
    }
    template <class R, class A>
    std::expected<R, SocketRefusal> ask(const A& args) {
        return over_socket<R>(runtime.handle(), paths.socket, args);
    }
    // The refusal of a request; status 0 when it was answered.
    template <class R, class A>
    SocketRefusal refusal(const A& args) {
        auto got = ask<R>(args);
        return got ? SocketRefusal{0, "answered"} : got.error();
    }

    std::optional<rec::Recovered> on_disk() const { return rec::load_recovered(paths); }
    // The set-aside counts of the lost devices, in the record's order.
    std::vector<std::uint64_t> set_aside(const rec::Recovered& record) {
        std::vector<std::uint64_t> out;
        // 99 stands in for a missing count, so that a device without one is not mistaken for a
        // device with nothing left.
        for (const auto& lost : rec::lost_of(*hub, record)) out.push_back(lost.set_aside.value_or(99));
        return out;
    }
    // A directory where the record's temporary file would go: every write
    // of the record fails, whoever runs the test.
    void block_saving() { std::filesystem::create_directories(paths.data_dir / "recovered.tmp"); }

    // Declared in the order of need: paths is built from dir, and the hub and the server, declared
    // after the runtime, are destroyed before it.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{3, "tending-test"};
    std::optional<velkarond::keys::Keys> keys;
    std::optional<velkaron_identity::log::Created> me;
    DeviceKeys laptop = DeviceKeys::generate();
    DeviceKeys phone = DeviceKeys::generate();
    DeviceKeys tablet = DeviceKeys::generate();
    std::optional<Made> account;
    std::shared_ptr<Daemon> hub;
    velkarond::control::Server server;
};

// Follows the counts through three times of loss. With 10, the laptop's entry of time 5 is kept
// and the one of 20 is not, so 2 becomes 1, while the phone's single entry of 7 is kept and 1
// becomes 0. Clearing the time changes no count, and moving it to 30 takes in the entry of 20 as
// well.
TEST_F(RecoveringTending, LostDevicesAreListedAndTheirWorkKeptUpToTheTimeOfLoss) {
    Made work = new_space(2);
    const SealedEntry early = write(work, laptop, {}, 5);
    write(work, laptop, {}, 20);
    Made phones = new_space(2);
    write(phones, phone, {}, 7);
    const auto record = record_of(10, velkarond::core::now_ms());
    start(record, {&work, &phones});

    // The text that is no key is passed over; each device by name.
    const auto listed = rec::lost_of(*hub, record);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].key, start_of<8>(key_of(laptop)));
    EXPECT_EQ(listed[0].name, "Old Laptop");
    // Both entries count before tending, whatever their times; the time of loss matters when work
    // is kept, not when it is listed.
    EXPECT_EQ(listed[0].set_aside, 2u);
    EXPECT_EQ(listed[1].key, start_of<8>(key_of(phone)));
    EXPECT_EQ(listed[1].name, "Phone");
    EXPECT_EQ(listed[1].set_aside, 1u);

    rec::tend_recovered(hub);
    EXPECT_EQ(set_aside(record), (std::vector<std::uint64_t>{1, 0}));
    {
        auto core = hub->core();
        // The count alone would not tell which entry was kept, so the one left is looked at: it
        // must be the later one, of time 20.
        const auto left = core->unwitnessed_work(key_of(laptop));
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 1u);
        EXPECT_EQ(left->front().time, 20u);
        EXPECT_TRUE(core->kept_by_me_now(work.id(), key_of(laptop), [&] {
            // The space's graph knows entries by an id of its own, while the test holds the sealed
            // id. The sequence is walked until an entry's sealed id matches, and that entry's
            // graph id is what the question needs.
            for (const auto& id : core->holders.at(work.id()).space->graph().sequence()) {
                const auto s = core->holders.at(work.id()).space->sealed_id_of(id);
                if (s && *s == early.sealed_id()) return id;
            }
            return Key32{};
        }()));
    }

    // Cleared, the time of loss keeps nothing more, and the devices are still given.
    auto cleared = rec::set_lost_at(hub, std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error().message();
    ASSERT_EQ(cleared->size(), 2u);
    // Still 1, not 2: work that was kept stays kept when the time of loss is taken away.
    EXPECT_EQ(cleared->front().set_aside, 1u);
    EXPECT_FALSE(on_disk()->lost_at);

    auto later = rec::set_lost_at(hub, 30);
    // The new time is tended with before the answer is made, so the reply already shows the count
    // after the keeping.
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(later->front().set_aside, 0u);
    EXPECT_EQ(on_disk()->lost_at, 30u);
}

// Keeping needs a readable forgotten key, a time of loss and a finishing time less than a week
// old. The first five cases miss one of these and leave both entries; the last two have them all.
TEST_F(RecoveringTending, WorkIsKeptOnlyWithATimeOfLossWithinTheWeek) {
    Made work = new_space(2);
    write(work, laptop, {}, 5);
    write(work, laptop, {}, 20);
    const std::uint64_t now = velkarond::core::now_ms();
    // The hub starts without a record. Each case writes its own, and tending reads it from disk
    // each time, so no restart is needed between cases.
    start(std::nullopt, {&work});

    struct Case {
        const char* what;
        rec::Recovered record;
        std::uint64_t laptop_left;
    };
    rec::Recovered none_forgotten = record_of(10, now);
    none_forgotten.forgotten.clear();
    rec::Recovered only_bad = record_of(10, now);
    // "zz" is not hex, and the laptop's key without its first two digits is 62 digits, one byte
    // short. A text of the wrong length must not match by its remaining part.
    only_bad.forgotten = {"zz", hex(key_of(laptop)).substr(2)};
    rec::Recovered unfinished = record_of(10, now);
    unfinished.finished_ms.reset();
    // In order on one hub: what one case keeps stays kept for the next.
    const Case cases[] = {
        {"nothing forgotten", none_forgotten, 2},
        {"no forgotten text is a key", only_bad, 2},
        {"no time of loss", record_of(std::nullopt, now), 2},
        {"no finishing time", unfinished, 2},
        {"finished eight days ago", record_of(10, now - 8 * TENDING_DAY_MS), 2},
        {"finished six days ago", record_of(10, now - 6 * TENDING_DAY_MS), 1},
        {"a finish near the end of time", record_of(100, std::numeric_limits<std::uint64_t>::max() - 5), 0},
    };
    // Six days ago keeps the entry of time 5 and leaves the one of 20; the last case, with a time
    // of loss of 100, takes that one too. Its finish is 5 below the largest 64-bit number, so
    // adding a week of 604,800,000 ms would wrap to 604,799,994, a moment long past, and nothing
    // would be kept. The expected 0 shows that the comparison does not wrap.
    for (const Case& c : cases) {
        rec::save_recovered(paths, c.record);
        rec::tend_recovered(hub);
        EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), c.laptop_left) << c.what;
    }
}

TEST_F(RecoveringTending, KeepWorkFindsTheDeviceByNameOrKeyAndReadsThePoint) {
    Made work = new_space(2);
    write(work, laptop, {}, 5);
    write(work, laptop, {}, 20);
    // No time of loss, so tending has no part in this test: what is kept here is kept by the
    // requests alone.
    start(record_of(std::nullopt, velkarond::core::now_ms()), {&work});
    // Ten digits are enough to find the tablet. It is found and then refused, because a device
    // still in use has nothing set aside.
    const std::string tablet_start = hex(key_of(tablet)).substr(0, 10);

    struct Refused {
        std::string name;
        std::optional<std::string> point;
        std::string refusal;
    };
    const std::string point_refusal = "give the point as \"all\" or as a time in milliseconds, as listed";
    // The first is refused although there is a tablet: devices go by their names in the account,
    // and that one is called "Phone". The same name makes "  phone " ambiguous, as a device in use
    // counts in the search beside the lost one. The message quotes the name as it was typed,
    // blanks included.
    std::vector<Refused> refusals = {
        {"tablet", {}, "no device was called \"tablet\""},
        {"", {}, "no device was called \"\""},
        {"  phone ", {}, "more than one device was called \"  phone \"; give the start of its key"},
        {tablet_start, {}, "that device is still one of yours: its work counts as it is"},
    };
    // A point is the word "all" in small letters or a decimal number with at most one plus sign.
    // 18446744073709551616 is 2 to the 64th, one more than the largest time that fits. An empty or
    // blank point is refused too and is not taken for a point left out.
    for (const char* point : {"ALL", "-5", "10ms", "", "   ", "+", "++5", "18446744073709551616", "1 0", "0x10"}) {
        refusals.push_back({"Old Laptop", point, point_refusal});
    }
    for (const auto& r : refusals) {
        auto got = rec::keep_work(*hub, r.name, r.point);
        ASSERT_FALSE(got) << r.name << " / " << r.point.value_or("(none)");
        EXPECT_EQ(got.error().message(), r.refusal) << r.name << " / " << r.point.value_or("(none)");
    }
    // Looked at once after the whole list, which is enough, since kept work does not come back.
    EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 2u) << "a refusal keeps nothing";

    // Other case and white space, or the key's start in capitals, find the device.
    std::string upper_start = hex(key_of(laptop)).substr(0, 6);
    // Hex digits are plain ASCII, so each char can go to toupper without a cast to unsigned first.
    std::ranges::transform(upper_start, upper_start.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string& name : {std::string(" OLD laptop\t"), upper_start}) {
        // Without a point the request just lists: nothing is kept, and the entries come with the
        // earlier time first, ready for one of those times to be given back as the point.
        auto listed = rec::keep_work(*hub, name, std::nullopt);
        ASSERT_TRUE(listed) << name << ": " << listed.error().message();
        EXPECT_EQ(listed->kept, 0u);
        ASSERT_EQ(listed->set_aside.size(), 2u);
        EXPECT_EQ(listed->set_aside[0].time_ms, 5u);
        EXPECT_EQ(listed->set_aside[1].time_ms, 20u);
        EXPECT_EQ(listed->set_aside[0].space, start_of<8>(work.id()));
    }
    EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 2u) << "without a point nothing is kept";

    // The hub's count of changes, read before so that the keeping can be seen to raise it.
    const auto before = hub->changes.get();
    // The plus sign is accepted and the point is 10, so the entry of time 5 is kept and the one of
    // 20 stays.
    auto plus = rec::keep_work(*hub, "old laptop", "+10");
    ASSERT_TRUE(plus) << plus.error().message();
    EXPECT_EQ(plus->kept, 1u);
    EXPECT_EQ(plus->set_aside.size(), 2u) << "the list is of before the keeping";
    EXPECT_GT(hub->changes.get(), before);
    // Blanks around the word are passed over. One entry was left, so one is kept, and the listing
    // after it is empty.
    auto all = rec::keep_work(*hub, "old laptop", " all ");
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->kept, 1u);
    EXPECT_TRUE(rec::keep_work(*hub, "old laptop", std::nullopt)->set_aside.empty());
}

// A kept change is named by the group it moved to. The test takes it through its checks, then
// marks it seen in one request that names it twice and in another that repeats it, and at last
// asks without a record.
TEST_F(RecoveringTending, KeptChangesAreCheckedAndMarkedSeenOnce) {
    const std::vector<SpaceOp> owned{SpaceOp::add_member(me->log.id(), 3)};
    Made moved = new_space(4, owned);
    Made successor = new_space(4, owned);
    Made work = new_space(2);
    // The change itself: the laptop, before it was lost, declared the second group the successor
    // of the first.
    write(moved, laptop, {SpaceOp::succeed(successor.id())}, 5);
    const auto record = record_of(std::nullopt, velkarond::core::now_ms());
    start(record, {&moved, &successor, &work});
    {
        // Done on the hub directly, so that the laptop's move stands as kept before the requests
        // ask about it.
        auto kept = hub->core()->keep_given_back(std::array<Key32, 1>{moved.id()});
        // Two layers: the outer result tells whether the call went through, and the error inside
        // it whether something failed on the way.
        ASSERT_TRUE(kept);
        ASSERT_FALSE(kept->error) << kept->error->message();
    }
    const Key32 to_id = successor.id(), work_id = work.id();
    const Bytes to(to_id.begin(), to_id.end());
    const Bytes other(work_id.begin(), work_id.end());
    // 31 bytes, one short of an id: refused for its form, while other has the right length and
    // names a real space that no kept change leads to.
    const Bytes short_(to.begin(), to.end() - 1);

    EXPECT_EQ(rec::kept_change(*hub, record, to), successor.id());
    EXPECT_EQ(error_text(rec::kept_change(*hub, record, short_)),
              "a kept change is named by the group it moved to, in hex");
    EXPECT_EQ(error_text(rec::kept_change(*hub, record, other)),
              "that is not a change your old devices confirmed before the recovery");
    const auto listed = rec::kept_of(*hub, record);
    // Three spaces were laid out and one change is listed, with both its ends: the group it left
    // and the group it moved to.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].group, moved.id());
    EXPECT_EQ(listed[0].to, successor.id());

    // One that is not a kept change: nothing saved.
    auto refused = rec::kept_seen(*hub, std::vector<Bytes>{to, other});
    // The first of the two names is good, yet it is not saved either: the whole request is checked
    // before the record is touched.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "that is not a change your old devices confirmed before the recovery");
    EXPECT_TRUE(on_disk()->kept_seen.empty());

    const auto before = hub->changes.get();
    auto seen = rec::kept_seen(*hub, std::vector<Bytes>{to, to});
    ASSERT_TRUE(seen) << seen.error().message();
    // The answer lists the changes still to be looked at, and the one there was is now seen.
    EXPECT_TRUE(seen->empty());
    EXPECT_GT(hub->changes.get(), before);
    // Marking it again succeeds and adds nothing: three namings in two requests leave a single
    // text in the record.
    ASSERT_TRUE(rec::kept_seen(*hub, std::vector<Bytes>{to}));
    EXPECT_EQ(on_disk()->kept_seen, std::vector<std::string>{hex(successor.id())});
    // The listing leaves out what the given record calls seen, so the same hub gives one change
    // for the old record and none for this one.
    EXPECT_TRUE(rec::kept_of(*hub, *on_disk()).empty());

    // Without the record both requests refuse, and neither brings the file back.
    std::filesystem::remove(paths.recovered());
    EXPECT_EQ(error_text(rec::kept_seen(*hub, std::vector<Bytes>{to})), "no recovery took place here");
    EXPECT_EQ(error_text(rec::set_lost_at(hub, 5)), "no recovery took place here");
    EXPECT_FALSE(std::filesystem::exists(paths.recovered()));
}

// A finish waits for guardians to hear of the new identity root. Those whom the policy now in
// effect no longer names are dropped from that list. The test needs a recover entry in the log, a
// newer policy, the account's pairs of person and persona, and a list that mixes those still named
// with others.
TEST_F(RecoveringTending, AGuardianNoLongerNamedIsLetGo) {
    // The recovery was made under the identity's first policy; guardians
    // named since are in effect, two of them, named in the account.
    const auto root = me->phrase.root_signing_key();
    const auto key_pair = velkaron_crypto::hybrid::HybridKeyPair::generate();
    // Read before anything is added, because the recover entry has to name the policy it was made
    // under, and the current policy changes below.
    const auto made_under = ig::current_policy(me->log);
    ASSERT_TRUE(made_under);
    const auto new_root = velkaron_crypto::bip39::RecoveryPhrase::generate().root_signing_key();
    // Made by new_root, whose public key is put into the handing later: that is how the list is
    // tied to this entry in the log.
    auto recovery = ig::recover_entry(me->log, ig::recovery_parents(me->log), new_root, {key_of(keys->device)},
                                      keys->device.hybrid.public_key(), made_under->entry, std::nullopt);
    ASSERT_TRUE(recovery) << recovery.error().message();
    ASSERT_TRUE(me->log.insert(*recovery));
    const Key32 person_a = random_id(), persona_a = random_id(), person_b = random_id(), persona_b = random_id();
    // Signed with the identity's first root and not with new_root. That this policy has become the
    // current one is checked just below, since the test would otherwise compare against the wrong
    // guardians.
    auto second = ig::set_guardians(me->log, root,
                                    std::vector<ig::Guardian>{{persona_a, key_pair.public_key()},
                                                              {persona_b, key_pair.public_key()}},
                                    2, 0, true, &me->identity_key);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(ig::current_policy(me->log)->entry, second->id());
    // The policy knows personas and the account knows which person stands behind each. With these
    // pairs a guardian can be recognised by person even when the persona in the list is a
    // different one.
    const std::vector<acct::GuardianPair> pairs{{person_a, persona_a}, {person_b, persona_b}};
    write(*account, keys->device, {acct::create_guardians(second->id(), pairs)});

    rec::Handing handing;
    handing.identity = hex(me->log.id());
    handing.root = hex(new_root.public_key());
    // The four ways an item can stand to the policy: its persona is named; its persona is unknown
    // but its person is paired with a guardian; neither is known; and a persona that is not hex
    // and gives no person, which can match nobody.
    const rec::NotHeard by_persona{hex(persona_a), hex(random_id()), std::nullopt};
    const rec::NotHeard by_person{hex(random_id()), hex(random_id()), hex(person_b)};
    const rec::NotHeard neither{hex(random_id()), hex(random_id()), hex(random_id())};
    const rec::NotHeard unreadable{"zz", hex(random_id()), std::nullopt};
    // Those to be dropped stand between and after those who stay, so the result also shows that
    // the order is kept.
    handing.guardians = {by_persona, neither, by_person, unreadable};
    auto record = record_of(std::nullopt, velkarond::core::now_ms());
    record.handing = handing;
    start(record);

    // Set up after the start, so that it holds the lines of the calls below and not those of the
    // starting hub.
    velkarond_test::LogCapture log({"velkarond::recovering"}, spdlog::level::info);
    EXPECT_TRUE(rec::let_go_removed(*hub));
    EXPECT_EQ(on_disk()->handing->guardians, (std::vector<rec::NotHeard>{by_persona, by_person}));
    EXPECT_EQ(log.containing("2 guardian(s) not heard from are no longer guardians: not waited for").size(), 1u);
    EXPECT_FALSE(rec::let_go_removed(*hub)) << "the two left are guardians";

    // A root that made no recovery here lets nobody go.
    auto foreign = *on_disk();
    foreign.handing->root = hex(random_id());
    // This item was dropped a moment ago under the right root. It is put back so that there is
    // something to let go; that all three remain is then due to the foreign root alone.
    foreign.handing->guardians.push_back(neither);
    rec::save_recovered(paths, foreign);
    EXPECT_FALSE(rec::let_go_removed(*hub));
    EXPECT_EQ(on_disk()->handing->guardians.size(), 3u);
}

// The record is saved first and acted on afterwards. When the save fails, the request has to stop
// there: no work kept, no change counted and the old record still readable.
TEST_F(RecoveringTending, ARecordThatCannotBeWrittenRefusesBeforeAnythingElse) {
    Made work = new_space(2);
    write(work, laptop, {}, 5);
    // Tending with this record would keep the laptop's work.
    const auto record = record_of(10, velkarond::core::now_ms());
    start(record, {&work});
    serve();
    // After the start, which has to write the record first, and before the requests that are to
    // fail.
    block_saving();
    const std::string cannot = "cannot write " + paths.recovered().string() + ": Is a directory";

    auto lost_at = rec::set_lost_at(hub, 30);
    ASSERT_FALSE(lost_at);
    EXPECT_EQ(lost_at.error().message(), cannot);
    // With a time of loss of 10 or of 30 the entry of time 5 would have been kept, so a count of 1
    // shows that no tending ran.
    EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 1u) << "nothing was tended";
    const auto before = hub->changes.get();
    // An empty list passes the checks and is still written, so it too meets the blocked file.
    auto seen = rec::kept_seen(*hub, {});
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message(), cannot);
    EXPECT_EQ(hub->changes.get(), before);
    // Compared as a whole: the time of loss is still 10 and not the 30 that was asked for.
    EXPECT_EQ(on_disk(), record);

    // Over the socket: the same refusals, first letter capitalised.
    std::string shown = cannot;
    // The message starts with "cannot", so the capital can be set by hand; the rest, path
    // included, comes over the socket as it is.
    shown[0] = 'C';
    table::RecoverLostAtArgs at;
    at.lost_at = 30;
    EXPECT_EQ(refusal<table::LostDevicesReply>(at), (SocketRefusal{1, shown}));
    EXPECT_EQ(refusal<table::KeptChangesReply>(table::RecoverKeptSeenArgs{}), (SocketRefusal{1, shown}));
    EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 1u);

    // A background update keeps its warning and goes on.
    velkarond_test::LogCapture log({"velkarond::recovering"}, spdlog::level::warn);
    // Unlike the requests, this update reports success although the write failed: its callers
    // carry on, and the warning is the one trace. The record has no handing to drop, and the write
    // is tried all the same.
    EXPECT_TRUE(rec::update_recovered(paths, rec::change::DropHanding{}));
    EXPECT_EQ(log.containing("cannot keep the devices to pair again: Is a directory").size(), 1u);
}

TEST_F(RecoveringTending, AnIngestOfSpaceEntriesTends) {
    Made work = new_space(2);
    write(work, laptop, {}, 5);
    write(work, laptop, {}, 20);
    // Written by the tablet, which is still in use, into another space:
    // what it witnesses there has no part in the laptop's work.
    Made other = new_space(2);
    // Not laid out, so the hub does not know the entry until the test hands it over below.
    const SealedEntry arriving = write(other, tablet, {}, 30, false);
    start(record_of(10, velkarond::core::now_ms()), {&work, &other});
    // Starting on a record that would keep work did not tend. The fall to 1 further down is
    // therefore due to the ingest.
    ASSERT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 2u);

    auto taken = hub->sessions->ingest(other.id(), std::vector<Bytes>{arriving.encode()}, {});
    ASSERT_TRUE(taken) << taken.error().message();
    // The entry is new to the hub and is taken; it is the arrival of something new that brings the
    // tending.
    EXPECT_EQ(taken->taken, 1u);
    // The entry of time 5 falls within the time of loss of 10 and is kept; the one of 20 stays set
    // aside, although what arrived went into a different space.
    EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 1u);
    // Nothing new comes in: nothing more to do, and nothing breaks.
    ASSERT_TRUE(hub->sessions->ingest(other.id(), std::vector<Bytes>{arriving.encode()}, {}));
    EXPECT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 1u);
}

// Whatever a peer's device brings into a space: a catch-up or the entry it pushes.
TEST_F(RecoveringTending, EntriesFromAnotherOwnDeviceTend) {
    // A second device in use, with a data directory of its own.
    TempDir desk_dir;
    // The device key is made in this second directory, so that the hub started there holds it and
    // is a device of its own.
    const auto desk_paths = velkarond::paths::Paths::inside(desk_dir.path());
    auto desk_keys = velkarond::keys::Keys::load_or_create(desk_paths.device_key());
    ASSERT_TRUE(desk_keys);
    // Joined before the start, which writes the log to the first directory; both hubs must know
    // each other as devices of the same identity.
    ASSERT_TRUE(me->log.add_key(keys->device.signing, desk_keys->device.request(me->log.id(), Power::Device),
                                &me->identity_key));
    Made work = new_space(2);
    write(work, laptop, {}, 5);
    write(work, laptop, {}, 20);
    Made other = new_space(2);
    start(record_of(10, velkarond::core::now_ms()), {&work, &other});
    // Laid out after start, because start removes the lost devices from the log and both
    // directories have to carry the same one. No record is saved here, so the first hub is the one
    // with something to tend.
    ASSERT_TRUE(guardian_people::lay_out(desk_paths, me->log, {}, {&account->laid, &work.laid, &other.laid}));
    auto desk_started = start_hub(runtime, desk_paths);
    ASSERT_TRUE(desk_started) << desk_started.error().message();
    std::shared_ptr<Daemon> desk = *desk_started;
    ASSERT_EQ(hub->core()->unwitnessed_by(key_of(laptop)), 2u) << "nothing tended before anything came in";
    (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(hub));
    (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(desk));
    // Looks for a session with the other hub's link key that is still open. Empty slots and closed
    // sessions do not count.
    const auto own_session = [](Daemon& at, Daemon& with) {
        const Key32 peer = with.keys->link->public_key().x25519();
        return std::ranges::any_of(at.sessions->own_sessions(), [&](const auto& s) {
            return s && s->peer_key() == peer && !s->is_closed();
        });
    };
    ASSERT_TRUE(dial_hub(runtime, *desk, *hub));
    // Each side enters the session in its own time, so both are waited for; a push before that
    // might find nobody to send to.
    ASSERT_TRUE(within(10s, [&] { return own_session(*hub, *desk) && own_session(*desk, *hub); }));

    auto written = desk->write_and_push(other.id(), {SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                                                                      velkaron_encoding::value::Record().with(1, Bytes{1}))});
    ASSERT_TRUE(written) << written.error().message();
    // The entry arrives on the hub's own threads, hence the wait. The count goes from 2 to 1 by
    // the record's time of loss, as with an ingest.
    EXPECT_TRUE(within(10s, [&] { return hub->core()->unwitnessed_by(key_of(laptop)) == 1; }));
    // The teardown knows just the fixture's hub, so the second one is closed and let go here,
    // before its directory is removed at the end of the test.
    desk->endpoint.close();
    desk.reset();
}

// Asks first without a record and then with one, on the same running hub: the requests read the
// record when they are asked, so saving it is enough to change the answers.
TEST_F(RecoveringTending, TheRequestsOverTheSocket) {
    Made work = new_space(2);
    write(work, laptop, {}, 5);
    write(work, laptop, {}, 20);
    start(std::nullopt, {&work});
    serve();

    table::RecoverLostAtArgs at;
    at.lost_at = 10;
    EXPECT_EQ(refusal<table::LostDevicesReply>(at), (SocketRefusal{1, "No recovery took place here"}));
    EXPECT_EQ(refusal<table::KeptChangesReply>(table::RecoverKeptSeenArgs{}),
              (SocketRefusal{1, "No recovery took place here"}));
    // Refused for the missing name before any device is looked for.
    EXPECT_EQ(refusal<table::KeepWorkReply>(table::KeepWorkArgs{}), (SocketRefusal{1, "missing argument name"}));
    table::KeepWorkArgs unknown;
    unknown.name = "tablet";
    // This refusal arrives as it was worded, while the two requests above show theirs with a
    // capital. It also needs no record: the name is looked up in the account.
    EXPECT_EQ(refusal<table::KeepWorkReply>(unknown), (SocketRefusal{1, "no device was called \"tablet\""}));

    rec::save_recovered(paths, record_of(std::nullopt, velkarond::core::now_ms()));
    auto lost = ask<table::LostDevicesReply>(at);
    ASSERT_TRUE(lost) << lost.error().second;
    ASSERT_EQ(lost->lost_devices.size(), 2u);
    // The request saved the time of loss, tended with it and then counted: of the entries of 5 and
    // 20 the second is left.
    EXPECT_EQ(lost->lost_devices[0].set_aside, 1u);
    EXPECT_EQ(on_disk()->lost_at, 10u);
    // With no change named there is nothing to mark, and the answer is the list as it stands,
    // empty here.
    auto seen = ask<table::KeptChangesReply>(table::RecoverKeptSeenArgs{});
    ASSERT_TRUE(seen) << seen.error().second;
    EXPECT_TRUE(seen->kept_changes.empty());
    table::KeepWorkArgs all;
    all.name = "Old Laptop";
    all.up_to = "all";
    auto kept = ask<table::KeepWorkReply>(all);
    ASSERT_TRUE(kept) << kept.error().second;
    // One was left after the time of loss took the other, and "all" keeps it. It still appears in
    // the list, which is made before the keeping.
    EXPECT_EQ(kept->kept, 1u);
    ASSERT_EQ(kept->set_aside.size(), 1u);
    EXPECT_EQ(kept->set_aside[0].time_ms, 20u);
}

}  // namespace recovering_tending

}  // namespace
