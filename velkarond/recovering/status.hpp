#pragma once
// Where a recovery on this device stands: under way (the guardians'
// progress, the fingerprint, the devices it removes), put in effect but
// not finished (what the guardians gave back taken up now, the words
// shown), or finished (what the recovery left for the person). With the
// reads finishing shares: the standing, the given-back copies, whether the
// account came back, the guardians' names and the reply lists.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/guardians.hpp"
#include "velkarond/recovering/handing.hpp"
#include "velkarond/recovering/helping.hpp"

namespace velkarond::core {
struct Core;
}

namespace velkarond::recovering {

struct Standing {
    std::uint64_t guardians = 0;
    std::uint64_t proposed = 0;
    std::uint64_t endorsed = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t threshold = 0;
    bool in_effect = false;
    // What the guardians carried with the recover entry, when it builds.
    std::optional<IdentityLog> log;
};

// The standing over what was gathered, the number of guardians and the
// record's recover entry (its bytes, when there is one).
Standing standing_of(const Gathered& found, std::size_t guardians, const Key32& person, const Bytes* recover);
// From the helper's point of view; none without a helper or a person.
std::optional<Standing> standing(const std::shared_ptr<Helper>& helper, const Under& record);

// One item per space a guardian holds for the person and gave back, in
// first-seen order: its id and the entries held under it.
using Copies = std::vector<std::pair<Key32, std::vector<Bytes>>>;
Copies copies_in(const core::Core& core, const Key32& person);
// The same from the running helper, under its core lock.
Copies copies(Helper& helper, const Key32& person);
// Whether a guardian gave the person's account space back.
bool account_back(const core::Core& core, const Key32& person);

// The guardian's own identity: whose log the contact carried beside the person's.
std::optional<Key32> guardian_of(const core::Core& core, const ContactRecord& contact, const Key32& person);
std::optional<Key32> guardian_person(const core::Core& core, const NotHeard& guardian);
// The name of the guardian's ordinary contact, else "a guardian".
std::string guardian_name(const core::Core& core, const NotHeard& guardian);

std::vector<velkaron_interface::table::PairAgain> pair_again_of(Daemon& hub, std::span<const std::string> keys);
std::vector<std::string> not_heard_of(Daemon& hub, const Recovered& record);

// The reply of `recover`; fails only on words that do not read.
asio::awaitable<std::expected<velkaron_interface::table::RecoverReply, Error>> status(std::shared_ptr<Daemon> hub);

}  // namespace velkarond::recovering
