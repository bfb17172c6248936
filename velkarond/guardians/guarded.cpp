/*
 * Answers what a guardian needs to know about the people guarded, from the logs and spaces this
 * device already holds. The path starts at the personas in the account space: each persona's log
 * is rebuilt, its keys are opened, and the guarded person's policies are tried with them, which
 * gives the `Guarded` values that `wanted`, `changes` and `proposal` take. Those values are
 * snapshots, so the later functions look the person's log up again under a fresh core lock. The
 * persona's own log is loaded before that lock is taken, because loading it takes core locks too.
 * Missing data mostly gives an empty or absent result; an `Error` comes only from the calls that
 * answer a request.
 */
#include "velkarond/guardians/guarded.hpp"

#include <algorithm>
#include <limits>

#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/policies.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
namespace ig = velkaron_identity::guardians;
using velkaron_identity::entry::OpBody;

namespace persona_keys_cache {
// Held by `persona_keys` from lookup to insert, so two callers do not both open the same persona.
std::mutex OPENED_MUTEX;
std::map<Key32, velkaron_crypto::hybrid::SecretBytes> OPENED;
}  // namespace persona_keys_cache

std::string hex(const Key32& id) { return velkaron_encoding::text::hex(id); }

std::expected<void, Error> write_op(daemon::Daemon& hub, const Key32& space, velkaron_space::entry::SpaceOp op) {
    std::vector<core::SpaceOp> ops;
    ops.push_back(std::move(op));
    auto written = hub.write_and_push(space, std::move(ops));
    if (!written) return std::unexpected(written.error());
    return {};
}

std::optional<ContactRecord> contact_of(const core::Core& core, const Key32& person) {
    for (auto& c : core.contacts()) {
        if (c.identity == person && !c.marker) return std::move(c);
    }
    return std::nullopt;
}

// The pointer leads into `core.holders`, so it must not be used after the caller lets go of the
// core lock.
const velkaron_space::space::Space* readable(const core::Core& core, const Key32& space_id) {
    const auto* space = core::open_in(core.holders, space_id);
    if (!space || space->light()) return nullptr;
    return space;
}

// Points into `core.others` and holds only as long as the caller's core lock, like the result of
// `readable`.
const IdentityLog* other_log(const core::Core& core, const Key32& person) {
    const auto it = core.others.find(person);
    return it == core.others.end() ? nullptr : &it->second.log;
}

// Reads the device's own account space; without one there are no personas. A persona with its flag
// set is left out, so nothing built on this list acts through a burned one.
std::vector<PersonaRecord> my_personas(daemon::Daemon& hub) {
    auto core = hub.core();
    const core::Holder* holder = own_account(*core);
    if (!holder) return {};
    std::vector<PersonaRecord> out;
    for (auto& p : account::personas(holder->space->state())) {
        if (p.name == GUARDIAN_KIND && !p.flag) out.push_back(std::move(p));
    }
    return out;
}

// Returns a shared pointer copied under the lock, so the instance stays alive for the caller even
// if it is dropped from the map meanwhile.
std::shared_ptr<helper::Helper> service(daemon::Daemon& hub, const Key32& persona) {
    auto held = daemon::lock(hub.personas_mutex);
    const auto it = hub.personas.find(persona);
    return it == hub.personas.end() ? nullptr : it->second;
}

// Rebuilds a log in two steps, since the genesis may stand anywhere in the list: first it is found
// by id, then the other entries are put in. Bytes that do not decode are skipped, and without a
// usable genesis there is no log.
std::optional<IdentityLog> log_from(std::span<const Bytes> entries, const Key32& id) {
    std::vector<IdentityEntry> decoded;
    decoded.reserve(entries.size());
    for (const auto& bytes : entries) {
        if (auto e = IdentityEntry::decode(bytes)) decoded.push_back(std::move(*e));
    }
    // Being a genesis is not enough: the id must match too, or the genesis of some other identity
    // in the list could start the log.
    const auto genesis = std::ranges::find_if(decoded, [&](const IdentityEntry& e) { return e.is_genesis() && e.id() == id; });
    if (genesis == decoded.end()) return std::nullopt;
    auto log = IdentityLog::from_genesis(*genesis);
    if (!log) return std::nullopt;
    for (auto& e : decoded) {
        // Passes over the genesis the log was started from, and any repeated copy of it.
        if (e.id() == id) continue;
        (void)log->insert_any(std::move(e));
    }
    return std::move(*log);
}

// Two sources are tried in order: the persona's running service on this device, then the copy of
// its entries kept in the relationship space with the guarded person.
std::optional<IdentityLog> persona_log(daemon::Daemon& hub, const PersonaRecord& persona) {
    if (auto instance = service(hub, persona.second)) {
        std::optional<std::vector<Bytes>> entries;
        {
            // Only the encoded entries are taken under the instance's core lock; decoding waits
            // until it is released.
            auto core = instance->hub->core();
            if (core->identity) entries = core::log_bytes(core->identity->log);
        }
        // A service that has no identity yet falls through to the copy in the relationship space.
        if (entries) return log_from(*entries, persona.second);
    }
    if (!persona.third) return std::nullopt;
    std::vector<Bytes> entries;
    {
        auto core = hub.core();
        if (!core->identity) return std::nullopt;
        const auto contact = contact_of(*core, *persona.third);
        if (!contact) return std::nullopt;
        const auto* space = readable(*core, contact->relationship);
        if (!space) return std::nullopt;
        const Key32 me = core->identity->log.id();
        bool found = false;
        for (auto& node : relationship::guardian_personas(*space)) {
            // The node must be written by this device's own identity. One that the other side
            // wrote about the same persona is passed over.
            if (node.author == me && node.persona == persona.second) {
                entries = std::move(node.entries);
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return log_from(entries, persona.second);
}

std::vector<HybridKeyPair> persona_keys(const PersonaRecord& persona, const IdentityLog& log) {
    using namespace persona_keys_cache;
    std::lock_guard held(OPENED_MUTEX);
    if (const auto it = OPENED.find(persona.second); it != OPENED.end()) {
        return {HybridKeyPair::from_secret_bytes(it->second.bytes())};
    }
    const auto phrase = velkaron_crypto::bip39::RecoveryPhrase::from_entropy(persona.first);
    auto pair = log.open_with_phrase(phrase);
    // A log that does not open leaves nothing in the cache, so the next call tries again. Callers
    // see an empty list of keys.
    if (!pair) return {};
    OPENED.insert_or_assign(persona.second, pair->secret_bytes());
    return log.key_chain(std::move(*pair));
}

// Tries each persona against the current policy of its person and against every policy a recovery
// in that log refers to. The older ones matter because a recovery stays tied to the policy it was
// started under, even after the guardians change.
std::vector<Guarded> guarded(daemon::Daemon& hub) {
    std::vector<Guarded> out;
    for (const auto& persona : my_personas(hub)) {
        if (!persona.third) continue;
        const auto log = persona_log(hub, persona);
        if (!log) continue;
        const auto keys = persona_keys(persona, *log);
        // Taken only now, since `persona_log` above locks the same core itself. It is held to the
        // end of the turn because `theirs` points into it.
        auto core = hub.core();
        const auto contact = contact_of(*core, *persona.third);
        if (!contact) continue;
        const IdentityLog* theirs = other_log(*core, *persona.third);
        if (!theirs) continue;
        std::vector<Policy> policies;
        if (auto current = ig::current_policy(*theirs)) policies.push_back(std::move(*current));
        for (const auto& r : ig::recoveries(*theirs)) {
            // Keeps each policy once. With B current and recoveries under B, A and A, the list
            // becomes B, A.
            if (std::ranges::any_of(policies, [&](const Policy& p) { return p.entry == r.policy; })) continue;
            if (auto p = ig::policy(*theirs, r.policy)) policies.push_back(std::move(*p));
        }
        for (auto& policy : policies) {
            auto record = ig::guardian_record(*theirs, policy, persona.second, keys);
            // No record for this persona under this policy means no `Guarded` for the pair; the
            // other policies are still tried.
            if (!record) continue;
            out.push_back(Guarded{contact->display_name, persona, std::move(policy), *persona.third,
                                  record->position, record->salt, std::move(record->share)});
        }
    }
    return out;
}

namespace {

// The pointers refer to the caller's `own`, which must outlive the list. An absent log gives an
// empty list.
std::vector<const IdentityLog*> guardian_logs(const std::optional<IdentityLog>& own) {
    std::vector<const IdentityLog*> out;
    if (own) out.push_back(&*own);
    return out;
}

}  // namespace

// The persona's own log goes along as an extra source for the endorsements and confirmations, next
// to the log of the person.
std::vector<Wanted> wanted(daemon::Daemon& hub, const Guarded& g) {
    const auto own = persona_log(hub, g.persona);
    const auto extra = guardian_logs(own);
    auto core = hub.core();
    const IdentityLog* log = other_log(*core, g.person);
    if (!log) return {};
    const auto state = log->state();
    std::vector<Wanted> out;
    for (auto& r : ig::recoveries(*log)) {
        // A recovery under another policy of the same person belongs to another `Guarded`.
        if (r.policy != g.policy.entry) continue;
        Wanted w;
        w.endorsed = ig::endorsed_by(*log, r.entry, g.policy, extra);
        w.confirmed = ig::confirmed_by(*log, r.entry, g.policy, extra);
        w.in_effect = state->in_effect.contains(r.entry);
        w.objected = objected(*log, r.entry);
        w.recovery = std::move(r);
        out.push_back(std::move(w));
    }
    return out;
}

// Works like `wanted`, but takes its candidates from `changes_of`, so the limit on their number
// applies here too.
std::vector<Change> changes(daemon::Daemon& hub, const Guarded& g) {
    const auto own = persona_log(hub, g.persona);
    const auto extra = guardian_logs(own);
    auto core = hub.core();
    const IdentityLog* log = other_log(*core, g.person);
    if (!log) return {};
    const auto state = log->state();
    std::vector<Change> out;
    for (auto& [id, policy] : changes_of(*log, g.policy.entry)) {
        Change c;
        c.confirmed = ig::confirmed_by(*log, id, g.policy, extra);
        c.in_effect = state->in_effect.contains(id);
        c.objected = objected(*log, id);
        c.id = id;
        c.policy = std::move(policy);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::pair<Key32, Policy>> changes_of(const IdentityLog& log, const Key32& policy) {
    const auto state = log.state();
    std::vector<std::pair<Key32, Policy>> out;
    for (const IdentityEntry& entry : log.entries()) {
        // Counts accepted changes only; entries turned down below do not use up the limit.
        if (out.size() >= MAX_CHANGES) break;
        const bool replaces = std::ranges::any_of(entry.ops(), [&](const auto& op) {
            const auto* set = op.template get_if<OpBody::SetRecovery>();
            return set && set->changes == policy;
        });
        if (!replaces) continue;
        // A change already in effect stays even if its signer has lost power since. One not in
        // effect is dropped once its signer has none.
        if (!state->in_effect.contains(entry.id()) && state->power(entry.signer()) == 0) continue;
        if (auto proposed = ig::policy(log, entry.id())) out.emplace_back(entry.id(), std::move(*proposed));
    }
    return out;
}

bool objected(const IdentityLog& log, const Key32& decision) {
    const auto state = log.state();
    for (const IdentityEntry& entry : log.entries()) {
        // An objection inside an entry the log's state does not hold valid does not count.
        if (!state->is_valid(entry.id())) continue;
        for (const auto& op : entry.ops()) {
            const auto* object = op.get_if<OpBody::Object>();
            if (object && object->decision == decision) return true;
        }
    }
    return false;
}

namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    // Tests by division, because the product itself would wrap. With a = 2, MAX / a is 2^63 - 1,
    // so b = 2^63 gives MAX. The zero test keeps the division defined.
    if (a != 0 && b > MAX / a) return MAX;
    return a * b;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return b > MAX - a ? MAX : a + b; }

}  // namespace

std::uint64_t doubled(std::uint64_t delay_s, bool objected) { return times(delay_s, objected ? 2 : 1); }

// Takes `first` in milliseconds and the delay in seconds. For first = 5000, a delay of 60 and an
// objection: 60 × 2 = 120, × 1000 = 120000, + 5000 = 125000. Saturating matters here, as a wrapped
// sum would end the wait early.
std::uint64_t wait_end(std::uint64_t first, std::uint64_t delay_s, bool objected) {
    return plus(first, times(doubled(delay_s, objected), 1000));
}

// The delay comes from `g` and the objection from `w`, so `w` must be one of the recoveries listed
// for that same `g`.
std::optional<std::uint64_t> confirm_from(const std::map<std::string, std::uint64_t>& first, const Guarded& g,
                                          const Wanted& w) {
    const auto it = first.find(hex(w.recovery.entry));
    if (it == first.end()) return std::nullopt;
    return wait_end(it->second, g.policy.delay, w.objected);
}

std::string delay_text(std::uint64_t seconds) { return contacts::delay_text(seconds); }

std::expected<velkaron_space::entry::SpaceOp, Error> proposal(daemon::Daemon& hub, const Guarded& g) {
    auto core = hub.core();
    const IdentityLog* log = other_log(*core, g.person);
    if (!log) return std::unexpected(Error("their log is not here"));
    const auto current = ig::current_policy(*log);
    // `g` may be older than the log, so its policy is compared with the current one before
    // anything is proposed.
    if (!current || current->entry != g.policy.entry) return std::unexpected(Error("their guardians have changed"));
    // Read under the same lock as the check above, so the parents and the policy come from one
    // state of the log.
    const auto parents = ig::recovery_parents(*log);
    return relationship::create_proposal(g.person, parents, g.policy.entry);
}

std::expected<Guarded, Error> find_guarded_ref(daemon::Daemon& hub, const velkaron_interface::Ref& who) {
    auto contact = contacts::find_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    auto all = guarded(hub);
    // Goes from the back, where `guarded` puts the policies of recoveries after the current one.
    // With B current and a recovery under A, both through one persona, the answer is the `Guarded`
    // for A.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->person == contact->identity) return std::move(*it);
    }
    return std::unexpected(Error("you do not guard " + contact->display_name));
}

std::optional<Recovery> recovery_of_entry(const IdentityEntry& entry) {
    // Exactly one op is required, which also keeps `front()` off an empty list.
    if (entry.ops().size() != 1) return std::nullopt;
    const auto* recover = entry.ops().front().get_if<OpBody::Recover>();
    // The entry must be signed by the very root it brings in; signed by any other key it is not
    // taken as a recovery.
    if (!recover || entry.signer() != recover->new_root) return std::nullopt;
    return Recovery{recover->kept, entry.id(), recover->new_root, recover->link, recover->policy};
}

bool is_recover_under(const IdentityEntry& entry, const Key32& policy) {
    const auto r = recovery_of_entry(entry);
    return r && r->policy == policy;
}

std::vector<Bytes> acts_on(const IdentityLog& log, const Key32& decision) {
    std::vector<Key32> acts;
    for (const IdentityEntry& entry : log.entries()) {
        for (const auto& op : entry.ops()) {
            const auto* endorse = op.get_if<OpBody::Endorse>();
            const auto* confirm = op.get_if<OpBody::Confirm>();
            if ((endorse && endorse->decision == decision) || (confirm && confirm->decision == decision)) {
                acts.push_back(entry.id());
                // One matching op is enough; going on could list the same entry twice.
                break;
            }
        }
    }
    if (acts.empty()) return {};
    auto wanted_ids = log.dag().ancestors_of(acts);
    // The acts themselves are added, so that they go out together with the entries they build on.
    for (const auto& id : acts) wanted_ids.insert(id);
    std::vector<Bytes> out;
    // A second pass over the log restores its order, which the set of ids does not carry.
    for (const IdentityEntry& entry : log.entries()) {
        if (wanted_ids.contains(entry.id())) out.push_back(entry.encode());
    }
    return out;
}

}  // namespace velkarond::guardians
