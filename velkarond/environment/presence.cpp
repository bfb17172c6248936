/*
 * Decides which contacts may hold the account's presence secret and brings the spaces in line with
 * that. `keep` is the one writer: it reads the contacts, the held spaces and the stored secrets,
 * hands them to `plan`, which works on plain values alone, and then carries out the returned steps
 * as writes. `current`, `of_contacts` and `advertised` only read. Giving and looking up both go
 * through `by_identity` for trust, so a change there shifts both at once.
 */
#include "velkarond/environment/presence.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "identity/guardians.hpp"
#include "space/account.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::presence {

namespace {

using velkaron_space::state::Node;
using velkaron_space::state::ROOT;
using velkaron_space::state::State;

spdlog::logger& log() { return logger("velkarond::presence"); }

// Null while there is no account holder or its space is not open. The pointer borrows from `core`,
// so it must not outlive the caller's hold on it.
const State* account_of(const core::Core& core) {
    const core::Holder* holder = core.account();
    if (!holder || !holder->space) return nullptr;
    return &holder->space->state();
}

// A held relationship space: held and open here.
const velkaron_space::space::Space* held_space(const core::Core& core, const Id& id) {
    // An id without a holder and a holder without an open space both come back as null, so callers
    // skip the two cases alike.
    const auto it = core.holders.find(id);
    if (it == core.holders.end() || !it->second.space) return nullptr;
    return &*it->second.space;
}

// Several values can come back for one identity; `plan` gives again unless there is exactly one
// and it is the right one.
std::vector<Secret> values_of(const State& state, const Id& identity) {
    std::vector<Secret> out;
    for (const auto& v : velkaron_space::relationship::presence_of(state, identity)) out.push_back(v);
    return out;
}

// Whether `secret` is what this account last gave in a relationship that
// waits for its person's keep: a device of theirs that an accepted recovery
// removed began it, so nothing in it counts here until their new device
// keeps it. That device holds what was given and looks for it, and its
// keeps come only through a meeting.
bool given_while_waiting(const core::Core& core, const velkaron_space::space::Space& space, const Id& person,
                         const Id& me, const Secret& secret) {
    const auto other = core.others.find(person);
    if (other == core.others.end()) return false;
    const auto state = other->second.log.state();
    const auto recoveries = velkaron_identity::guardians::recoveries(other->second.log);
    // At least one recovery must still be in effect in the person's own log; one that is merely
    // recorded there does not count.
    if (std::ranges::none_of(recoveries, [&](const auto& r) { return state->in_effect.contains(r.entry); }))
        return false;
    // The space's first entry shares the space's id. It must come from this person, still be
    // pending, and be signed by a device their log now counts as removed; if one of these fails,
    // the ordinary values of the space are the whole answer.
    const auto* genesis = space.entry(space.id());
    if (!genesis || genesis->author() != person || !space.validity().pending.contains(space.id()) ||
        !state->is_removed(genesis->signer()))
        return false;
    const auto own_node = velkaron_space::entry::reach_node_id(me);
    const auto& order = space.graph().sequence();
    // Walked from the newest entry back, and within an entry from the last operation back, so the
    // first match is the last thing this account set.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const auto* e = space.entry(*it);
        if (!e || e->author() != me) continue;
        for (auto op = e->ops().rbegin(); op != e->ops().rend(); ++op) {
            const auto* set = op->get_if<velkaron_space::entry::SpaceOpBody::Set>();
            if (!set || set->node != own_node || set->field != velkaron_space::numbers::reach_field::PRESENCE)
                continue;
            const auto* given = set->value ? set->value->as_bytes() : nullptr;
            // This newest setting decides alone: if it cleared the value or gave another secret,
            // the answer is false, even when an older entry gave `secret`.
            return given && velkaron_crypto::secret::equal_bytes(*given, secret);
        }
    }
    return false;
}

// The first four bytes as eight lower-case hex digits, for log lines: bytes 0a f3 begin the text
// with "0af3".
std::string short_id(const Id& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

}  // namespace

std::vector<std::pair<NodeId, Secret>> secrets(const core::Core& core) {
    const State* state = account_of(core);
    if (!state) return {};
    std::vector<std::pair<NodeId, Secret>> out;
    for (const Node* node : state->children(ROOT)) {
        if (!node->kind.is(5) || node->deleted) continue;
        const auto* name = node->field(1);
        const auto* secret = node->field(2);
        if (!name || !name->as_text() || std::string_view(*name->as_text()) != "presence") continue;
        // The size check also keeps the copy below inside the 32 bytes of `s`.
        if (!secret || !secret->as_bytes() || secret->as_bytes()->size() != 32) continue;
        Secret s{};
        std::copy(secret->as_bytes()->begin(), secret->as_bytes()->end(), s.begin());
        out.emplace_back(node->id, s);
    }
    // Sorting makes the order independent of how the children are listed, so the same nodes give
    // the same first secret, which `current` and `plan` both use.
    std::ranges::sort(out);
    return out;
}

std::optional<Secret> current(const core::Core& core) {
    const auto all = secrets(core);
    if (all.empty()) return std::nullopt;
    return all.front().second;
}

// Trust starts true and is only ever cleared, so one untrusted, refused or marked record makes the
// whole person untrusted. With two records, one of them refused, both spaces are listed under
// `trusted == false`, and `plan` takes the secret back in both.
std::map<Id, Contact> by_identity(const core::Core& core) {
    std::map<Id, Contact> out;
    for (const auto& c : core.contacts()) {
        auto& entry = out[c.identity];
        if (!c.trusted || c.refused || c.marker) entry.trusted = false;
        if (std::ranges::find(entry.spaces, c.relationship) == entry.spaces.end()) entry.spaces.push_back(c.relationship);
    }
    return out;
}

std::vector<std::pair<Id, Secret>> of_contacts(const core::Core& core) {
    std::vector<std::pair<Id, Secret>> out;
    for (const auto& [identity, contact] : by_identity(core)) {
        if (!contact.trusted) continue;
        for (const auto& id : contact.spaces) {
            const auto* space = held_space(core, id);
            if (!space) continue;
            for (const auto& v : values_of(space->state(), identity)) {
                const std::pair<Id, Secret> pair{identity, v};
                // One person giving the same value in two relationships yields one pair; two
                // people with the same value yield two, since the identity is part of the pair.
                if (std::ranges::find(out, pair) == out.end()) out.push_back(pair);
            }
        }
    }
    return out;
}

// Gives the current secret only once a trusted contact's held space shows it was given, either as
// a value that counts there or through `given_while_waiting`. A secret that nobody has been given
// yet yields none.
std::optional<Secret> advertised(const core::Core& core) {
    if (!core.identity) return std::nullopt;
    const auto secret = current(core);
    if (!secret) return std::nullopt;
    const Id me = core.identity->log.id();
    for (const auto& [identity, contact] : by_identity(core)) {
        if (!contact.trusted) continue;
        for (const auto& id : contact.spaces) {
            const auto* space = held_space(core, id);
            if (!space) continue;
            const auto values = values_of(space->state(), me);
            if (std::ranges::find(values, *secret) != values.end()) return secret;
            if (given_while_waiting(core, *space, identity, me, *secret)) return secret;
        }
    }
    return std::nullopt;
}

Due plan(const std::vector<std::pair<NodeId, Secret>>& secrets, const std::map<Id, Contact>& contacts,
         const std::map<Id, Noted>& held, const std::function<Secret()>& fresh) {
    std::vector<Id> give_to;
    std::vector<Id> untrusted;
    for (const auto& [identity, contact] : contacts) {
        for (const auto& id : contact.spaces) {
            const auto it = held.find(id);
            // Spaces that are not held here are left out of the plan altogether.
            if (it == held.end()) continue;
            if (contact.trusted) {
                // An inactive space cannot be written, so nothing is given there. Untrusted spaces
                // are collected even when inactive, because what they hold still matters for
                // renewal.
                if (it->second.active) give_to.push_back(id);
            } else {
                untrusted.push_back(id);
            }
        }
    }
    const auto is_secret = [&](const Secret& v) {
        return std::ranges::any_of(secrets, [&](const auto& s) { return s.second == v; });
    };
    bool renew = false;
    Due due;
    for (const auto& id : untrusted) {
        const auto& noted = held.at(id);
        // An untrusted contact who holds one of the stored secrets forces a new one, even if the
        // space is no longer active. Taking the value back does not make them forget it.
        if (std::ranges::any_of(noted.values, is_secret)) renew = true;
        if (noted.active && !noted.values.empty() && std::ranges::find(due.take_back, id) == due.take_back.end())
            due.take_back.push_back(id);
    }
    std::optional<Secret> giving;
    // Without a renewal the first stored secret is reused. A new one is made on renewal, or when
    // there is someone to give to and nothing stored; with neither, no secret is made. For
    // example, with secret A stored, a trusted space holding A and an untrusted active space
    // holding A, the plan is a new secret B, A's node replaced, A taken back in the second space
    // and B given in the first.
    if (!renew && !secrets.empty()) {
        giving = secrets.front().second;
    } else if (renew || !give_to.empty()) {
        giving = fresh();
        due.new_secret = giving;
        for (const auto& s : secrets) due.replaces.push_back(s.first);
    }
    if (!giving) return due;
    for (const auto& id : give_to) {
        const auto& values = held.at(id).values;
        // Already holding exactly this value means no write, so a pass over a settled state plans
        // nothing.
        if (values.size() == 1 && values.front() == *giving) continue;
        due.give.emplace_back(id, *giving);
    }
    return due;
}

// Does nothing for a helper or persona run, or without an identity and an open account space. The
// reads sit in inner scopes, so the config and core handles are gone before the writes begin.
void keep(daemon::Daemon& hub) {
    {
        auto config = hub.config();
        if (config->this_run.helper || config->this_run.persona) return;
    }
    Due due;
    Id account{};
    Id me{};
    {
        auto core = hub.core();
        if (!core->identity || !account_of(*core)) return;
        me = core->identity->log.id();
        account = *core->account_id();
        const auto contacts = by_identity(*core);
        std::map<Id, Noted> held;
        for (const auto& [identity, contact] : contacts) {
            for (const auto& id : contact.spaces) {
                const auto* space = held_space(*core, id);
                if (!space) continue;
                held[id] = Noted{values_of(space->state(), me), !space->ended() && !space->has_left(me)};
            }
        }
        due = plan(secrets(*core), contacts, held, [] {
            Secret s{};
            velkaron_crypto::random::fill_random(s);
            return s;
        });
    }
    // The account's space is written first, with the old nodes deleted and the new one created in
    // one write. If that fails the pass stops, so no contact is given a secret the account does
    // not store.
    if (due.new_secret) {
        std::vector<core::SpaceOp> ops;
        for (const auto& node : due.replaces) ops.push_back(core::SpaceOp::delete_(node));
        ops.push_back(core::create_secret("presence", *due.new_secret));
        if (auto written = hub.write_and_push(account, std::move(ops)); !written) {
            log().warn("cannot keep a new presence secret: {}", written.error().message());
            return;
        }
        log().info("a new presence secret, for the contacts you trust");
    }
    // A failed write in one relationship is only logged and the others still go ahead. The next
    // pass plans from what the spaces then hold, so it finds the same step due again.
    for (const auto& id : due.take_back) {
        if (auto written = hub.write_and_push(id, {velkaron_space::relationship::set_presence(me, std::nullopt)}); !written)
            log().debug("taking the presence secret back in {}: {}", short_id(id), written.error().message());
    }
    for (const auto& [id, secret] : due.give) {
        if (auto written = hub.write_and_push(id, {velkaron_space::relationship::set_presence(me, secret)}); !written)
            log().debug("giving the presence secret in {}: {}", short_id(id), written.error().message());
    }
}

}  // namespace velkarond::presence
