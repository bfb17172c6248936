#pragma once
// The people one guards, as this device sees them through its guardian
// personas: the personas and their own logs and keys, one `Guarded` per
// person and policy naming a persona, the recoveries (`Wanted`) and the
// changes of guardians (`Change`) under way, and the small rules built on
// them. Every view is computed afresh; only the opened persona keys are
// kept, for the life of the process.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/secret.hpp"
#include "identity/guardians.hpp"
#include "interface/reference.hpp"
#include "space/account.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon
namespace velkarond::helper {
class Helper;
}  // namespace velkarond::helper

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using velkaron_identity::guardians::Policy;
using velkaron_identity::guardians::Recovery;
using velkaron_identity::log::HybridKeyPair;
using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;
using velkaron_space::account::ContactRecord;
// Field 1 the kind ("guardian"), first the phrase secret, second the
// persona id, third the person guarded, flag the burned mark.
using velkaron_space::account::PersonaRecord;

inline constexpr const char* GUARDIAN_KIND = "guardian";
// Changes of one policy looked at, at most.
inline constexpr std::size_t MAX_CHANGES = 8;

// One person guarded through one persona under one of their policies.
struct Guarded {
    std::string name;
    PersonaRecord persona;
    Policy policy;
    Key32 person{};
    std::uint64_t position = 0;
    Key32 salt{};
    std::optional<velkaron_crypto::shamir::Share> share;
};

// A recovery of a guarded person under the policy of one `Guarded`.
struct Wanted {
    Recovery recovery;
    std::set<Key32> endorsed;
    std::set<Key32> confirmed;
    bool in_effect = false;
    bool objected = false;
};

// A change of a guarded person's guardians proposed to replace the policy
// of one `Guarded`.
struct Change {
    Policy policy;
    Key32 id{};
    std::set<Key32> confirmed;
    bool in_effect = false;
    bool objected = false;
};

// The secret bytes of each persona's current key pair, once opened.
namespace persona_keys_cache {
extern std::mutex OPENED_MUTEX;
extern std::map<Key32, velkaron_crypto::hybrid::SecretBytes> OPENED;
}  // namespace persona_keys_cache

// ---- small lookups under a core lock the caller holds ----

// The person's own contact: identity equal, not made with a recovery helper.
std::optional<ContactRecord> contact_of(const core::Core& core, const Key32& person);
// A held space whose state reads here (open, not held light); null otherwise.
const velkaron_space::space::Space* readable(const core::Core& core, const Key32& space_id);
const IdentityLog* other_log(const core::Core& core, const Key32& person);

// ---- the views ----

std::vector<PersonaRecord> my_personas(daemon::Daemon& hub);
std::shared_ptr<helper::Helper> service(daemon::Daemon& hub, const Key32& persona);
std::optional<IdentityLog> persona_log(daemon::Daemon& hub, const PersonaRecord& persona);
std::optional<IdentityLog> log_from(std::span<const Bytes> entries, const Key32& id);
std::vector<HybridKeyPair> persona_keys(const PersonaRecord& persona, const IdentityLog& log);

std::vector<Guarded> guarded(daemon::Daemon& hub);
std::vector<Wanted> wanted(daemon::Daemon& hub, const Guarded& g);
std::vector<Change> changes(daemon::Daemon& hub, const Guarded& g);

// The set_recovery entries replacing the policy that are in effect or signed
// by a key with power still, in log order, at most MAX_CHANGES.
std::vector<std::pair<Key32, Policy>> changes_of(const IdentityLog& log, const Key32& policy);
// Some valid entry of the log objects to the decision.
bool objected(const IdentityLog& log, const Key32& decision);

// The earliest time to confirm, from the first-seen map; none when unseen.
std::optional<std::uint64_t> confirm_from(const std::map<std::string, std::uint64_t>& first,
                                          const Guarded& g, const Wanted& w);
// first + delay × 1000 × (2 when objected), saturating.
std::uint64_t wait_end(std::uint64_t first, std::uint64_t delay_s, bool objected);
// delay × (2 when objected), saturating.
std::uint64_t doubled(std::uint64_t delay_s, bool objected);
std::string delay_text(std::uint64_t seconds);

std::expected<velkaron_space::entry::SpaceOp, Error> proposal(daemon::Daemon& hub, const Guarded& g);
std::expected<Guarded, Error> find_guarded_ref(daemon::Daemon& hub, const velkaron_interface::Ref& who);

std::optional<Recovery> recovery_of_entry(const IdentityEntry& entry);
bool is_recover_under(const IdentityEntry& entry, const Key32& policy);
// The endorse and confirm entries of the decision and all their ancestors,
// encoded, in log order.
std::vector<Bytes> acts_on(const IdentityLog& log, const Key32& decision);

// One op written to the space through the hub's write-and-push.
std::expected<void, Error> write_op(daemon::Daemon& hub, const Key32& space, velkaron_space::entry::SpaceOp op);

// Lower-case hex of 32 bytes, the form of every key of guarding.json.
std::string hex(const Key32& id);

}  // namespace velkarond::guardians
