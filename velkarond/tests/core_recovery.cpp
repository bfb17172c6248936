// Recovery words and signers, the entries of a recovered and of a restoring
// device, and what a recovered person's new device owns here.

#include <iterator>
#include <mutex>
#include <sstream>

#include "velkarond/store/recovered.hpp"
#include "velkarond/store/recovery_words.hpp"
#include "velkarond/tests/recovered_bob.hpp"

namespace {

namespace recovery = velkarond::recovery;
using velkaron_crypto::bip39::RecoveryPhrase;

// The phrase's words with the word at `index` replaced.
std::string words_of(const RecoveryPhrase& phrase, std::optional<std::size_t> drop = {},
                     std::optional<std::pair<std::size_t, std::string>> swap = {}) {
    std::istringstream in(std::string(phrase.to_words().view()));
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    if (swap) words[swap->first] = swap->second;
    if (drop) words.erase(words.begin() + static_cast<std::ptrdiff_t>(*drop));
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

class CoreRecovery : public RecoveredBob {
  protected:
    std::mutex lock;
};

TEST_F(CoreRecovery, WordsAreReadAndRefusedInPlainWords) {
    core::Core c = with({});
    struct Case {
        const char* what;
        std::string words;
        std::string refusal;
    };
    const RecoveryPhrase& own = me.created.phrase;
    const Case cases[] = {
        {"another identity's", words_of(RecoveryPhrase::generate()),
         "these are not your recovery words: they are real recovery words, but not the ones for your identity"},
        {"23 words", words_of(own, 5), "that is 23 words; there are 24"},
        {"a misspelt third word", words_of(own, std::nullopt, std::pair<std::size_t, std::string>{2, "zzzq"}),
         "word 3 is not a recovery word; check its spelling"},
    };
    for (const Case& k : cases) {
        auto root = recovery::root_from_words(lock, c, k.words);
        ASSERT_FALSE(root) << k.what;
        EXPECT_EQ(root.error().message(), k.refusal) << k.what;
    }
    auto root = recovery::root_from_words(lock, c, std::string(own.to_words().view()));
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->public_key(), own.root_signing_key().public_key());
    EXPECT_EQ(recovery::root_from_words(lock, core::Core{}, std::string(own.to_words().view())).error().message(),
              "this device does not belong to anyone");
}

TEST_F(CoreRecovery, TheSignerOfEachRule) {
    me.add_second();
    core::Core admin = with({});
    const std::string words(me.created.phrase.to_words().view());
    auto message = [](const auto& r) { return r ? std::string() : recovery::message(r.error()); };
    auto needs_words = [](const auto& r) { return !r && std::holds_alternative<recovery::NeedsWords>(r.error()); };

    auto add = recovery::signer(lock, admin, std::nullopt, recovery::Rule::adding_device());
    ASSERT_TRUE(add);
    EXPECT_TRUE(std::holds_alternative<recovery::DeviceSigns>(*add));
    auto guardians_named = recovery::signer(lock, admin, std::nullopt, recovery::Rule::first_guardians());
    EXPECT_TRUE(needs_words(guardians_named));
    EXPECT_EQ(message(guardians_named), "your first guardians are named with your recovery words");
    auto with_words = recovery::signer(lock, admin, words, recovery::Rule::first_guardians());
    ASSERT_TRUE(with_words);
    ASSERT_TRUE(std::holds_alternative<velkaron_crypto::sign::SigningKey>(*with_words));
    EXPECT_EQ(std::get<velkaron_crypto::sign::SigningKey>(*with_words).public_key(), me.log().root_key());
    // Wrong words are refused, and not as a want of words.
    auto wrong = recovery::signer(lock, admin, words_of(me.created.phrase, 0), recovery::Rule::first_guardians());
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(needs_words(wrong));

    auto remove_admin = recovery::signer(lock, admin, std::nullopt, recovery::Rule::removing_device(2, "laptop"));
    EXPECT_TRUE(needs_words(remove_admin));
    EXPECT_EQ(message(remove_admin), "laptop, is an admin device: no device can remove it");
    EXPECT_TRUE(recovery::signer(lock, admin, words, recovery::Rule::removing_device(2, "laptop")));
    EXPECT_TRUE(recovery::signer(lock, admin, std::nullopt, recovery::Rule::removing_device(1, "phone")));
    EXPECT_TRUE(recovery::signer(lock, admin, std::nullopt, recovery::Rule::removing_device(0, "gone")));

    // The second device has device power only.
    core::Core phone = core::Core::load(paths, std::make_shared<const velkarond::keys::Keys>(keys_of(me.second)), ops).value();
    auto by_phone = recovery::signer(lock, phone, std::nullopt, recovery::Rule::removing_device(1, "phone"));
    EXPECT_EQ(message(by_phone), "this device cannot remove phone (it is not an admin device)");
    EXPECT_EQ(message(recovery::signer(lock, phone, std::nullopt, recovery::Rule::adding_device())),
              "this device cannot add devices (it is not an admin device)");
}

TEST_F(CoreRecovery, ARecoveredDeviceAndWhatItOwns) {
    add_kept();
    // Spaces bob started from his first device, which the recovery forgets;
    // in one of them a device of his that stays wrote after the start.
    Written rel = relationship_of(bob, me);
    Written unwitnessed = shared(bob, 4, {&bob, &me},
                                 {SpaceOp::add_member(bob.id(), 3), SpaceOp::add_member(me.id(), 1)});
    Written witnessed = shared(bob, 4, {&bob, &me},
                               {SpaceOp::add_member(bob.id(), 3), SpaceOp::add_member(me.id(), 1)});
    know(witnessed, {&me, &bob});
    write(witnessed, bob, {}, 2, &kept_device);
    add_contact(bob, rel.id());
    recover_bob();

    // Only with the root the recovery named, once it is in effect.
    EXPECT_EQ(core::recovered_entries(bob.log(), keys_of(new_device), bob.created.phrase.root_signing_key())
                  .error()
                  .message(),
              "the recovery is not in effect on that device yet: your guardians have not all confirmed it, or "
              "their confirmations have not reached it");
    auto entries = core::recovered_entries(bob.log(), keys_of(new_device), new_root);
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 2u);
    for (const auto& e : *entries) {
        auto decoded = IdentityEntry::decode(e.bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->id(), e.id);
        ASSERT_TRUE(bob.created.log.insert(*decoded));
    }
    const auto state = bob.log().state();
    EXPECT_EQ(state->power(new_device.signing.public_key()), 2);
    EXPECT_EQ(state->encryption_key->entry, (*entries)[1].id);

    core::Core c = with({&rel, &unwitnessed, &witnessed}, {&bob});
    const core::Id fresh = new_device.signing.public_key();
    EXPECT_TRUE(c.recovered_owns(bob.id(), fresh, rel.id()));
    EXPECT_TRUE(c.recovered_owns(bob.id(), fresh, unwitnessed.id()));
    // Witnessed since by another device: no longer work of the lost device alone.
    EXPECT_FALSE(c.recovered_owns(bob.id(), fresh, witnessed.id()));
    // A key added under the older root owns nothing, though the recovery kept it.
    EXPECT_FALSE(c.recovered_owns(bob.id(), kept_device.signing.public_key(), rel.id()));
    EXPECT_FALSE(c.recovered_owns(carol.id(), fresh, rel.id()));
}

TEST_F(CoreRecovery, ARestoringDeviceIsAddedWithTheWords) {
    // This device joins bob's identity: the entries arrive before it belongs.
    const auto fresh = velkaron_identity::log::DeviceKeys::generate();
    core::Core c = core::Core::load(paths, std::make_shared<const velkarond::keys::Keys>(keys_of(fresh)), ops).value();
    ASSERT_FALSE(c.identity);
    ASSERT_TRUE(c.ingest_identity(bob.entries(), bob.id()));
    EXPECT_EQ(c.add_restoring_device(bob.id(), RecoveryPhrase::generate()).error().message(),
              "these recovery words are not in that device's identity log");
    EXPECT_EQ(c.add_restoring_device(carol.id(), bob.created.phrase).error().message(),
              "that device did not send the identity log");
    auto added = c.add_restoring_device(bob.id(), bob.created.phrase);
    ASSERT_TRUE(added) << added.error().message();
    auto entry = IdentityEntry::decode(added->bytes);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->signer(), bob.log().root_key());
    ASSERT_TRUE(bob.created.log.insert(*entry));
    EXPECT_EQ(bob.log().state()->power(fresh.signing.public_key()), 2);
}

}  // namespace
