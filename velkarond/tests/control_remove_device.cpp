// Removing a device on one hub of an identity of four devices (A and B
// admins, C and D ordinary devices), the hub being A or C: the refusals in
// the order the request checks them, removals signed by the device or by
// the root key from the words, and the account forgetting the device.
#include <fstream>
#include <string>

#include "identity/log.hpp"
#include "interface/typed/message.hpp"
#include "space/account.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/control_hub.hpp"
#include "velkarond/tests/log_records.hpp"

namespace {

namespace remove_device_test {

namespace account = velkaron_space::account;
using Key32 = std::array<std::uint8_t, 32>;
using velkaron_identity::log::Power;

enum Who : std::size_t { A, B, C, D };

class RemoveDevice : public ControlHub {
  protected:
    // The hub runs as device `me`.
    void start_as(Who me) {
        ASSERT_TRUE(velkarond::format::write(paths.data_dir));
        std::vector<velkaron_identity::log::DeviceKeys> device;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto at = i == me ? paths.device_key() : others.path() / ("device" + std::to_string(i) + ".key");
            auto k = velkarond::keys::Keys::load_or_create(at);
            ASSERT_TRUE(k);
            keys[i] = k->device.signing.public_key();
            device.push_back(std::move(k->device));
        }
        auto created = velkaron_identity::log::IdentityLog::create(device[A]);
        ASSERT_TRUE(created);
        const Power powers[] = {Power::Admin, Power::Admin, Power::Device, Power::Device};
        for (std::size_t i = B; i <= D; ++i)
            ASSERT_TRUE(created->log.add_key(device[A].signing, device[i].request(created->log.id(), powers[i]),
                                             &created->identity_key));
        root = created->phrase.root_signing_key().public_key();
        words = std::string(created->phrase.to_words().view());
        {
            std::ofstream out(paths.identity_log(), std::ios::binary | std::ios::trunc);
            const auto bytes = framed(velkarond::core::log_bytes(created->log));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        ControlHub::SetUp();
        ASSERT_TRUE(hub);
        auto settings = *hub->config();
        settings.name = me == A ? "Desk" : "Sea";
        hub->config()->name = settings.name;
        ASSERT_TRUE(velkarond::setup::create_spaces(*hub->core(), *hub->keys, settings, "Ada"));
        account_id = *hub->core()->account_id();
        files_id = *hub->core()->files_id();
        std::vector<velkarond::core::SpaceOp> ops;
        if (me != A) ops.push_back(account::create_device(keys[A], "Desk", false, false));
        // No name here is all hex digits: a name like "Bee" also matches a key that starts with
        // those letters, which one random key in a thousand does.
        ops.push_back(account::create_device(keys[B], "Bay", false, false));
        if (me != C) ops.push_back(account::create_device(keys[C], "Sea", false, false));
        ASSERT_TRUE(hub->write_and_push(account_id, std::move(ops)));
        const auto spaces = account::spaces(account_state());
        const auto files_record = std::ranges::find(spaces, files_id, &account::SpaceRecord::space);
        ASSERT_NE(files_record, spaces.end());
        ASSERT_TRUE(hub->write_and_push(
            account_id, {account::create_placement(files_record->node, keys[C], 0, std::nullopt, false)}));
    }
    void SetUp() override {}

    velkaron_space::state::State account_state() { return hub->core()->account()->space->state(); }
    bool account_names(const Key32& device) {
        const auto state = account_state();
        for (const auto& d : account::devices(state))
            if (d.key == device) return true;
        for (const auto& s : account::spaces(state))
            for (const auto& p : s.placements)
                if (p.device == device) return true;
        return false;
    }

    std::expected<table::RemoveDeviceReply, Replied> remove(std::optional<std::string> who, bool lost = false,
                                                            std::optional<std::string> with = std::nullopt) {
        table::RemoveDeviceArgs args;
        if (who) args.who = velkaron_interface::typed::Reference::text(*who);
        if (lost) args.lost = true;
        if (with) args.words = velkaron_crypto::bip39::SecretText(std::string(*with));
        auto c = client();
        send(c, request(args));
        const auto m = message(c);
        auto read = velkaron_interface::typed::read_reply_into<table::RemoveDeviceReply>("remove-device", m);
        if (read) return std::move(*read);
        return std::unexpected(replied(m));
    }
    // The signer of the entry that took the device out.
    std::optional<Key32> removed_by(const Key32& device) {
        auto c = hub->core();
        const auto state = c->identity->log.state();
        if (!state->is_removed(device)) return std::nullopt;
        for (const auto& e : c->identity->log.entries()) {
            for (const auto& op : e.ops()) {
                const auto* removal = op.get_if<velkaron_identity::entry::OpBody::RemoveKey>();
                if (removal && removal->key == device) return e.signer();
            }
        }
        return std::nullopt;
    }

    TempDir others;
    std::array<Key32, 4> keys{};
    Key32 root{};
    std::string words;
    Key32 account_id{};
    Key32 files_id{};
    std::string other_words = std::string(velkaron_crypto::bip39::RecoveryPhrase::generate().to_words().view());
};

Replied plain(std::string text) { return {1, std::move(text)}; }
Replied needs_words(std::string text) { return {velkaron_interface::typed::STATUS_NEEDS_WORDS, std::move(text)}; }

constexpr const char* not_theirs =
    "these are not your recovery words: they are real recovery words, but not the ones for your identity";

TEST_F(RemoveDevice, RefusalsOnAnAdminInTheirOrder) {
    start_as(A);
    struct Case {
        const char* what;
        std::optional<std::string> who;
        std::optional<std::string> words;
        Replied refused;
    } cases[] = {
        {"no who", std::nullopt, std::nullopt, plain("missing argument who")},
        {"nobody", "nobody", std::nullopt, plain("no device called \"nobody\"; see `velkaron devices`")},
        {"this device, even with words", "Desk", words, plain("this is the device you are using; remove it from "
                                                              "another of your devices")},
        {"an admin without words", "Bay", std::nullopt, needs_words("Bay, is an admin device: no device can remove it")},
        {"an admin with other words", "Bay", other_words, plain(not_theirs)},
    };
    for (const auto& c : cases) {
        auto got = remove(c.who, false, c.words);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.refused) << c.what;
        EXPECT_FALSE(hub->core()->identity->log.state()->is_removed(keys[B])) << c.what;
    }
    auto removed = remove("Bay", false, words);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->name, "Bay");
    EXPECT_EQ(removed_by(keys[B]), root);
    EXPECT_FALSE(account_names(keys[B]));
}

TEST_F(RemoveDevice, AnOrdinaryDeviceNeedsTheWords) {
    start_as(C);
    const std::string d = account::short_key(keys[D]);
    auto got = remove(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), needs_words("this device cannot remove " + d + " (it is not an admin device)"));
    got = remove(d, false, other_words);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), plain(not_theirs));
    auto removed = remove(d, false, words);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->name, d);
    EXPECT_EQ(removed->dropped, 0u);
    EXPECT_EQ(removed_by(keys[D]), root);
}

TEST_F(RemoveDevice, AnAdminRemovesADeviceAndTheAccountForgetsIt) {
    start_as(A);
    ASSERT_TRUE(account_names(keys[C]));
    const auto before = hub->core()->identity->log.state()->encryption_key;
    auto removed = remove("sea");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->name, "Sea");
    EXPECT_EQ(removed->dropped, 0u);
    EXPECT_EQ(removed_by(keys[C]), keys[A]);
    EXPECT_FALSE(account_names(keys[C]));
    const auto after = hub->core()->identity->log.state()->encryption_key;
    ASSERT_TRUE(after);
    EXPECT_NE(before, after) << "a new identity encryption key";
    EXPECT_FALSE(hub->core()->identity->key_pairs.empty());
    EXPECT_EQ(hub->core()->identity->key_pairs.front().public_key(), after->key);

    // Lost: the removal of a lost key, and nothing to remove twice.
    const std::string d = account::short_key(keys[D]);
    removed = remove(d, true);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed_by(keys[D]), keys[A]);
    auto again = remove(d);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 1u);
}

// The entries this device wrote in the account that delete a node.
std::size_t deleting_entries(velkarond::daemon::Daemon& hub, const Key32& account_id) {
    auto core = hub.core();
    const auto* holder = core->account();
    std::size_t n = 0;
    for (const auto& written : core->entries_by(account_id, hub.keys->signing->public_key())) {
        const auto* e = holder && holder->space ? holder->space->entry(written.id) : nullptr;
        if (e && std::ranges::any_of(e->ops(), [](const auto& op) {
                return op.body().template is<velkaron_space::entry::SpaceOpBody::Delete>();
            }))
            ++n;
    }
    return n;
}

// D has no device record and no placement: the account gets no deletion
// (the spaces' rotation may still write there).
TEST_F(RemoveDevice, ADeviceTheAccountHasNoRecordsOfDeletesNothingThere) {
    start_as(A);
    ASSERT_FALSE(account_names(keys[D]));
    const auto before = deleting_entries(*hub, account_id);
    auto removed = remove(account::short_key(keys[D]), true);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed_by(keys[D]), keys[A]);
    EXPECT_EQ(deleting_entries(*hub, account_id), before);
    // C's records go in one entry.
    removed = remove("sea", true);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(deleting_entries(*hub, account_id), before + 1);
}

// Held light here, the account keeps C's records: no deletion is written.
TEST_F(RemoveDevice, AnAccountHeldLightDeletesNothing) {
    start_as(A);
    {
        auto core = hub->core();
        auto light = core->go_light(account_id);
        ASSERT_TRUE(light) << light.error().message();
        ASSERT_TRUE(core->account()->space->light());
    }
    ASSERT_TRUE(account_names(keys[C]));
    const auto before = deleting_entries(*hub, account_id);
    auto removed = remove("sea");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed_by(keys[C]), keys[A]);
    EXPECT_EQ(deleting_entries(*hub, account_id), before);
    EXPECT_TRUE(account_names(keys[C]));
}

}  // namespace remove_device_test

}  // namespace
