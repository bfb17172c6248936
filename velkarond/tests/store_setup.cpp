// Bringing an identity onto this device: the two-step setup on an empty
// data directory, its refusals, the placement's retention under the
// settings, and an identity handed back by guardians.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/space.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace account = velkaron_space::account;
namespace setup = velkarond::setup;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::Power;
using velkaron_space::entry::SpaceOpBody;
using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Default settings without a folder, so placements made from them have no folder field and the
// tests mount nothing.
velkarond::config::Config settings_named(const std::string& name) {
    auto settings = velkarond::config::Config::defaults();
    settings.name = name;
    settings.mount.reset();
    // Kept off through a reload of the settings file, which names none.
    settings.this_run.no_mount = true;
    return settings;
}

// The first call for a directory creates the key file and later calls read the same keys back, so
// setup, loading and the test agree on who the device is.
std::shared_ptr<const velkarond::keys::Keys> keys_at(const velkarond::paths::Paths& paths) {
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys) std::abort();
    return std::make_shared<const velkarond::keys::Keys>(std::move(*keys));
}

// Loads afresh from disk, so a test sees what was really written and not what setup had in memory.
// It aborts after a failure because there is no core to return.
velkarond::core::Core core_at(const velkarond::paths::Paths& paths) {
    auto loaded = velkarond::core::Core::load(paths, keys_at(paths));
    if (!loaded) {
        ADD_FAILURE() << loaded.error().message();
        std::abort();
    }
    return std::move(*loaded);
}

// The held space of the kind, which this identity created alone.
Key32 space_of_kind(const velkarond::core::Core& c, std::uint64_t kind) {
    for (const auto& [id, holder] : c.holders) {
        // A holder may have no space, so that is checked before its kind is read.
        if (holder.space && holder.space->kind().is(kind) && c.own_alone(holder)) return id;
    }
    // The failure does not stop the test, but it is recorded, so the test fails whatever it does
    // with the key returned.
    ADD_FAILURE() << "no space of kind " << kind;
    return {};
}

// The live children of the account's root, by kind.
std::map<std::uint64_t, int> root_kinds(const velkaron_space::state::State& state) {
    std::map<std::uint64_t, int> out;
    for (const auto* node : state.children(velkaron_space::state::ROOT)) {
        if (node->deleted) continue;
        // A kind can be compared with a number through is(), so the numbers 0 to 31 are tried in
        // turn; a kind from 32 up is not counted.
        for (std::uint64_t k = 0; k < 32; ++k) {
            if (node->kind.is(k)) ++out[k];
        }
    }
    return out;
}

class StoreSetup : public ::testing::Test {
  protected:
    // `paths` is built from `dir`, so `dir` must be declared first. Data goes into a folder below
    // it, which leaves room for a second device beside it.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir / "one");
};

TEST_F(StoreSetup, PrepareAndInstallOnAnEmptyDirectory) {
    // Preparing creates the device key but no identity on disk; has_identity turns true with the
    // install.
    auto prepared = setup::prepare(paths);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(fs::exists(paths.device_key()));
    EXPECT_FALSE(velkarond::core::has_identity(paths));
    // The id is copied now because the install takes `prepared` over.
    const Key32 identity = prepared->created.log.id();

    ASSERT_TRUE(setup::install(paths, std::move(*prepared), settings_named("Desk"), "Ada"));
    EXPECT_TRUE(velkarond::core::has_identity(paths));

    auto c = core_at(paths);
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(c.identity->log.id(), identity);
    const Key32 me = c.keys->device.signing.public_key();
    const velkarond::core::Holder* held = c.account();
    ASSERT_NE(held, nullptr);
    const Key32 files = space_of_kind(c, 2);
    EXPECT_EQ(c.files_id(), files);
    // The account space and the files space, and no others.
    EXPECT_EQ(c.holders.size(), 2u);

    const auto& state = held->space->state();
    // The device, the discovery secret, the files space's record and the
    // self node; the placement hangs under the record.
    EXPECT_EQ(root_kinds(state), (std::map<std::uint64_t, int>{{2, 1}, {4, 1}, {5, 1}, {13, 1}}));
    const auto devices = account::devices(state);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key, me);
    EXPECT_EQ(devices[0].name, "Desk");
    EXPECT_TRUE(c.discovery_secret());
    EXPECT_EQ(c.self_name(), "Ada");
    const auto records = account::spaces(state);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].space, files);
    EXPECT_EQ(records[0].label, "Velkaron");
    ASSERT_EQ(records[0].placements.size(), 1u);
    const auto& placement = records[0].placements[0];
    EXPECT_EQ(placement.device, me);
    EXPECT_FALSE(placement.light);
    EXPECT_EQ(placement.mode.how, account::Mode::How::days);
    EXPECT_EQ(placement.mode.days, 30u);
    EXPECT_FALSE(placement.folder);
    // The genesis, the four nodes and the placement.
    EXPECT_EQ(held->space->graph().size(), 3u);

    // A second setup is refused before anything is written.
    const std::string log_before = read_file(paths.identity_log());
    // The refusal comes from the first of the two steps, and the log file is compared byte for
    // byte to show that the existing identity was left as it was.
    auto again = setup::prepare(paths);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "this device already belongs to someone (" + paths.data_dir.string() + "). Nothing was changed.");
    EXPECT_EQ(read_file(paths.identity_log()), log_before);
}

TEST_F(StoreSetup, AnEmptyIdentityLogIsNoIdentity) {
    // The file exists but has no entries. Setup must treat that as no identity, or a device left
    // with an empty file could never be set up.
    write_file(paths.identity_log(), "");
    auto prepared = setup::prepare(paths);
    ASSERT_TRUE(prepared) << prepared.error().message();
    ASSERT_TRUE(setup::install(paths, std::move(*prepared), settings_named("Desk"), "Ada"));
    EXPECT_TRUE(core_at(paths).account());
}

TEST_F(StoreSetup, APlacementKeepsWhatTheSettingsSay) {
    struct Case {
        std::string name, retention, keep_old;
        std::map<std::string, std::string> per_space;
        std::optional<std::string> mount;
        std::uint64_t mode;
        std::optional<std::uint64_t> days;
    };
    const Key32 space{7};
    const std::string hex = velkaron_encoding::text::hex(space);
    // A day count goes with mode 3 alone. "on demand" gives mode 1 and ignores its 14 days, "0"
    // gives mode 0 with no count, and "soon" cannot be read and falls back to 30 days. A space's
    // own rule beats the general one: the hex id of this space turns 30 days into forever, mode 2,
    // while a rule for another id leaves the general 9 days in force.
    const std::vector<Case> cases = {
        {"on demand", "on-demand", "14 days", {}, {}, 1, {}},
        {"forever", "full", "forever", {}, {}, 2, {}},
        {"30 days", "full", "30 days", {}, {}, 3, 30},
        {"0 days", "full", "0", {}, {}, 0, {}},
        {"unreadable", "full", "soon", {}, {}, 3, 30},
        {"per space", "full", "30 days", {{hex, "forever"}}, {}, 2, {}},
        {"another space's own", "full", "9 days", {{velkaron_encoding::text::hex(Key32{8}), "forever"}}, {}, 3, 9},
        {"with a folder", "full", "forever", {}, "/home/ada/Velkaron", 2, {}},
    };
    const velkaron_space::entry::NodeId parent{3};
    const Key32 device{9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a folder or rule from one row does not carry over into the
        // next.
        auto settings = settings_named("Desk");
        settings.retention = c.retention;
        settings.keep_old = c.keep_old;
        settings.keep_old_spaces = c.per_space;
        if (c.mount) settings.mount = *c.mount;
        EXPECT_EQ(setup::retention(settings, space), c.mode);
        EXPECT_EQ(setup::history_days(settings, space), c.days);
        // Builds the op without writing it, so the parent, space and device can be made-up ids
        // that exist nowhere.
        const auto op = setup::placement_op(parent, space, device, settings);
        const auto* create = op.get_if<SpaceOpBody::Create>();
        ASSERT_NE(create, nullptr);
        EXPECT_TRUE(create->kind.is(7));
        EXPECT_EQ(create->parent, parent);
        const auto& fields = create->fields;
        EXPECT_EQ(*fields.get(1), velkaron_encoding::value::Value(Bytes(device.begin(), device.end())));
        EXPECT_EQ(*fields.get(2), velkaron_encoding::value::Value(c.mode));
        // Field 4 is the light flag: a new placement always starts as a whole holder.
        EXPECT_EQ(*fields.get(4), velkaron_encoding::value::Value(std::uint64_t{0}));
        // The day count in field 5 and the folder in field 3 are left out altogether when they do
        // not apply, instead of being written as zero or empty text.
        if (c.days) {
            ASSERT_NE(fields.get(5), nullptr);
            EXPECT_EQ(*fields.get(5), velkaron_encoding::value::Value(*c.days));
        } else {
            EXPECT_EQ(fields.get(5), nullptr);
        }
        if (c.mount) {
            ASSERT_NE(fields.get(3), nullptr);
            EXPECT_EQ(*fields.get(3), velkaron_encoding::value::Value(*c.mount));
        } else {
            EXPECT_EQ(fields.get(3), nullptr);
        }
    }
}

// A device set up once, whose identity, account and files space guardians
// hand back to a new device.
class StoreSetupRecovered : public StoreSetup {
  protected:
    // Plays the first device's life and then collects what guardians would hold: the sealed
    // entries of both spaces and the identity log with the new device in it. The tests change
    // copies or parts of this and install it under `other`.
    void SetUp() override {
        auto prepared = setup::prepare(paths);
        ASSERT_TRUE(prepared);
        ASSERT_TRUE(setup::install(paths, std::move(*prepared), settings_named("Desk"), "Ada"));
        auto first = core_at(paths);
        account_id = *first.account_id();
        files_id = *first.files_id();
        // The order is relied on below: given[0] is the account and given[1] the files space.
        for (const Key32& id : {account_id, files_id}) {
            std::vector<Bytes> sealed;
            for (const auto& ref : first.holders.at(id).space->sealed_entries().forms) sealed.push_back(ref.sealed.encode());
            given.emplace_back(id, std::move(sealed));
        }
        // The new device joins the identity with the first device's keys.
        const auto second = keys_at(other);
        // A copy, so the first device's own log does not learn of the second device; just the
        // entries handed back do.
        IdentityLog log = first.identity->log;
        ASSERT_TRUE(log.add_key(first.keys->device.signing, second->device.request(log.id(), Power::Admin),
                                &first.identity->key_pairs.front()));
        // Taken after the key was added. Entries from before would describe an identity to which
        // the new device does not belong.
        entries = velkarond::core::log_bytes(log);
        second_key = second->device.signing.public_key();
    }

    velkarond::paths::Paths other = velkarond::paths::Paths::inside(dir / "two");
    Key32 account_id{}, files_id{}, second_key{};
    std::vector<setup::GivenSpace> given;
    std::vector<Bytes> entries;
};

TEST_F(StoreSetupRecovered, AnAccountGivenBackWritesNothingMore) {
    DeviceKeys stranger_device = DeviceKeys::generate();
    auto stranger = IdentityLog::create(stranger_device);
    ASSERT_TRUE(stranger);
    const std::vector<setup::GivenLog> logs{{stranger->log.id(), velkarond::core::log_bytes(stranger->log)}};

    auto done = setup::install_recovered(other, entries, given, logs, settings_named("Phone"), "Ada");
    ASSERT_TRUE(done) << done.error().message();
    // The result tells whether the account itself was among the spaces given back. If it was,
    // setup writes nothing into it.
    EXPECT_TRUE(*done);

    auto c = core_at(other);
    EXPECT_EQ(c.account_id(), account_id);
    EXPECT_EQ(c.files_id(), files_id);
    EXPECT_EQ(c.holders.size(), 2u);
    const auto& state = c.account()->space->state();
    // The same counts as after a first setup: still one device node, and it is not the new one.
    // Neither the device nor a placement for it has been added.
    EXPECT_EQ(root_kinds(state), (std::map<std::uint64_t, int>{{2, 1}, {4, 1}, {5, 1}, {13, 1}}));
    for (const auto& device : account::devices(state)) EXPECT_NE(device.key, second_key);
    for (const auto& record : account::spaces(state)) {
        for (const auto& placement : record.placements) EXPECT_NE(placement.device, second_key);
    }
    // Someone who is not a contact: their log is not taken in.
    EXPECT_FALSE(c.others.contains(stranger->log.id()));
}

TEST_F(StoreSetupRecovered, AContactsLogIsTakenIn) {
    DeviceKeys friend_device = DeviceKeys::generate();
    auto friend_log = IdentityLog::create(friend_device);
    ASSERT_TRUE(friend_log);
    const Key32 friend_id = friend_log->log.id();
    {
        // The first device's core is kept to this block, so it is closed before the new device is
        // set up.
        auto first = core_at(paths);
        // A second contact whose log, as given back, does not read.
        ASSERT_TRUE(first.write_entry(account_id, {account::create_contact(friend_id, "Bo", Key32{5}, true, true),
                                                   account::create_contact(Key32{6}, "Cy", Key32{7}, true, true)}));
        std::vector<Bytes> sealed;
        for (const auto& ref : first.holders.at(account_id).space->sealed_entries().forms) sealed.push_back(ref.sealed.encode());
        // SetUp collected the account before the contacts existed, so its entries are gathered
        // again; with the old ones neither contact would be known.
        given[0].second = std::move(sealed);
    }
    const auto friend_entries = velkarond::core::log_bytes(friend_log->log);
    // The second log is three bytes that form no entry. It must be passed over without failing the
    // recovery or losing the good log before it.
    const std::vector<setup::GivenLog> logs{{friend_id, friend_entries}, {Key32{6}, {Bytes{1, 2, 3}}}};

    auto done = setup::install_recovered(other, entries, given, logs, settings_named("Phone"), "Ada");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
    // Kept on disk: a fresh load has it.
    auto c = core_at(other);
    // Both contacts are there, since they come from the account. What the unreadable log costs is
    // the log alone, not the contact.
    ASSERT_EQ(c.contacts().size(), 2u);
    ASSERT_TRUE(c.others.contains(friend_id));
    EXPECT_EQ(velkarond::core::log_bytes(c.others.at(friend_id).log), friend_entries);
    EXPECT_FALSE(c.others.contains(Key32{6}));
    EXPECT_TRUE(c.log_of(friend_id));
}

TEST_F(StoreSetupRecovered, WithoutAnAccountTheFirstSpacesAreWritten) {
    // The files space alone, without the account that lists it.
    const std::vector<setup::GivenSpace> files_only{given[1]};
    auto done = setup::install_recovered(other, entries, files_only, {}, settings_named("Phone"), "Ada");
    ASSERT_TRUE(done) << done.error().message();
    // False tells the caller that no account came back and a new one was made. Its id differs from
    // the old one, and this device is the first to be listed in it.
    EXPECT_FALSE(*done);

    auto c = core_at(other);
    ASSERT_TRUE(c.account_id());
    EXPECT_NE(c.account_id(), account_id);
    // The files space given back is held all the same, under its old id.
    EXPECT_TRUE(c.holders.contains(files_id));
    const auto devices = account::devices(c.account()->space->state());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key, second_key);
    EXPECT_EQ(devices[0].name, "Phone");
}

TEST_F(StoreSetupRecovered, ASpaceThatDoesNotReadIsSkipped) {
    std::vector<setup::GivenSpace> broken = given;
    // The broken space is put in front of the good ones, so the test also shows that the ones
    // after it are still read.
    broken.insert(broken.begin(), setup::GivenSpace{Key32{1}, {Bytes{1, 2, 3}}});
    auto done = setup::install_recovered(other, entries, broken, {}, settings_named("Phone"), "Ada");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
}

TEST_F(StoreSetupRecovered, EntriesOfNoIdentityAreRefused) {
    // The spaces given are good, but without a readable identity log they are of no use: the call
    // fails, and no identity may be left on disk.
    const std::vector<Bytes> junk{Bytes{9, 9, 9}};
    EXPECT_FALSE(setup::install_recovered(other, junk, given, {}, settings_named("Phone"), "Ada"));
    EXPECT_FALSE(velkarond::core::has_identity(other));
}

}  // namespace
