/*
 * Builds the logs and entries in memory in a single call, and later steps depend on earlier ones.
 * Three guards are created and named in the person's log, that log is grown to its size, and only
 * then is the recover entry made from it. The guards' acts name that entry, so they come after it,
 * and each guard's log is turned into bytes once its acts are in. Checked steps that fail abort
 * the process instead of returning an error.
 */
#pragma once
// What a recovery helper gathers for a person with three guardians at
// threshold two: the person's log (with `size` entries in all), the
// guardians' own logs with their acts on the recovery, and the recover
// entry a new device built; `endorsed` guardians endorse, the first
// `confirmed` of them confirm too.

#include <cstdlib>
#include <memory>
#include <vector>

#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/store/other_log.hpp"

namespace recovering_guarded {

using velkarond::recovering::Bytes;
using velkarond::recovering::Key32;
namespace ig = velkaron_identity::guardians;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::IdentityOp;

// `person` is the id of the person's log. The encoded `recover` entry is handed out apart from
// `gathered`, whose `carried` holds the bytes of the logs.
struct Guarded {
    Key32 person{};
    velkarond::recovering::Gathered gathered;
    Bytes recover;
};

inline Guarded guarded(std::size_t size, std::size_t endorsed, std::size_t confirmed) {
    struct Member {
        DeviceKeys device = DeviceKeys::generate();
        // Made from `device`, so it must stay declared after it: members are initialised in order
        // of declaration.
        Created created = *IdentityLog::create(device);
        velkaron_crypto::hybrid::HybridKeyPair key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    };
    Member person;
    std::vector<std::unique_ptr<Member>> guards;
    std::vector<ig::Guardian> named;
    for (int i = 0; i < 3; ++i) {
        guards.push_back(std::make_unique<Member>());
        named.push_back({guards.back()->created.log.id(), guards.back()->key.public_key()});
    }
    auto& log = person.created.log;
    const auto root = person.created.phrase.root_signing_key();
    auto set = ig::set_guardians(log, root, named, 2, 0, true, &person.created.identity_key);
    if (!set) std::abort();
    // Counts the entries already there, so a `size` below that adds nothing and the log stays
    // longer than asked.
    while (log.entries().size() < size) {
        auto added = log.add_key(person.device.signing,
                                 DeviceKeys::generate().request(log.id(), velkaron_identity::log::Power::Device));
        if (!added) std::abort();
    }
    const auto policy = ig::policy(log, set->id());
    const auto new_root = velkaron_crypto::sign::SigningKey::generate();
    // The new root and the private half of the hybrid key end with this call; a test gets only the
    // encoded entry.
    auto recover = ig::recover_entry(log, ig::recovery_parents(log), new_root, {},
                                     velkaron_crypto::hybrid::HybridKeyPair::generate().public_key(), set->id(),
                                     std::nullopt);
    if (!recover || !policy) std::abort();
    const auto recovery = ig::recovery_of(*recover);
    Guarded out;
    out.person = log.id();
    out.recover = recover->encode();
    out.gathered.carried = velkarond::core::log_bytes(log);
    // With `endorsed` 2 and `confirmed` 1, guard 0 endorses and confirms, guard 1 only endorses
    // and guard 2 does neither. Confirming is nested in endorsing, so a `confirmed` above
    // `endorsed` has no further effect.
    for (std::size_t i = 0; i < guards.size(); ++i) {
        auto& g = *guards[i];
        if (i < endorsed) {
            const auto record = ig::guardian_record(log, *policy, g.created.log.id(), std::span(&g.key, 1));
            if (!record || !record->share) std::abort();
            std::vector<IdentityOp> acts{IdentityOp::endorse(recovery->entry, record->position, record->salt)};
            if (i < confirmed) {
                auto sealed = ig::seal_share(log, *recovery, *record->share);
                if (!sealed) std::abort();
                acts.push_back(IdentityOp::confirm(recovery->entry, record->position, record->salt, *sealed));
            }
            if (!g.created.log.append(g.device.signing, std::move(acts))) std::abort();
        }
        // A guard without acts has its log carried as well. The person's log comes first, then the
        // guards' in order.
        for (auto& bytes : velkarond::core::log_bytes(g.created.log)) out.gathered.carried.push_back(std::move(bytes));
    }
    return out;
}

}  // namespace recovering_guarded
