// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/change.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/guardians/answer.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/cautions.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace change_steps {

namespace table = velkaron_interface::table;
namespace ig = velkaron_identity::guardians;
using Reply = std::expected<table::GuardingReply, Error>;

Reply refused(std::string text) { return Reply(std::unexpect, Error(std::move(text))); }

// The guarded record of the contact under the policy their log has in effect.
std::optional<Guarded> guarded_now(daemon::Daemon& hub, const Key32& person) {
    std::optional<Key32> policy;
    {
        auto core = hub.core();
        // Both a log not held here and a log without a policy in effect leave the id empty, and
        // the contact then counts as not guarded.
        if (const IdentityLog* theirs = other_log(*core, person)) {
            if (auto current = ig::current_policy(*theirs)) policy = current->entry;
        }
    }
    if (!policy) return std::nullopt;
    for (auto& g : guarded(hub)) {
        // The policy has to match as well as the person: a record from policy P1 is passed over
        // once their log has P2 in effect.
        if (g.person == person && g.policy.entry == *policy) return std::move(g);
    }
    return std::nullopt;
}

}  // namespace change_steps

// Goes from the cheap refusals to syncing, then picks one change, checks it against earlier
// confirmations and the wait, and only then signs. The result on success is the refreshed list.
asio::awaitable<std::expected<velkaron_interface::table::GuardingReply, Error>> confirm_change(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who, std::optional<std::string> fingerprint,
    bool understood) {
    using namespace change_steps;
    auto contact = contacts::find_ref(*hub, who);
    if (!contact) co_return Reply(std::unexpect, std::move(contact.error()));
    const std::string& name = contact->display_name;
    const auto g = guarded_now(*hub, contact->identity);
    if (!g) co_return refused("you do not guard " + name + " under their policy now");
    // Asked before the sync, so a first call that only fetches the caution contacts no other
    // device.
    if (!understood) co_return refused(change_caution(name) + " (Ask again saying you understood.)");
    // Syncing comes first so that a confirmation made on another of one's own devices can show up
    // in the checks below. The sightings are loaded after observing, so that what it has just
    // noted is included.
    co_await sync_own_log(hub);
    observe(*hub);
    const Seen seen = load_seen(*hub);
    const auto told = nevers(*hub);
    const auto all = changes(*hub, *g);
    std::vector<Change> left;
    for (const auto& c : all) {
        // Refused changes can't be chosen, but the full list is kept for the check of earlier
        // confirmations.
        if (!told.contains(c.id)) left.push_back(c);
    }
    if (left.empty()) co_return refused("no change of " + name + "'s guardians is under way");
    std::size_t chosen = 0;
    if (fingerprint) {
        std::vector<std::string> prints;
        for (const auto& c : left) prints.push_back(change_fingerprint(c.policy));
        auto picked = pick_fingerprint(prints, *fingerprint, name);
        if (!picked) co_return Reply(std::unexpect, std::move(picked.error()));
        // The prints were built in the order of the remaining changes, so the index fits both
        // lists.
        chosen = *picked;
    } else if (left.size() > 1) {
        co_return refused("more than one change of " + name +
                          "'s guardians is under way: give the fingerprint they read you, of the one that is theirs");
    }
    const Change& change = left[chosen];
    const Key32& me = g->persona.second;
    // Runs over all changes, including refused ones: after confirming A and then refusing it, B is
    // still turned down as long as A is not in effect.
    for (const auto& other : all) {
        if (other.id != change.id && !other.in_effect && other.confirmed.contains(me)) {
            co_return refused("you confirmed another change of " + name + "'s guardians (" +
                              change_fingerprint(other.policy) + "), not in effect: you confirm no other under this policy");
        }
    }
    // Repeating a confirmation succeeds without signing a second entry, and without asking about
    // the wait again.
    if (change.confirmed.contains(me)) co_return list(*hub);
    const auto first = seen.first.find(hex(change.id));
    // A change without a sighting gets an end that is never reached in practice, so it is refused
    // until one has been recorded. An objection enters the calculation through its flag.
    const std::uint64_t end = first == seen.first.end() ? std::numeric_limits<std::uint64_t>::max()
                                                        : wait_end(first->second, g->policy.delay, change.objected);
    const std::uint64_t now = now_or_zero();
    if (now < end) {
        const std::uint64_t left_ms = end - now;
        // Rounds up to whole seconds: 1500 ms left gives 2 and 2000 ms gives 2, so a refusal never
        // names a wait of zero.
        co_return refused("the wait is not over: you can confirm in " + delay_text(left_ms / 1000 + (left_ms % 1000 != 0)));
    }
    // Only the entry id is filled in, which lets a change go through the same chain check as a
    // recovery.
    ig::Recovery decision;
    decision.entry = change.id;
    if (auto chained = check_chain(*hub, *g, decision); !chained) co_return Reply(std::unexpect, std::move(chained.error()));
    auto op = velkaron_identity::entry::IdentityOp::confirm(change.id, g->position, g->salt, std::nullopt);
    // The change's id serves as the decision, so the entries are carried to helpers only where one
    // is tied to that same id.
    if (auto acted = co_await act(change.id, hub, *g, std::move(op)); !acted) {
        co_return Reply(std::unexpect, std::move(acted.error()));
    }
    co_return list(*hub);
}

// Finds the guarded person, then has the persona's own instance make the invitation; a persona
// that doesn't run here ends the call first.
asio::awaitable<std::expected<velkaron_interface::table::GuardingInviteReply, Error>> invite(
    std::shared_ptr<daemon::Daemon> hub, velkaron_interface::Ref who, std::optional<std::string> at) {
    using Result = std::expected<velkaron_interface::table::GuardingInviteReply, Error>;
    auto g = find_guarded_ref(*hub, who);
    if (!g) co_return Result(std::unexpect, std::move(g.error()));
    auto instance = service(*hub, g->persona.second);
    if (!instance) co_return Result(std::unexpect, persona_elsewhere(g->name));
    // The closure takes its own copies of what it needs, since it runs on the other instance. Only
    // the finished text or an error comes back, not the invitation object.
    auto made_call = instance->on(
        [at = std::move(at), person = g->person](std::shared_ptr<daemon::Daemon> p) -> asio::awaitable<std::expected<std::string, Error>> {
            auto invitation = contacts::invite_recovery(*p, at, person);
            if (!invitation) co_return std::expected<std::string, Error>(std::unexpect, std::move(invitation.error()));
            co_return invitation->to_text();
        });
    auto made = co_await std::move(made_call);
    if (!made) co_return Result(std::unexpect, std::move(made.error()));
    velkaron_interface::table::GuardingInviteReply reply;
    reply.code = std::move(*made);
    reply.name = g->name;
    co_return reply;
}

}  // namespace velkarond::guardians
