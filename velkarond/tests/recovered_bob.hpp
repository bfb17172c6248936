#pragma once
// Bob's identity recovered through one guardian onto a new device, for the
// tests of what another person's device makes of it: his first device is
// removed, and a device added under his first root is kept.

#include "identity/guardians.hpp"
#include "velkarond/tests/core_people.hpp"

namespace {

class RecoveredBob : public CorePeople {
  protected:
    // A device of bob's added under his first root, which the recovery keeps.
    void add_kept() {
        const auto old_root = bob.created.phrase.root_signing_key();
        kept_added = bob.created.log
                         .add_key(old_root, kept_device.request(bob.id(), Power::Device), &bob.created.identity_key)
                         ->id();
    }
    // bob's identity recovered through one guardian onto a new device.
    void recover_bob() {
        namespace guardians = velkaron_identity::guardians;
        const auto old_root = bob.created.phrase.root_signing_key();
        auto policy = guardians::set_guardians(bob.created.log, old_root,
                                               std::vector<guardians::Guardian>{{guard.id(), guardian_key.public_key()}},
                                               1, 0, true, &bob.created.identity_key);
        ASSERT_TRUE(policy) << policy.error().message();
        // A kept key's state names the smaller of its adding entries: the
        // decision is made to sort after the add, which stays the one named.
        std::optional<IdentityEntry> decision;
        do {
            new_root = velkaron_crypto::bip39::RecoveryPhrase::generate().root_signing_key();
            auto made = guardians::recover_entry(bob.log(), guardians::recovery_parents(bob.log()), new_root,
                                                 {kept_device.signing.public_key()}, new_device.hybrid.public_key(),
                                                 policy->id(), std::nullopt);
            ASSERT_TRUE(made);
            decision = *made;
        } while (decision->id() < kept_added);
        ASSERT_TRUE(bob.created.log.insert(*decision));
        const auto rec = *guardians::recovery_of(*decision);
        auto record = guardians::guardian_record(bob.log(), *guardians::policy(bob.log(), policy->id()), guard.id(),
                                                 std::span(&guardian_key, 1));
        ASSERT_TRUE(record);
        auto sealed = guardians::seal_share(bob.log(), rec, *record->share);
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(guard.created.log.append(
            guard.device.signing,
            {velkaron_identity::log::IdentityOp::confirm(decision->id(), record->position, record->salt, *sealed)}));
        for (const auto& e : guard.log().entries()) (void)bob.created.log.attach(e);
        ASSERT_EQ(bob.log().state()->power(new_root.public_key()), 3);
        ASSERT_EQ(bob.log().state()->keys.at(kept_device.signing.public_key()).entry, kept_added);
    }

    core::Id kept_added{};

    Person guard;
    velkaron_crypto::hybrid::HybridKeyPair guardian_key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    velkaron_identity::log::DeviceKeys new_device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::DeviceKeys kept_device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_crypto::sign::SigningKey new_root = velkaron_crypto::bip39::RecoveryPhrase::generate().root_signing_key();
};

}  // namespace
