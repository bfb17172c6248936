/*
 * Builds the guarding reply from the guardian records, the people's logs and the running personas,
 * and records a refusal of one recovery or change. `list` first runs `observe`, then loads the
 * record that pass left, and fills the reply from guarded people, remaining personas, open
 * requests and people who no longer need this guardian. `never` turns a fingerprint into a
 * decision, writes a setting to the account space and answers with a fresh `list`. The core lock
 * is taken in short blocks, and helpers that take the whole hub are called outside them.
 */
#include "velkarond/guardians/view.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/cautions.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/guardians/retire.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::guardians {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
namespace ig = velkaron_identity::guardians;
namespace table = velkaron_interface::table;

namespace view_rows {

// Gives an address others can dial. An instance bound to the all-zero address listens on every
// interface, so the first local address stands in for it with the bound port; IPv6 is put in
// brackets to keep its colons apart from the port's. No instance, no bound socket or no local
// address gives none.
std::optional<std::string> persona_at(const std::shared_ptr<helper::Helper>& instance) {
    if (!instance) return std::nullopt;
    const auto& endpoint = instance->hub->endpoint;
    auto bound = endpoint.udp_addr() ? endpoint.udp_addr() : endpoint.tcp_addr();
    if (!bound) return std::nullopt;
    const bool unspecified = std::ranges::all_of(bound->ip, [](std::uint8_t b) { return b == 0; });
    if (!unspecified) return socket_addr_text(*bound);
    const auto ips = daemon::local_ips();
    if (ips.empty()) return std::nullopt;
    const auto& ip = ips.front();
    const std::string port = std::to_string(bound->port);
    return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

table::RecoveryShown recovery_row(const Guarded& g, const Wanted& w, const Seen& seen) {
    table::RecoveryShown row;
    if (!w.in_effect) row.caution = caution(g.name);
    row.confirm_from_ms = confirm_from(seen.first, g, w);
    row.confirmed = w.confirmed.size();
    row.confirmed_by_me = w.confirmed.contains(g.persona.second);
    row.endorsed = w.endorsed.size();
    row.endorsed_by_me = w.endorsed.contains(g.persona.second);
    row.fingerprint = w.recovery.fingerprint();
    row.in_effect = w.in_effect;
    row.keeps_keys = !w.recovery.kept.empty();
    row.objected = w.objected;
    // With a threshold of 3, two endorsements leave this false and the third makes it true; it
    // stays true once the recovery is in effect.
    row.pending = w.endorsed.size() >= g.policy.threshold;
    return row;
}

table::Guarded guarded_row(daemon::Daemon& hub, const Guarded& g, const Seen& seen) {
    table::Guarded row;
    {
        auto core = hub.core();
        for (const auto& space : core->held_taken(g.person)) {
            if (core->set(space).size() > 0) row.account_copy = true;
        }
    }
    row.changes = changes_shown(hub, seen, g);
    row.delay = g.policy.delay;
    row.delay_text = delay_text(g.policy.delay);
    row.guardians = g.policy.commitments.size();
    const auto instance = service(hub, g.persona.second);
    // A persona that is not running counts as having no helpers and shows no address; the rest of
    // the row does not depend on it.
    row.helpers = instance ? helpers_of(*instance->hub, g.person).size() : 0;
    row.id = g.person;
    row.name = g.name;
    const auto split = shown(hub, seen, g);
    for (const auto& w : split.nevers) row.never.push_back(w.recovery.fingerprint());
    row.persona = g.persona.second;
    row.persona_at = persona_at(instance);
    // At most one recovery gets a full row. Those refused appear by fingerprint only, and those
    // waiting behind it as a number with a warning.
    if (split.shown) row.recoveries.push_back(recovery_row(g, *split.shown, seen));
    row.threshold = g.policy.threshold;
    row.waiting = split.waiting.size();
    if (!split.waiting.empty()) row.warning = second_warning(g.name, split.waiting.size());
    return row;
}

// The contact who asked with a request not yet answered by a persona node.
bool asks(const velkaron_space::space::Space& space, const ContactRecord& c, const std::optional<Key32>& me) {
    std::optional<std::optional<std::uint64_t>> chosen;
    for (const auto& [writer, at] : relationship::guardian_requests(space)) {
        if (writer != c.identity) continue;
        // The outer optional says whether a request was found, the inner one whether it has a
        // time. The latest time wins and an untimed request never replaces a timed one: 5, none,
        // 7, 6 leaves 7. An answer at 7 or later then settles it, one at 6 does not.
        if (!chosen || !*chosen || (at && *at >= **chosen)) chosen = at;
    }
    if (!chosen || !*chosen) return false;
    if (me) {
        const auto answered = relationship::guardian_persona_at(space, *me);
        if (answered && *answered >= **chosen) return false;
    }
    return true;
}

}  // namespace view_rows

table::GuardingReply list(daemon::Daemon& hub) {
    using namespace view_rows;
    observe(hub);
    const Seen seen = load_seen(hub);
    const auto all = guarded(hub);
    table::GuardingReply reply;
    std::set<Key32> guarding;
    for (const auto& g : all) {
        reply.guarding.push_back(guarded_row(hub, g, seen));
        guarding.insert(g.persona.second);
    }
    const auto personas = my_personas(hub);
    for (const auto& persona : personas) {
        // What remains are personas made for someone who is not guarded through them. Such a
        // person is listed as `named_in_change` if a change not yet in effect holds a record
        // matching this persona and its keys, otherwise as `accepted`; one without a contact is
        // left out.
        if (!persona.third || guarding.contains(persona.second)) continue;
        bool in_change = false;
        if (const auto log = persona_log(hub, persona)) {
            const auto keys = persona_keys(persona, *log);
            auto core = hub.core();
            if (const IdentityLog* theirs = other_log(*core, *persona.third)) {
                const auto state = theirs->state();
                if (const auto current = ig::current_policy(*theirs)) {
                    for (const auto& [id, proposed] : changes_of(*theirs, current->entry)) {
                        if (state->in_effect.contains(id)) continue;
                        if (ig::guardian_record(*theirs, proposed, persona.second, keys)) in_change = true;
                    }
                }
            }
        }
        auto core = hub.core();
        if (const auto contact = contact_of(*core, *persona.third)) {
            (in_change ? reply.named_in_change : reply.accepted).push_back(contact->display_name);
        }
    }
    {
        auto core = hub.core();
        std::optional<Key32> me;
        if (core->identity) me = core->identity->log.id();
        for (const auto& c : core->contacts()) {
            if (c.refused || c.marker) continue;
            const auto* space = readable(*core, c.relationship);
            if (space && asks(*space, c, me)) reply.asked.push_back(c.display_name);
        }
    }
    for (const auto& [key, at] : seen.no_longer) {
        const auto id = core::hex32(key);
        if (!id || key.size() != 64) continue;
        // Someone for whom a persona exists again is not reported as done with this guardian, even
        // though the record still holds the earlier time.
        if (std::ranges::any_of(personas, [&](const PersonaRecord& p) { return p.third == *id; })) continue;
        table::NoLongerNeeded row;
        row.at_ms = at;
        row.id = *id;
        {
            auto core = hub.core();
            const auto contact = contact_of(*core, *id);
            row.name = contact ? contact->display_name : account::short_key(*id);
        }
        row.text = row.name + " no longer needs you as a guardian";
        reply.no_longer_needed.push_back(std::move(row));
    }
    reply.now_ms = now_or_zero();
    return reply;
}

std::expected<table::GuardingReply, Error> never(daemon::Daemon& hub, const velkaron_interface::Ref& who,
                                                 const std::string& fingerprint) {
    auto g = find_guarded_ref(hub, who);
    if (!g) return std::unexpected(g.error());
    // The two vectors are filled in step, recoveries first, then changes, so the index picked from
    // `prints` also finds the decision: with two recoveries and one change, index 2 is the change.
    std::vector<std::pair<Key32, bool>> decisions;
    std::vector<std::string> prints;
    for (const auto& w : wanted(hub, *g)) {
        decisions.emplace_back(w.recovery.entry, w.in_effect);
        prints.push_back(w.recovery.fingerprint());
    }
    for (const auto& c : changes(hub, *g)) {
        decisions.emplace_back(c.id, c.in_effect);
        prints.push_back(change_fingerprint(c.policy));
    }
    auto picked = pick_fingerprint(prints, fingerprint, g->name);
    if (!picked) return std::unexpected(picked.error());
    const auto& [decision, in_effect] = decisions[*picked];
    if (in_effect) {
        return std::unexpected(Error("that decision about " + g->name + " is in effect already; nothing undoes it"));
    }
    // Repeating the call for a decision already refused writes no second setting, but still
    // retires what is moot and returns the current view.
    if (!nevers(hub).contains(decision)) {
        std::optional<Key32> account_id;
        {
            auto core = hub.core();
            // The id is copied out because `holder` points into the core, whose lock is released
            // before the write.
            if (const core::Holder* holder = own_account(*core)) account_id = holder->id;
        }
        if (!account_id) return std::unexpected(Error("the account space is not here yet"));
        std::vector<core::SpaceOp> ops;
        ops.push_back(account::create_setting(never_key(decision)));
        auto written = hub.write_and_push(*account_id, std::move(ops));
        if (!written) return std::unexpected(written.error());
    }
    retire_moot(hub);
    return list(hub);
}

}  // namespace velkarond::guardians
