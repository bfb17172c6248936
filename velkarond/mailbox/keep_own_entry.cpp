/*
 * Goes through the held spaces whose reach record for this person names this device, and rewrites
 * the record where its own entry is stale or no longer wanted. For each space the decision is made
 * under the core lock, with kept_current as the callback that edits the list. The lock is then let
 * go, new tokens are registered, and the write goes ahead only if the decision still holds. Tokens
 * registered for a write that did not happen are revoked again, and a failed write puts the space
 * off.
 */
#include "velkarond/mailbox/keep_own_entry.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "velkarond/environment/later.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

namespace keep_own_entry_steps {

namespace relationship = velkaron_space::relationship;
using velkaron_space::grant::Endpoint;
using velkaron_space::relationship::Reach;

bool holds(std::span<const Token> tokens, const Token& token) {
    return std::ranges::find(tokens, token) != tokens.end();
}

// Order counts: the same endpoints in another order compare as different.
bool same_endpoints(const std::vector<velkaron_encoding::value::Record>& records,
                    const std::vector<Endpoint>& endpoints) {
    return std::ranges::equal(records, endpoints, [](const auto& r, const Endpoint& e) { return r == e.record(); });
}

// The held spaces, ascending, in which the person's current reach names
// this device.
std::vector<Id32> naming_this_device(const core::Core& core, const Id32& me, const Id32& own) {
    std::vector<Id32> out;
    for (const auto& [id, holder] : core.holders) {
        const auto* space = core::open_in(core.holders, id);
        // A holder whose space cannot be opened gives null and is passed over.
        if (!space) continue;
        const auto reach = relationship::reach_of(*space, me);
        if (std::ranges::any_of(reach, [&](const Reach& r) { return r.host == own; })) out.push_back(id);
    }
    return out;
}

}  // namespace keep_own_entry_steps

bool kept_current(std::vector<Reach>& entries, const Id32& own,
                  const std::optional<std::vector<velkaron_space::grant::Endpoint>>& addresses,
                  std::span<const Token> active, std::span<const Token> to_replace, std::span<const Token> given,
                  std::vector<Token>& fresh) {
    using keep_own_entry_steps::holds;
    // With active {A, B}, to_replace {A} and given {A, B}, an entry holding A is not usable. B is
    // the first given token that is, so the entry takes B and fresh stays empty. Had only A been
    // given, a random token would be made.
    const auto usable = [&](const Token& t) { return holds(active, t) && !holds(to_replace, t); };
    bool changed = false;
    for (Reach& entry : entries) {
        if (entry.host != own) continue;
        if (!usable(entry.token)) {
            const auto reused = std::ranges::find_if(given, usable);
            if (reused != given.end()) {
                entry.token = *reused;
            } else {
                velkaron_crypto::random::fill_random(entry.token);
                // The token is not yet accepted by the store; the caller registers it from this
                // list before the entry is written.
                fresh.push_back(entry.token);
            }
            changed = true;
        }
        // Comparing first keeps an unchanged list from being reported as a change on each call.
        if (addresses && !addresses->empty() && !keep_own_entry_steps::same_endpoints(entry.endpoints, *addresses)) {
            entry.endpoints.clear();
            for (const auto& e : *addresses) entry.endpoints.push_back(e.record());
            changed = true;
        }
    }
    return changed;
}

void keep_own_entry(daemon::Daemon& hub) {
    if (!hub.mailbox) return;
    const bool serving = outside::serving(hub);
    const Id32 own = hub.keys->link->public_key().x25519();
    Id32 me{};
    {
        auto core = hub.core();
        if (!core->identity) return;
        me = core->identity->log.id();
    }
    std::vector<Id32> spaces;
    {
        auto core = hub.core();
        if (core->identity) spaces = keep_own_entry_steps::naming_this_device(*core, me, own);
    }
    if (spaces.empty()) return;

    std::optional<std::vector<velkaron_space::grant::Endpoint>> addresses;
    // Without a grant the addresses stay empty, and kept_current then leaves those in the entry
    // alone.
    if (auto grant = host::own_grant(hub)) addresses = std::move(grant->endpoints);
    std::vector<Id32> shared;
    {
        auto core = hub.core();
        for (const auto& row : core->shared_spaces()) shared.push_back(row.space);
    }

    for (const Id32& space : spaces) {
        // While serving, only shared spaces are looked at. Once it stops, the others are visited
        // too, so that an entry left there can be taken out.
        if (serving && std::ranges::find(shared, space) == shared.end()) continue;
        if (is_put_off(hub, space)) continue;
        std::vector<Token> active;
        {
            // The tokens are copied and this lock let go before the core lock is taken, so the two
            // are not held together here.
            std::lock_guard lock(hub.mailbox->own_mutex);
            active = hub.mailbox->own.active();
        }
        std::vector<Token> fresh;
        std::optional<std::vector<Reach>> due;
        Decided decided;
        {
            // One section, so that the tokens given, the list due and the
            // decision all see one state of the space.
            auto core = hub.core();
            const std::vector<Token> given = core->tokens_given(space, own);
            const core::KeptCurrent keep = [&](std::vector<Reach>& entries, const Id32& host,
                                               std::span<const Token> to_replace) {
                return kept_current(entries, host, addresses, active, to_replace, given, fresh);
            };
            due = core->own_entry_due(space, serving, keep);
            decided = Decided::now(*core, space);
        }
        // No list means that nothing is to be written. An empty list is different: it is written,
        // and clears the record.
        if (!due) continue;

        std::vector<Token> registered;
        for (const Token& token : fresh) {
            // Only tokens that ended up in the due list are registered. That happens before the
            // write, so that whoever reads the new entry finds its token already accepted.
            if (!std::ranges::any_of(*due, [&](const Reach& r) { return r.token == token; })) continue;
            (void)register_token(hub, token);
            registered.push_back(token);
        }
        const bool cleared = due->empty();
        std::vector<core::SpaceOp> ops{velkaron_space::relationship::set_reach(me, *due)};
        // The lock was let go after the decision, so the condition is asked again on the core at
        // the time of the write.
        auto wrote = hub.write_and_push_if(space, std::move(ops),
                                           [&](const core::Core& core) { return decided.still(core, space); });
        switch (wrote.outcome) {
            case daemon::WriteIf::Outcome::Written:
                hub.mailbox->put_offs.clear(space);
                // Done only after the emptied list is written; until then the record still names
                // the old token.
                if (cleared) revoke_left(hub, space);
                break;
            case daemon::WriteIf::Outcome::NotWritten:
                // Looked at again on the next pass.
                for (const Token& token : registered) revoke(hub, token);
                break;
            case daemon::WriteIf::Outcome::Failed:
                // No written record carries these tokens, so leaving them registered would keep
                // unused ones in the store.
                for (const Token& token : registered) revoke(hub, token);
                put_off(hub, space);
                log().debug("keeping this device's entry among its person's hosts: {}",
                            wrote.error ? wrote.error->message() : std::string("the write failed"));
                break;
        }
    }
}

}  // namespace velkarond::mailbox
