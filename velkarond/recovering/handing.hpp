#pragma once
// What finishing and the status read of the guardians' carried records and
// of the recovered log, with no lock, file or wait: whose own log a
// relationship space carries, the guardians' logs, the hand-over's
// guardians and the device pairs of the recovered log.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/recovering/choosing.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::recovering {

using velkaron_space::account::ContactRecord;
using velkaron_space::relationship::Carried;

// A guardian's relationship space as carried: the contact and its records.
struct CarriedBy {
    Key32 contact{};
    std::vector<Carried> records;
};

// The person of the first record the contact carried about someone other
// than the person being recovered: the guardian's own log.
std::optional<Key32> guardian_in(std::span<const Carried> records, const Key32& contact, const Key32& person);

// One list per guardian person, in ascending order of the person: each
// space's records carried by its contact about the person its first such
// record names; two spaces of one person add to one list.
std::vector<std::pair<Key32, std::vector<Bytes>>> logs_from(std::span<const CarriedBy> spaces, const Key32& person);

// Whether the contact helps to recover the person (or came in before the
// person was known).
bool helps_recover(const ContactRecord& contact, const Key32& person);

// The guardians who confirmed the recovery the recover entry starts, under
// the policy it names; empty when either is not in the log.
std::set<Key32> confirmed_of(const IdentityLog& log, const IdentityEntry& recover);

// One not-heard guardian per contact that helps recover the person and
// confirmed, in the contacts' order; `guardian` names the guardian person.
std::vector<NotHeard> not_heard_in(std::span<const ContactRecord> contacts, const std::set<Key32>& confirmed,
                                   const Key32& person,
                                   const std::function<std::optional<Key32>(const ContactRecord&)>& guardian);

// (device key, X25519 half of its link key) of every add-key operation
// that records a link key, in the log's order.
std::vector<std::pair<Key32, Key32>> device_pairs(const IdentityLog& log);

}  // namespace velkarond::recovering
