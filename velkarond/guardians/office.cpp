// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/office.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "space/relationship.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
namespace ig = velkaron_identity::guardians;
using velkaron_identity::entry::OpBody;

namespace office_steps {

// One run at a time in the process: a second returns at once.
std::mutex RUN;

// Per guardian: a give task runs, and whether it is to run once more.
std::mutex GIVING_MUTEX;
// An entry exists exactly from a guardian's first give_account call until its task ends. False
// means one run is enough, true that a call came in meanwhile and one more run is due. Touch it
// only under GIVING_MUTEX.
std::map<Key32, bool> GIVING;

// What one pass needs, copied out while the core is held so that the later steps can let go of it
// between their writes. The pairs are (guardian contact, persona).
struct Read {
    Key32 decision{};
    std::vector<std::pair<Key32, Key32>> pairs;
    Key32 account_id{};
    bool key_fresh = false;
};

// Gathers the pass's input, or gives nothing when there is no work: no identity, too little power,
// no policy in effect, no guardians node naming it, no own account, or the decision already
// applied. It writes nothing, so it can be called as often as wanted.
std::optional<Read> read(const core::Core& core, const keys::Keys& keys) {
    if (!core.identity) return std::nullopt;
    const IdentityLog& log = core.identity->log;
    const auto state = log.state();
    if (state->power(keys.device.signing.public_key()) < 2) return std::nullopt;
    const auto current = ig::current_policy(log);
    if (!current) return std::nullopt;
    Read out;
    out.decision = current->entry;
    const auto named = named_policies(core);
    // The policy in the identity log does not say which contacts stand behind it; only a guardians
    // node for the same decision does. Until one is in the account space the pass ends here.
    const auto it = std::ranges::find_if(named, [&](const NamedPolicy& p) { return p.decision == out.decision; });
    if (it == named.end()) return std::nullopt;
    out.pairs = it->pairs;
    const core::Holder* holder = own_account(core);
    if (!holder) return std::nullopt;
    out.account_id = holder->id;
    const std::string applied = applied_key(out.decision);
    // The key alone decides; whatever value the setting has, its presence ends the work for this
    // decision.
    for (const auto& s : account::settings(holder->space->state())) {
        if (s.key == applied) return std::nullopt;
    }
    for (const IdentityEntry& entry : log.entries()) {
        if (!state->is_valid(entry.id()) || !log.dag().reaches(out.decision, entry.id())) continue;
        // One valid entry that passes the reach test against the decision and sets an encryption
        // key is enough. tend_person then skips fresh_key instead of changing the key again.
        if (std::ranges::any_of(entry.ops(), [](const auto& op) { return op.template is<OpBody::SetEncryptionKey>(); })) {
            out.key_fresh = true;
            break;
        }
    }
    return out;
}

// The named guardians whose persona node for that pair's persona is in
// their relationship space held here.
std::set<Key32> new_guardians(const core::Core& core, const std::vector<std::pair<Key32, Key32>>& pairs) {
    std::set<Key32> out;
    for (const auto& c : core.contacts()) {
        for (const auto& [guardian, persona] : pairs) {
            if (c.identity != guardian) continue;
            const auto* space = readable(core, c.relationship);
            if (!space) continue;
            const auto nodes = relationship::guardian_personas(*space);
            // Author and persona must both match. A node the guardian wrote for another persona,
            // or one somebody else wrote for this persona, does not count. A guardian left out
            // here is handled by mark_guardians like any other contact.
            if (std::ranges::any_of(nodes, [&](const auto& n) { return n.author == guardian && n.persona == persona; })) {
                out.insert(guardian);
            }
        }
    }
    return out;
}

std::string with_causes(const Error& e) { return e.message(); }

// A fresh encryption key for the new guardians; false when it failed.
bool fresh_key(daemon::Daemon& hub) {
    Bytes encoded;
    {
        auto core = hub.core();
        if (!core->identity) return false;
        auto& me = *core->identity;
        std::optional<HybridKeyPair> current;
        // The front pair is taken as the current one and rebuilt from its secret bytes. An
        // identity with no pair yet passes null to set_encryption_key.
        if (!me.key_pairs.empty()) current = HybridKeyPair::from_secret_bytes(me.key_pairs.front().secret_bytes().bytes());
        const auto next = HybridKeyPair::generate();
        auto entry = me.log.set_encryption_key(hub.keys->device.signing, next, current ? &*current : nullptr);
        if (!entry) {
            log().warn("cannot set a fresh key for the new guardians: {}", entry.error().message());
            return false;
        }
        // The entry is recorded here before it is encoded and pushed, so one that this device
        // failed to record never goes out to others.
        if (auto recorded = me.record_own(*entry); !recorded) {
            log().warn("cannot set a fresh key for the new guardians: {}", recorded.error().message());
            return false;
        }
        encoded = entry->encode();
    }
    hub.identity_changed();
    hub.push_identity({std::move(encoded)});
    return true;
}

}  // namespace office_steps

// Works in two stages: the marks go to the account space in one write, then the held copies are
// deleted space by space. An error returns at once and leaves the rest undone. A repeat call works
// out the differences afresh, so marks already right are not written again. Without a usable own
// account it does nothing and reports success.
std::expected<void, Error> mark_guardians(daemon::Daemon& hub, const std::set<Key32>& new_guardians,
                                          const Key32& account_id) {
    std::vector<core::SpaceOp> ops;
    std::vector<ContactRecord> others;
    {
        auto core = hub.core();
        if (!own_account(*core)) return {};
        std::vector<std::pair<Key32, bool>> wants;
        for (const auto& c : core->contacts()) {
            if (c.marker) continue;
            const bool want = new_guardians.contains(c.identity);
            // Only differences are written. A new guardian with account_given false gives
            // (identity, true), a former one with it true gives (identity, false), and a contact
            // already in line gives nothing.
            if (want != c.account_given) wants.emplace_back(c.identity, want);
            if (!want) others.push_back(c);
        }
        // Several contacts can share one identity and then give equal pairs. Sorting puts these
        // side by side, as unique needs, so contact_ops is asked once per identity.
        std::ranges::sort(wants);
        wants.erase(std::unique(wants.begin(), wants.end()), wants.end());
        for (const auto& [identity, want] : wants) {
            const account::Change change{5, velkaron_encoding::value::Value(velkaron_encoding::value::Int::from_unsigned(want ? 1 : 0))};
            auto changed = core->contact_ops(identity, std::span(&change, 1));
            for (auto& op : changed) ops.push_back(std::move(op));
        }
    }
    if (!ops.empty()) {
        auto written = hub.write_and_push(account_id, std::move(ops));
        if (!written) return std::unexpected(written.error());
    }
    for (const auto& c : others) {
        std::optional<velkaron_space::entry::NodeId> node;
        {
            auto core = hub.core();
            const auto* space = readable(*core, c.relationship);
            if (!space || !core->identity) continue;
            // The node is looked up while the core is held, but deleted after the block has
            // released it. Contacts with no held node of this identity for this account are passed
            // over, so most calls delete little.
            node = relationship::held_node(*space, core->identity->log.id(), account_id);
        }
        if (!node) continue;
        if (auto done = write_op(hub, c.relationship, velkaron_space::entry::SpaceOp::delete_(*node)); !done) {
            return done;
        }
    }
    return {};
}

// The first call stores false and spawns the task. Three more calls during its run only set true,
// so they cost one further run together, not three.
void give_account(daemon::Daemon& hub, const Key32& guardian, const Key32& account_id) {
    using namespace office_steps;
    {
        std::lock_guard held(GIVING_MUTEX);
        const auto [it, fresh] = GIVING.try_emplace(guardian, false);
        if (!fresh) {
            it->second = true;
            return;
        }
    }
    (void)hub.runtime.spawn([hub = hub.shared_from_this(), guardian, account_id]() -> asio::awaitable<void> {
        for (;;) {
            co_await sync_label(hub, guardian, account_id);
            // Taken after the co_await, so the mutex is not held while the task is suspended.
            // Checking and erasing under one lock means a call either finds the entry and gets a
            // rerun, or finds none and spawns its own task.
            std::lock_guard held(GIVING_MUTEX);
            auto it = GIVING.find(guardian);
            if (it == GIVING.end() || !it->second) {
                if (it != GIVING.end()) GIVING.erase(it);
                co_return;
            }
            it->second = false;
        }
    });
}

// The order matters: fresh key, marks, held nodes, reconciling, and the applied setting last.
// Since read stops at that setting, writing it earlier would end the work for a decision whose
// later steps had failed.
void tend_person(daemon::Daemon& hub) {
    using namespace office_steps;
    std::unique_lock run(RUN, std::try_to_lock);
    if (!run.owns_lock()) return;
    std::optional<Read> read_now;
    std::set<Key32> guardians;
    {
        auto core = hub.core();
        read_now = read(*core, *hub.keys);
        if (!read_now) return;
        guardians = new_guardians(*core, read_now->pairs);
    }
    // When no fresh key can be set, the pass stops before any mark or held node is written.
    if (!read_now->key_fresh && !fresh_key(hub)) return;
    const Key32& account_id = read_now->account_id;
    const auto fail = [](const Error& e) { log().warn("giving the new guardians the account: {}", with_causes(e)); };
    if (auto marked = mark_guardians(hub, guardians, account_id); !marked) return fail(marked.error());
    std::optional<Key32> me;
    {
        auto core = hub.core();
        if (core->identity && own_account(*core)) me = core->identity->log.id();
    }
    if (me) {
        std::vector<ContactRecord> ordered;
        {
            auto core = hub.core();
            for (auto& c : core->contacts()) {
                // Keeps the first unmarked contact of each guardian, so one with several contacts
                // is asked in one relationship space only.
                if (guardians.contains(c.identity) && !c.marker &&
                    std::ranges::none_of(ordered, [&](const ContactRecord& o) { return o.identity == c.identity; })) {
                    ordered.push_back(std::move(c));
                }
            }
        }
        for (const auto& c : ordered) {
            bool missing = false;
            {
                auto core = hub.core();
                if (const auto* space = readable(*core, c.relationship)) {
                    const auto held = relationship::held(*space);
                    // A held node is created only if this identity has none for this account
                    // there, so a pass started again adds no second one.
                    missing = std::ranges::none_of(held, [&](const auto& p) { return p.first == *me && p.second == account_id; });
                }
            }
            if (missing) {
                if (auto done = write_op(hub, c.relationship, relationship::create_held(account_id)); !done) return fail(done.error());
            }
            give_account(hub, c.identity, account_id);
        }
    }
    (void)write_op(hub, account_id, account::create_setting(applied_key(read_now->decision)));
    log().info("the new guardians are in office");
}

}  // namespace velkarond::guardians
