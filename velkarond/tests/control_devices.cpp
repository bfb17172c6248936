// Devices, names, the file settings, held spaces, conflicts and the debug
// tree, on a hub whose identity lists five devices, four of them named in
// its account space.
#include <algorithm>
#include <fstream>
#include <string>

#include "crypto/derive.hpp"
#include "identity/log.hpp"
#include "space/account.hpp"
#include "space/files.hpp"
#include "space/tests/state_support.hpp"
#include "velkarond/control/debug_tree.hpp"
#include "velkarond/control/status.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/control_hub.hpp"
#include "velkarond/tests/log_records.hpp"

namespace {

namespace control = velkarond::control;
namespace account = velkaron_space::account;
namespace files = velkaron_space::files;
using velkaron_interface::Ref;
using Key32 = std::array<std::uint8_t, 32>;

// Changes ASCII letters only and leaves digits and other bytes alone, which is enough for the hex
// text it is given, and does not depend on the locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Builds the identity on disk, starts the hub on it and then fills the account space. The tests
// refer to the other devices by their index in others, so the order of keys and names set up here
// is part of what they rely on.
class ControlDevices : public ControlHub {
  protected:
    // The order matters: the device key and the identity log have to be in place under paths
    // before ControlHub::SetUp starts the hub, and the spaces can be created only once there is a
    // hub. A failed ASSERT leaves this function at once, so later steps can count on the earlier
    // ones.
    void SetUp() override {
        ASSERT_TRUE(velkarond::format::write(paths.data_dir));
        auto mine = velkarond::keys::Keys::load_or_create(paths.device_key());
        ASSERT_TRUE(mine);
        me = mine->device.signing.public_key();
        auto created = velkaron_identity::log::IdentityLog::create(mine->device);
        ASSERT_TRUE(created);
        for (std::size_t i = 0; i < others.size(); ++i) {
            // The other devices keep their key files in a directory of their own, apart from the
            // data directory the hub runs on.
            auto keys = velkarond::keys::Keys::load_or_create(other_dir / ("device" + std::to_string(i) + ".key"));
            ASSERT_TRUE(keys);
            // The new device makes the request with its own key and for this log's id, and this
            // device's signing key adds it to the log. Power::Device is what the list later shows
            // as "device".
            ASSERT_TRUE(created->log.add_key(mine->device.signing,
                                             keys->device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                             &created->identity_key));
            // The public key is copied out before keys is moved into other_keys; after the move
            // there would be nothing dependable left to read.
            others[i] = keys->device.signing.public_key();
            other_keys.push_back(std::move(*keys));
        }
        {
            // The inner block closes the stream, and so flushes the log to disk, before the hub is
            // started.
            std::ofstream out(paths.identity_log(), std::ios::binary | std::ios::trunc);
            const auto bytes = framed(velkarond::core::log_bytes(created->log));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        ControlHub::SetUp();
        ASSERT_TRUE(hub);
        // settings is a copy of the hub's configuration, so the name is set twice: in the copy for
        // create_spaces and in the hub's own for the code that runs later.
        auto settings = *hub->config();
        settings.name = "Desk";
        hub->config()->name = "Desk";
        ASSERT_TRUE(velkarond::setup::create_spaces(*hub->core(), *hub->keys, settings, "Ada"));
        // Both ids are optional values that are dereferenced without a check, so they are read
        // only after create_spaces has succeeded.
        account_id = *hub->core()->account_id();
        files_id = *hub->core()->files_id();
        std::vector<velkarond::core::SpaceOp> ops;
        // PHONE and phone differ only in capitals, which gives the search an ambiguous name to
        // refuse. others[3] gets no record on purpose: it is in the identity log but has no name
        // in the account.
        ops.push_back(account::create_device(others[0], "Laptop", false, false));
        ops.push_back(account::create_device(others[1], "PHONE", false, false));
        ops.push_back(account::create_device(others[2], "phone", false, false));
        ASSERT_TRUE(hub->write_and_push(account_id, std::move(ops)));
    }

    TempDir other_dir;
    Key32 me{};
    std::array<Key32, 4> others{};  // Laptop, PHONE, phone, and one without a name
    // Runs parallel to others, so other_keys[0] is the laptop's key; the conflict test uses it to
    // write as that device.
    std::vector<velkarond::keys::Keys> other_keys;
    Key32 account_id{};
    Key32 files_id{};
};

TEST_F(ControlDevices, TheListPutsThisDeviceFirstThenNames) {
    const auto list = control::device_list(*hub);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(list[0].this_);
    EXPECT_EQ(list[0].name, "Desk");
    EXPECT_TRUE(list[0].online);
    EXPECT_FALSE(list[0].addr);
    // Starts at 1 because entry 0 is this device, checked above. None of the other four is
    // running, so they must be shown offline and without dials.
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_FALSE(list[i].this_);
        EXPECT_FALSE(list[i].online);
        EXPECT_EQ(list[i].power, "device");
        EXPECT_EQ(list[i].dials, 0u);
        // The order is checked from the second of the other devices on, because this device comes
        // first whatever its name is. The comparison is by bytes, so capitals sort ahead of small
        // letters: Laptop, PHONE, phone, with the short key wherever its text falls.
        if (i > 1) {
            EXPECT_LE(list[i - 1].name, list[i].name);
        }
    }
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.name);
    // The device without a record is still listed, under the short form of its key.
    EXPECT_NE(std::find(names.begin(), names.end(), account::short_key(others[3])), names.end());
}

TEST_F(ControlDevices, FindingADevice) {
    const std::string laptop_hex = velkaron_interface::hex(others[0]);
    const std::string unnamed_hex = velkaron_interface::hex(others[3]);
    // A key in the row means the search must succeed and refusal is not looked at; without one the
    // refusal text is compared. "  LAPTOP " finds Laptop because spaces around the name and
    // capitals do not count, and for the same reason "Phone" matches both PHONE and phone and is
    // refused. A hex prefix of 10 or 12 digits or the first 8 bytes of the key are also enough.
    struct Case {
        const char* what;
        Ref ref;
        std::optional<Key32> key;
        std::string refusal;
    } cases[] = {
        {"name in other case with spaces", Ref::Name{"  LAPTOP "}, others[0], ""},
        {"hex in capitals", Ref::Name{upper(laptop_hex.substr(0, 10))}, others[0], ""},
        {"whole id", Ref::Id{velkaron_interface::typed::Bytes(others[0].begin(), others[0].end())}, others[0], ""},
        {"short id", Ref::Id{velkaron_interface::typed::Bytes(others[0].begin(), others[0].begin() + 8)}, others[0], ""},
        {"unnamed by hex", Ref::Name{unnamed_hex.substr(0, 12)}, others[3], ""},
        {"names differing in capitals", Ref::Name{"Phone"}, {},
         "several devices match \"Phone\"; use the key shown by `velkaron devices`"},
        {"no match", Ref::Name{"nobody"}, {}, "no device called \"nobody\"; see `velkaron devices`"},
        {"empty", Ref::Name{""}, {}, "no device called \"\"; see `velkaron devices`"},
    };
    for (const auto& c : cases) {
        auto found = control::find_device(*hub, c.ref);
        if (c.key) {
            ASSERT_TRUE(found) << c.what << ": " << found.error().full();
            EXPECT_EQ(found->key, *c.key) << c.what;
        } else {
            ASSERT_FALSE(found) << c.what;
            EXPECT_EQ(found.error().full(), c.refusal) << c.what;
        }
    }
    EXPECT_EQ(control::find_device(*hub, Ref::Name{unnamed_hex})->name, account::short_key(others[3]));
}

TEST_F(ControlDevices, Renaming) {
    // The rows run in order on one hub and mostly refer to the device as laptop, so the row that
    // really changes its name has to stay last. "Phone" is refused although no device is spelled
    // that way, since names are compared without regard to capitals, while "Laptop" is accepted
    // because a device's own name does not count as another's.
    struct Case {
        const char* what;
        Ref ref;
        std::string name;
        std::string refusal;  // empty: renamed
    } cases[] = {
        {"empty", Ref::Name{"laptop"}, "  ", "a name cannot be empty"},
        {"tab", Ref::Name{"laptop"}, "a\tb", "a device's name is one line"},
        {"line feed", Ref::Name{"laptop"}, "a\nb", "a device's name is one line"},
        {"another's name", Ref::Name{"laptop"}, "Phone", "another of your devices is called \"Phone\""},
        {"no record", Ref::Name{velkaron_interface::hex(others[3])}, "Tablet",
         "that device is not named in your account yet; try again once it has synced"},
        {"the same name", Ref::Name{"laptop"}, "Laptop", ""},
        {"a new name", Ref::Name{"laptop"}, " Travel laptop ", ""},
    };
    for (const auto& c : cases) {
        auto renamed = control::rename_device(*hub, c.ref, c.name);
        if (c.refusal.empty()) {
            ASSERT_TRUE(renamed) << c.what << ": " << renamed.error().full();
            // Both rows that succeed rename the laptop, so the key can be fixed here. A row that
            // renames another device would need its own key in the table.
            EXPECT_EQ(renamed->key, velkaron_interface::short_id(others[0]));
            EXPECT_EQ(renamed->name, std::string(velkarond::trim(c.name)));
        } else {
            ASSERT_FALSE(renamed) << c.what;
            EXPECT_EQ(renamed.error().full(), c.refusal) << c.what;
        }
    }
    // Reads the name back from the core rather than from the reply, which shows that the change
    // was stored and that the refused rows left nothing behind.
    EXPECT_EQ(hub->core()->device_names().at(others[0]), "Travel laptop");

    // Through request 12: the missing device is reported before the name.
    auto c = client();
    EXPECT_EQ(ask(c, request(table::DeviceRenameArgs{})), (Replied{1, "missing argument device"}));
    table::DeviceRenameArgs only_device;
    only_device.device = velkaron_interface::typed::Reference::text("laptop");
    // The refusal is about the missing name and not about the device, although that device has
    // just been renamed to Travel laptop.
    EXPECT_EQ(ask(c, request(only_device)), (Replied{1, "missing argument name"}));
}

// Needs no hub, hence a plain TEST. Absent and blank texts both give no name, and a line feed is
// refused. A tab inside is kept, so " a\tb " becomes "a\tb", although rename_device refuses the
// same text.
TEST(ControlDevicesNames, AGivenName) {
    using R = std::expected<std::optional<std::string>, velkarond::control::Failure>;
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> name;
        bool refused;
    } cases[] = {
        {std::nullopt, std::nullopt, false}, {"", std::nullopt, false},        {" \t ", std::nullopt, false},
        {" a\tb ", "a\tb", false},           {"a\nb", std::nullopt, true},      {"Desk", "Desk", false},
    };
    for (const auto& c : cases) {
        // There are two layers: the outer expected tells whether the text was refused, the inner
        // optional whether a name was given. !given looks at the outer one only, so a blank text
        // counts as accepted.
        const R given = control::device_name_given(c.text);
        ASSERT_EQ(!given, c.refused) << c.text.value_or("(none)");
        if (given) {
            EXPECT_EQ(*given, c.name);
        } else {
            EXPECT_EQ(given.error().full(), "a device's name is one line");
        }
    }
}

TEST_F(ControlDevices, PinsAndRetention) {
    // Three spellings of one path. Slashes at either end are dropped, so the second and third
    // calls must find a/b already pinned and leave a single entry.
    for (const char* path : {"a/b", "/a/b/", "//a/b"}) {
        auto pinned = control::pin(*hub, path, true);
        ASSERT_TRUE(pinned);
        EXPECT_EQ(pinned->path, "a/b");
        EXPECT_FALSE(pinned->on_demand);
    }
    EXPECT_EQ(hub->config()->pins, (std::vector<std::string>{"a/b"}));
    // Taking away a pin that was never set succeeds and leaves the list alone; the reply still
    // carries the path without its trailing slash.
    auto unpinned = control::pin(*hub, "x/y/", false);
    ASSERT_TRUE(unpinned);
    EXPECT_EQ(unpinned->path, "x/y");
    EXPECT_EQ(hub->config()->pins, (std::vector<std::string>{"a/b"}));
    EXPECT_NE(read_file(paths.config()).find("a/b"), std::string::npos);

    // Taken after the pins were written, so that each refused mode can be shown to leave the file
    // on disk unchanged byte for byte, not just the value in memory.
    const std::string saved = read_file(paths.config());
    // The mode must match exactly: neither a capital letter nor a left-out hyphen is forgiven.
    for (const char* mode : {"Full", "ondemand", ""}) {
        auto refused = control::set_retention(*hub, mode);
        ASSERT_FALSE(refused) << mode;
        EXPECT_EQ(refused.error().full(), "retention is `full` or `on-demand`");
        EXPECT_EQ(hub->config()->retention, "full");
        EXPECT_EQ(read_file(paths.config()), saved) << mode;
    }
    auto c = client();
    EXPECT_EQ(ask(c, request(table::RetentionArgs{})), (Replied{1, "missing argument mode"}));
    EXPECT_EQ(ask(c, request(table::PinArgs{})), (Replied{1, "missing argument path"}));
    table::RetentionArgs on_demand;
    on_demand.mode = "on-demand";
    send(c, request(on_demand));
    auto reply = velkaron_interface::typed::read_reply_into<table::RetentionReply>("retention", message(c));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->retention, "on-demand");
    // The same pin reported on_demand as false earlier, while retention was full; the flag follows
    // the retention in force when pin is called.
    EXPECT_TRUE(control::pin(*hub, "a/b", true)->on_demand);
    EXPECT_NE(read_file(paths.config()).find("on-demand"), std::string::npos);
}

TEST_F(ControlDevices, HeldSpacesByReference) {
    const std::string account_hex = velkaron_interface::hex(account_id);
    const std::string files_hex = velkaron_interface::hex(files_id);
    // Counts the leading digits the two ids share; one digit more is the shortest prefix that
    // tells them apart. If the ids began 3f and 3a, common would be 1 and the prefix 3f. The loop
    // has no bound of its own and ends because the ids differ.
    std::size_t common = 0;
    while (account_hex[common] == files_hex[common]) ++common;
    const std::string prefix = account_hex.substr(0, common + 1);
    // A blank reference is trimmed to nothing, which is why nothing stands between "with" and the
    // colon in its refusal. "zz" holds no hex digit, so it cannot be the start of an id.
    struct Case {
        const char* what;
        Ref ref;
        std::optional<Key32> id;
        std::string refusal;
    } cases[] = {
        {"a prefix in capitals between spaces", Ref::Name{" " + upper(prefix) + " "}, account_id, ""},
        {"all 64 digits", Ref::Name{files_hex}, files_id, ""},
        {"the id's bytes", Ref::Id{velkaron_interface::typed::Bytes(files_id.begin(), files_id.end())}, files_id, ""},
        {"empty", Ref::Name{" "}, {}, "more than one space held here starts with : give more of its id"},
        {"not held", Ref::Name{"zz"}, {}, "no space held here has the id zz"},
    };
    for (const auto& c : cases) {
        auto found = control::space_held_ref(*hub, c.ref);
        if (c.id) {
            ASSERT_TRUE(found) << c.what << ": " << found.error().full();
            EXPECT_EQ(*found, *c.id) << c.what;
        } else {
            ASSERT_FALSE(found) << c.what;
            EXPECT_EQ(found.error().full(), c.refusal) << c.what;
        }
    }
    // With one space held, an empty reference still names none.
    auto kept = hub->core()->holders.extract(files_id);
    auto alone = control::space_held_ref(*hub, Ref::Name{""});
    // The holder is put back before the assertions, because a failed ASSERT returns from the test
    // at once and would leave the hub without its files space.
    hub->core()->holders.insert(std::move(kept));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().full(), "more than one space held here starts with : give more of its id");
}

// A file changed here and on the laptop at once: one conflict with both
// versions and a copy at the top of the tree named by its shown name.
TEST_F(ControlDevices, ConflictsAndTheDebugTree) {
    using files::Content;
    std::vector<velkarond::core::SpaceOp> create;
    create.push_back(files::create_file(files::NodeId{}, "notes.txt", Content::inline_bytes({'a'}), 0644, std::nullopt));
    auto written = hub->write_and_push(files_id, std::move(create));
    ASSERT_TRUE(written);
    // The node's id comes from the entry that created it and the operation's position in that
    // entry, so it can be known only after the write.
    const files::NodeId node = files::created_node(written->front(), 0);
    std::vector<velkarond::core::SpaceOp> change;
    // The three contents have different lengths, 1, 2 and 3 bytes, so the sizes alone show later
    // which version is which.
    change.push_back(files::set_content(node, Content::inline_bytes({'b', 'b'})));
    ASSERT_TRUE(hub->write_and_push(files_id, std::move(change)));
    {
        auto core = hub->core();
        auto& holder = core->holders.at(files_id);
        // Read after this device's own change and handed to write_concurrent, so that the laptop's
        // change neither follows nor replaces it. The fork shows up below as at least two heads.
        const auto heads = holder.space->heads();
        velkarond::core::Ops theirs;
        theirs.push_back(files::set_content(node, Content::inline_bytes({'c', 'c', 'c'})));
        auto wrote = holder.write_concurrent(*core->identity, other_keys[0], heads, std::move(theirs));
        ASSERT_TRUE(wrote) << wrote.error().message();
        core->settle(files_id);
    }
    auto listed = control::conflict_list(*hub);
    ASSERT_TRUE(listed) << listed.error().full();
    ASSERT_EQ(listed->size(), 1u);
    const auto& conflict = listed->front();
    EXPECT_EQ(conflict.path, "notes.txt");
    EXPECT_FALSE(conflict.delete_conflict);
    std::vector<std::pair<std::string, std::uint64_t>> versions;
    for (const auto& v : conflict.versions) {
        versions.emplace_back(v.device, v.size.value_or(0));
        EXPECT_TRUE(v.time);
        EXPECT_FALSE(v.current);
        EXPECT_FALSE(v.by);
    }
    // The order of the versions is not part of what is tested, so they are sorted first. The
    // 1-byte content both sides started from must not appear among them.
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::pair<std::string, std::uint64_t>>{{"Desk", 2}, {"Laptop", 3}}));
    ASSERT_EQ(conflict.copies.size(), 1u);
    EXPECT_EQ(conflict.copies[0].find('/'), std::string::npos) << conflict.copies[0];
    EXPECT_NE(conflict.copies[0], "notes.txt");

    auto tree = control::debug_tree(*hub);
    ASSERT_TRUE(tree) << tree.error().full();
    // What is needed from the space is copied out while core is held, so the comparisons below
    // work on their own data.
    std::vector<Key32> heads;
    std::optional<std::array<std::uint8_t, 16>> epoch;
    velkaron_encoding::value::Record canonical;
    velkaron_space::entry::NodeKind kind = velkaron_space::entry::NodeKind::uint(0);
    {
        auto core = hub->core();
        const auto& space = *core->holders.at(files_id).space;
        heads = space.heads();
        if (space.epoch()) epoch = space.epoch()->epoch;
        canonical = space.state().canonical();
        kind = space.state().kind();
    }
    // With a single head, the ascending and descending lists would be the same and the check that
    // order matters would fail.
    ASSERT_GE(heads.size(), 2u);
    // The digest is taken over the heads in ascending order, so that two devices with the same
    // heads get the same value whatever order they hold them in.
    std::sort(heads.begin(), heads.end());
    const std::vector<Key32> descending(heads.rbegin(), heads.rend());
    // The spans only point into descending and heads, so both vectors must stay alive and
    // unchanged until the digests are taken.
    std::vector<std::span<const std::uint8_t>> reversed(descending.begin(), descending.end());
    std::vector<std::span<const std::uint8_t>> sorted(heads.begin(), heads.end());
    const auto digest = velkaron_crypto::derive::hash_parts(sorted);
    EXPECT_TRUE(std::equal(tree->heads.begin(), tree->heads.end(), digest.begin()));
    // Shows that the digest does depend on the order, without which the match above would say
    // nothing about sorting.
    EXPECT_FALSE(std::equal(tree->heads.begin(), tree->heads.end(),
                            velkaron_crypto::derive::hash_parts(reversed).begin()));
    // Both sides are optional, so a space without an epoch must be reported as having none.
    EXPECT_EQ(tree->epoch, epoch);
    // Another core that folded the same operations has the same state.
    auto again = velkaron_space::state::State::from_canonical(kind, canonical);
    ASSERT_TRUE(again);
    const auto state = velkaron_crypto::derive::hash(again->canonical().encode());
    ASSERT_TRUE(tree->state);
    EXPECT_TRUE(std::equal(tree->state->begin(), tree->state->end(), state.begin()));
    EXPECT_FALSE(tree->mounted);
    EXPECT_TRUE(tree->items.empty());

    table::StatusReply shown = control::status_reply(*hub);
    EXPECT_EQ(shown.conflicts, 1u);

    // Request 132, one conflict a page.
    auto c = client();
    table::ConflictsArgs one;
    // The limit equals the number of conflicts: a page that is full but also the last must not
    // claim that more follow.
    one.limit = 1;
    send(c, request(one));
    auto page = velkaron_interface::typed::read_reply_into<table::ConflictsReply>("conflicts", message(c));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->conflicts.size(), 1u);
    EXPECT_FALSE(page->more);
}

// A chain longer than 10,000 names gives the 10,000 nearest the node.
TEST(ControlDevicesPaths, ALongChainIsCut) {
    using namespace velkaron_space::testing;
    TestSpace space;
    const Writer w = Writer::make(1);
    velkaron_space::state::State state(space.kind());
    // Accepts every writer as an admin, so that no entry is turned down for lack of power and the
    // test is about paths alone.
    const velkaron_space::state::AdminTest admin = [](const Id32&) { return true; };
    const auto genesis = space.genesis(w, {});
    space.put(genesis);
    ASSERT_TRUE(velkaron_space::state::State::append(state, space.graph, genesis, admin));
    // Each entry names the one before it as its sole parent, which keeps the history a single
    // line. It is put into the graph before it is appended to the state.
    Id32 last = genesis.id();
    files::NodeId parent{};
    EXPECT_EQ(control::node_path(state, parent), "");
    // Creates n0 to n10000, each inside the one before: 10,001 names, one more than a path may
    // hold.
    for (int i = 0; i < 10'001; ++i) {
        const auto e = space.make(w, {last}, {create(parent, "n" + std::to_string(i))});
        space.put(e);
        ASSERT_TRUE(velkaron_space::state::State::append(state, space.graph, e, admin));
        last = e.id();
        parent = files::created_node(e.id(), 0);
        ASSERT_TRUE(state.node(parent)) << i;
        // A chain below the limit is given whole, starting at the top.
        if (i == 2) {
            EXPECT_EQ(control::node_path(state, parent), "n0/n1/n2");
        }
    }
    const std::string path = control::node_path(state, parent);
    // 10,000 names are joined by 9,999 slashes. The name dropped is n0, the one farthest from the
    // node, so the path begins at n1 and still ends at n10000.
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 9'999);
    EXPECT_TRUE(path.starts_with("n1/n2/"));
    EXPECT_TRUE(path.ends_with("/n10000"));
}

}  // namespace
