// What the peer book, the device names and the placement record do on a
// running hub: an identity of this device and a second own device, an
// account space and a files space, config.toml in the hub's settings
// directory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <thread>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/space.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/peers/book.hpp"
#include "velkarond/peers/placement.hpp"
#include "velkarond/peers/unreadable.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_records.hpp"

namespace {

using namespace std::chrono_literals;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::Power;
using velkaron_space::entry::NodeKind;
using velkarond::SocketAddr;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;
namespace account = velkaron_space::account;

// The lower-case name matters: the placement tests expect it back in this spelling, with a number
// added where it is taken.
velkarond::config::Config laptop_config() {
    auto config = loopback_config();
    config.name = "laptop";
    return config;
}

// Makes the missing parent directories first, since opening a stream creates none. A file already
// there is replaced, not appended to.
void put(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same hex text is the key of the book's address lists and of the per-space settings in
// keep_old_spaces.
std::string id_of(const Key32& key) { return velkaron_encoding::text::hex(key); }

// Starts each test with a running hub whose identity has two devices but no space. Tests make the
// spaces they need, so that they can also check what happens without them.
class PeersHub : public ::testing::Test {
  protected:
    // Builds the identity by hand: the log is made in memory, written to disk, opened again from
    // there and only then given to the core. A fatal failure here makes gtest skip the test body,
    // so tests may take the hub and the identity for granted.
    void SetUp() override {
        auto started = start_hub(runtime, paths, laptop_config());
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        me = hub->keys->device.signing.public_key();

        auto created = velkaron_identity::log::IdentityLog::create(hub->keys->device);
        ASSERT_TRUE(created);
        // The second device joins before the log is written, so the stored log and the state built
        // from it already list both keys.
        ASSERT_TRUE(created->log.add_key(hub->keys->device.signing, second.request(created->log.id(), Power::Device),
                                         &created->identity_key));
        second_key = second.signing.public_key();
        auto c = hub->core();
        put(c->paths.identity_log(), framed(velkarond::core::log_bytes(created->log)));
        auto opened = velkarond::applog::AppendLog::open(c->paths.identity_log());
        ASSERT_TRUE(opened);
        auto built = velkarond::core::Core::build_identity(std::move(*opened), hub->keys->device);
        ASSERT_TRUE(built) << built.error().message();
        c->identity.emplace(std::move(*built));
        // The identity's own state is the only one known. Keys such as 0x42, used for a contact
        // below, belong to no own device.
        c->states = {c->identity->log.state()};
        // Kept past the setup because make_space needs its public half as the recipient of each
        // new space.
        identity_key = std::make_unique<velkaron_identity::log::HybridKeyPair>(created->identity_key);
    }
    void TearDown() override {
        stop_hub(hub, runtime);
    }

    // A space of the given kind made and held by this device.
    Key32 make_space(std::uint64_t kind) {
        // The space is created in memory, its genesis entry is written as the whole of
        // entries.log, and open_space then loads it from there, so the file must come first.
        // Failures abort because gtest's fatal assertions cannot be used in a function that
        // returns a value.
        auto c = hub->core();
        std::array recipients{identity_key->public_key()};
        auto made = velkaron_space::space::Space::create(NodeKind::uint(kind), c->identity->log,
                                                        hub->keys->device.signing, recipients, 1);
        if (!made) std::abort();
        const Key32 id = made->space.id();
        put(velkarond::core::Holder::dir(c->paths, id) / "entries.log",
            framed(std::vector<Bytes>{made->genesis.encode()}));
        if (!c->open_space(id)) std::abort();
        return id;
    }
    void make_account_and_files() {
        account_id = make_space(1);
        files_id = make_space(2);
    }
    // Needs the account space to be held already, so a test must make it before calling this or
    // the helpers built on it.
    const velkaron_space::state::State& account_state() {
        return hub->core()->holders.at(account_id).space->state();
    }
    std::vector<account::DeviceRecord> devices() { return account::devices(account_state()); }
    // Gives the placements of the files space alone. The list is empty both when the account has
    // no record of that space and when the record has no placement.
    std::vector<account::PlacementRecord> placements() {
        for (auto& record : account::spaces(account_state())) {
            if (record.space == files_id) return record.placements;
        }
        return {};
    }
    // A failed assertion leaves this helper but not the test that called it, which runs on with
    // the failure recorded.
    void write(std::vector<velkaron_space::entry::SpaceOp> ops) {
        ASSERT_TRUE(hub->write_and_push(account_id, std::move(ops)));
    }
    // Reads the name from the file, while hub->config()->name is the one in memory; tests compare
    // both to see that a rename was saved. The fallback text equals no expected name, so a failed
    // load shows up in the comparison.
    std::string stored_name() {
        auto stored = velkarond::config::Config::load(paths.config());
        return stored ? stored->name : "<unreadable>";
    }

    // The order of these members counts: paths is built from dir, and destruction runs backwards,
    // so the hub reference goes before the runtime and the directory goes last.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "peers-test"};
    std::shared_ptr<Daemon> hub;
    DeviceKeys second = DeviceKeys::generate();
    std::unique_ptr<velkaron_identity::log::HybridKeyPair> identity_key;
    Key32 me{};
    Key32 second_key{};
    Key32 account_id{};
    Key32 files_id{};
};

TEST_F(PeersHub, BookKeepsOutsideAddressesSecondAndHearsOnlyOwnDevices) {
    velkarond::daemon::Book book(paths.data_dir / "peers.json");
    const Key32 contact{0x42};
    const SocketAddr last = SocketAddr::v4(192, 168, 1, 5, 7171);
    // Copies the list while the book is locked and lets go on return, so the calls that follow can
    // lock it again. A device without an entry reads as an empty list.
    auto list = [&](const Key32& k) {
        auto b = book.lock();
        auto it = b->addrs.find(id_of(k));
        return it == b->addrs.end() ? Texts{} : it->second;
    };

    // A private address is not kept, and the contact's list stays empty.
    book.keep_outside(*hub, contact, std::vector{SocketAddr::v4(10, 0, 0, 1, 1)});
    EXPECT_EQ(list(contact), Texts{});
    book.keep_outside(*hub, contact, std::vector{SocketAddr::v4(1, 1, 1, 1, 1)});
    EXPECT_EQ(list(contact), Texts{"1.1.1.1:1"});  // an empty list takes it first
    book.learn_addr(contact, last);
    book.keep_outside(*hub, contact, std::vector{SocketAddr::v4(1, 1, 1, 1, 1)});
    EXPECT_EQ(list(contact), (Texts{"192.168.1.5:7171", "1.1.1.1:1"}));  // already second
    for (std::uint8_t i = 2; i <= 4; ++i) book.learn_addr(contact, SocketAddr::v4(192, 168, 1, i, 7171));
    ASSERT_EQ(list(contact).at(4), "1.1.1.1:1");
    book.keep_outside(*hub, contact, std::vector{SocketAddr::v4(1, 1, 1, 1, 1), SocketAddr::v4(8, 8, 8, 8, 2)});
    EXPECT_EQ(list(contact), (Texts{"192.168.1.4:7171", "8.8.8.8:2", "1.1.1.1:1", "192.168.1.3:7171",
                                    "192.168.1.2:7171", "192.168.1.5:7171"}));
    // Nothing was learned since keep_outside, so the matching file shows that keep_outside saves
    // its change too.
    EXPECT_EQ(velkarond::daemon::load_book(paths.data_dir / "peers.json").addrs.at(id_of(contact)), list(contact));
    // Never for this device itself.
    book.keep_outside(*hub, me, std::vector{SocketAddr::v4(1, 1, 1, 1, 1)});
    EXPECT_EQ(list(me), Texts{});

    // Heard addresses: only for another own device, appended while there is room.
    const auto heard = std::vector{SocketAddr::v4(192, 168, 1, 9, 1), SocketAddr::v4(192, 168, 1, 9, 2)};
    book.hear_addresses(*hub, contact, heard);
    EXPECT_EQ(list(contact).size(), 6u);
    EXPECT_EQ(list(contact).at(5), "192.168.1.5:7171");
    book.hear_addresses(*hub, me, heard);
    EXPECT_EQ(list(me), Texts{});
    book.learn_addr(second_key, last);
    // Heard addresses go behind the one the device was really seen at. Hearing that one again
    // neither moves nor repeats it.
    book.hear_addresses(*hub, second_key, heard);
    book.hear_addresses(*hub, second_key, std::vector{last});
    EXPECT_EQ(list(second_key), (Texts{"192.168.1.5:7171", "192.168.1.9:1", "192.168.1.9:2"}));
    // Three places are left, so ports 3, 4 and 5 fill the list and the later ones are not taken. A
    // learned address would push out the oldest entry instead.
    for (std::uint16_t p = 3; p <= 9; ++p) book.hear_addresses(*hub, second_key, std::vector{SocketAddr::v4(192, 168, 1, 9, p)});
    EXPECT_EQ(list(second_key).size(), 6u);
    EXPECT_EQ(list(second_key).front(), "192.168.1.5:7171");

    // Shared: the own devices that have addresses, in key order; the
    // contact is not among them.
    book.lock()->addrs[id_of(second_key)].push_back("garbage");
    // The entry pushed in by hand is a seventh, past the limit that the book's own calls keep. It
    // does not parse, so six addresses are shared.
    const auto shared = book.addresses_to_share(*hub);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].first, second_key);
    EXPECT_EQ(shared[0].second.size(), 6u);
    // This device counts among the own devices to share once it has an address, though
    // keep_outside and hear_addresses take none for it.
    book.learn_addr(me, last);
    EXPECT_EQ(book.addresses_to_share(*hub).size(), 2u);
}

// A missing space is no error: the pass reports success and writes neither settings nor a device
// record, first with no space at all and then with the account space alone.
TEST_F(PeersHub, PlacementDoesNothingWithoutAFilesSpace) {
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_FALSE(fs::exists(paths.config()));
    account_id = make_space(1);
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_TRUE(devices().empty());
}

// A news service that runs a step of the test after the first entries it is told of.
class AfterFirstWrite : public velkarond::daemon::News {
  public:
    explicit AfterFirstWrite(std::function<void(Daemon&)> step) : step_(std::move(step)) {}
    void notify(Daemon& hub, const Key32&, std::vector<Bytes>, const std::set<Key32>&) override {
        // The step is taken out before it runs. It writes to the account itself, and a
        // notification caused by that write then finds nothing to run instead of starting the step
        // again.
        if (auto step = std::exchange(step_, nullptr)) step(hub);
    }

  private:
    std::function<void(Daemon&)> step_;
};

TEST_F(PeersHub, PlacementAddsNoSecondPlacementWhenAnotherWriterCameBetween) {
    make_account_and_files();
    // Right after the files space's record is written, light holding is
    // turned on for it, which places this device under the record.
    hub->news = std::make_shared<AfterFirstWrite>([&](Daemon& h) {
        // Finds the node of the files space's record, which the pass has just written. The
        // placement has to hang under that node.
        const auto record = [&]() -> std::optional<velkaron_space::entry::NodeId> {
            for (const auto& r : account::spaces(account_state())) {
                if (r.space == files_id) return r.node;
            }
            return std::nullopt;
        }();
        ASSERT_TRUE(record);
        // Uses the same retention the pass would take from the settings, so the light flag is what
        // tells this placement from the pass's own.
        const auto kept = velkarond::setup::retention_of(*h.config(), files_id);
        ASSERT_TRUE(h.write_and_push(account_id, {account::create_placement_keeping(*record, me, kept.mode, kept.days,
                                                                                      std::nullopt, true)}));
    });
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    hub->news.reset();
    // A pass that went by what it read before its first write would add a second placement here.
    // One placement, and a light one, shows that it looked again and left the other writer's in
    // place.
    const auto placed = placements();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_TRUE(placed[0].light);
    EXPECT_EQ(devices().size(), 1u);
    // Adds one for each record of the files space, so a duplicate record would make it two.
    std::size_t records = 0;
    for (const auto& r : account::spaces(account_state())) records += r.space == files_id;
    EXPECT_EQ(records, 1u);
}

TEST_F(PeersHub, PlacementRecordsTheDeviceUnderAFreeNameAndItsRetention) {
    make_account_and_files();
    // Two other devices already called Laptop and laptop 2.
    write({account::create_device(second_key, "Laptop", false, false), account::create_device(Key32{7}, "LAPTOP 2", false, false)});
    EXPECT_EQ(velkarond::daemon::device_name(*hub, second_key), "Laptop");
    // Without a record in the account yet, this device goes by the short form of its key, not by
    // the name in its settings.
    EXPECT_EQ(velkarond::daemon::device_name(*hub, me), account::short_key(me));

    // Both taken names differ from "laptop" and "laptop 2" in case alone and still count, so 3 is
    // the first free number. The chosen name must reach the settings in memory, config.toml and
    // the account alike.
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_EQ(hub->config()->name, "laptop 3");
    EXPECT_EQ(stored_name(), "laptop 3");
    EXPECT_EQ(velkarond::daemon::device_name(*hub, me), "laptop 3");
    auto placed = placements();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].device, me);
    EXPECT_EQ(placed[0].mode, (account::Mode{account::Mode::How::days, 30}));
    EXPECT_FALSE(placed[0].folder);

    // A second pass writes nothing.
    const auto heads = hub->core()->holders.at(account_id).space->heads();
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    // Any new entry would change the heads of the space, so equal heads prove that the pass wrote
    // nothing.
    EXPECT_EQ(hub->core()->holders.at(account_id).space->heads(), heads);

    // keep_old from 30 days to forever: mode 2, field 5 left as it was.
    hub->config()->keep_old = "forever";
    // A changed setting updates the placement that is there: the list still has one entry, with a
    // new mode.
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    placed = placements();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].mode.how, account::Mode::How::forever);
    const auto* node = account_state().node(placed[0].node);
    ASSERT_TRUE(node);
    EXPECT_EQ(account::last(*node, 5), velkaron_encoding::value::Value(velkaron_encoding::value::Int::from_unsigned(30)));

    // Then 14 days: mode 3 and field 5 again; on demand: mode 1.
    hub->config()->keep_old = "14 days";
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_EQ(placements().at(0).mode, (account::Mode{account::Mode::How::days, 14}));
    // keep_old still says 14 days at this point, but on-demand retention takes precedence over it.
    hub->config()->retention = "on-demand";
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_EQ(placements().at(0).mode.how, account::Mode::How::on_demand);
}

TEST_F(PeersHub, TheAccountsNameForThisDeviceWins) {
    make_account_and_files();
    write({account::create_device(me, "Desk", false, false)});
    hub->config()->name = "Office";
    // The names differ, and the pass takes the account's into the settings and the file instead of
    // writing "Office" to the account or adding a second record.
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_EQ(hub->config()->name, "Desk");
    EXPECT_EQ(stored_name(), "Desk");
    const auto all = devices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Desk");
    EXPECT_EQ(placements().size(), 1u);
    // An own device is called by its name in the account. A contact's device and a stranger get
    // fixed words that tell nothing of their keys.
    EXPECT_EQ(velkarond::daemon::unreadable_name(*hub, velkarond::daemon::peer::Own{me}), "Desk");
    EXPECT_EQ(velkarond::daemon::unreadable_name(*hub, velkarond::daemon::peer::Contact{Key32{1}, Key32{2}}),
              "A contact's device");
    EXPECT_EQ(velkarond::daemon::unreadable_name(*hub, velkarond::daemon::peer::Stranger{}), "A device");

}

TEST_F(PeersHub, AnEmptyRecordedNameLeavesTheSettingAndAddsNoNode) {
    make_account_and_files();
    write({account::create_device(me, "", false, false)});
    // The empty name is not taken over, so the settings do not change and no config.toml is saved.
    // The record still counts as this device's, which is why no second one appears, and the
    // placement is made as usual.
    ASSERT_TRUE(velkarond::daemon::ensure_placement(*hub));
    EXPECT_EQ(hub->config()->name, "laptop");
    EXPECT_FALSE(fs::exists(paths.config()));
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_EQ(placements().size(), 1u);
}

TEST_F(PeersHub, RetentionOfTheSettings) {
    struct Case {
        std::string retention, keep_old;
        std::map<std::string, std::string> per_space;
        velkarond::setup::Retention want;
    };
    const Key32 space{5};
    // A value for the space goes before the general one, but only if it can be read: with "later"
    // for the space and "7" in general, the result is 7 days. If neither can be read, as with
    // "soon", 30 days apply. Zero days gives mode 0 with no number of days.
    const std::vector<Case> cases = {
        {"on-demand", "14 days", {}, {1, std::nullopt}},
        {"full", "forever", {}, {2, std::nullopt}},
        {"full", "14 days", {}, {3, 14}},
        {"full", "0 days", {}, {0, std::nullopt}},
        {"full", "soon", {}, {3, 30}},
        {"full", "soon", {{id_of(space), "forever"}}, {2, std::nullopt}},
        {"full", "7", {{id_of(space), "later"}}, {3, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retention + " " + c.keep_old);
        auto settings = laptop_config();
        settings.retention = c.retention;
        settings.keep_old = c.keep_old;
        settings.keep_old_spaces = c.per_space;
        EXPECT_EQ(velkarond::setup::retention_of(settings, space), c.want);
    }
}

// A placement pass that renames the device while the settings are saved
// from another thread: every save and every pass succeeds, config.toml is
// one whole file, and no save lands between a pass's read and its write
// (which would leave the file with the name the pass replaced).
TEST_F(PeersHub, PlacementAndSettingsSavesNeverTearConfig) {
    make_account_and_files();
    write({account::create_device(me, "Desk", false, false)});
    ASSERT_TRUE(hub->save_config());
    // Shared by both threads, so a failure in either ends both loops early. The saver reports
    // through it and leaves the assertions to the test's own thread.
    std::atomic<bool> failed{false};
    std::thread saver([&] {
        for (int i = 0; i < 200 && !failed; ++i) {
            // A new value each round makes every save write different content.
            hub->config()->pins = {std::to_string(i)};
            if (!hub->save_config()) failed = true;
        }
    });
    for (int i = 0; i < 200 && !failed; ++i) {
        // Puts the other name back, so that each pass has a rename to "Desk" to carry out and save
        // again.
        hub->config()->name = "Office";
        auto pass = velkarond::daemon::ensure_placement(*hub);
        if (!pass) {
            ADD_FAILURE() << pass.error().message();
            failed = true;
        }
    }
    // The thread must be joined before the test can return, as destroying a running std::thread
    // ends the process. That is why the loop above uses ADD_FAILURE and the flag rather than a
    // fatal assertion.
    saver.join();
    EXPECT_FALSE(failed);
    auto stored = velkarond::config::Config::load(paths.config());
    ASSERT_TRUE(stored) << stored.error().message();
    // After the last pass the name in memory is "Desk", so any save after it writes "Desk" too.
    // "Office" in the file would mean that a save had come between a pass's read and its write.
    EXPECT_EQ(stored->name, "Desk");
}

TEST(PeersUniqueName, CaseInsensitiveWithNumbers) {
    struct Case {
        std::string wanted;
        Texts taken;
        std::string want;
    };
    // Numbers start at 2 and the first free one is used, so a gap is filled: with "Laptop" and
    // "laptop 3" taken, the result is "laptop 2". The wanted spelling is kept. Case is folded
    // beyond ASCII: ΟΔΟΣ becomes οδος with a final sigma, so it clashes with that but not with
    // οδοσ, and İ becomes i with a combining dot. An empty name can be taken as well and gets its
    // number after the space.
    const std::vector<Case> cases = {
        {"laptop", {}, "laptop"},
        {"laptop", {"Desk"}, "laptop"},
        {"laptop", {"Laptop"}, "laptop 2"},
        {"laptop", {"Laptop", "laptop 2"}, "laptop 3"},
        {"laptop", {"Laptop", "laptop 3"}, "laptop 2"},
        {"Ärger", {"ärger"}, "Ärger 2"},
        {"ΣΟΦΙΑ", {"σοφια"}, "ΣΟΦΙΑ 2"},
        {"ΟΔΟΣ", {"οδος"}, "ΟΔΟΣ 2"},  // a final sigma at the end of a word
        {"ΟΔΟΣ", {"οδοσ"}, "ΟΔΟΣ"},
        {"İz", {"i\u0307z"}, "İz 2"},
        {"", {""}, " 2"},
        {"a\xff", {"A\xff"}, "a\xff 2"},  // stray bytes stay as they are
        {"a\xff", {"a\xfe"}, "a\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(velkarond::daemon::unique_name(c.wanted, c.taken), c.want);
    }
}

}  // namespace
