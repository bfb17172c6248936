/*
 * Turns a person's yes or no about hosts into two kinds of writes: an entry in the account space,
 * then the reach list in the space concerned. The awaitable operations first take a permit from
 * lock_reach and keep it across every suspension, while take_out_removed relies on a conditional
 * write instead. Tokens are made before the list that names them is written, so a failed write
 * takes the new ones back. In the other direction, tokens are revoked only after the list has
 * stopped naming them.
 */
#include "velkarond/mailbox/reach_ops.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/mailbox/own_hosts.hpp"
#include "velkarond/peers/placement.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

namespace reach_ops {

namespace relationship = velkaron_space::relationship;
using Permit = velkaron_platform::semaphore::Semaphore::Permit;

// The permit is handed over by move, so the lock lasts as long as the caller's local variable.
// Callers must test the result before doing anything else, since both a mailbox that is not
// running and a failed acquire come back as errors.
asio::awaitable<std::expected<Permit, Error>> lock_reach(daemon::Daemon& hub) {
    if (!hub.mailbox) co_return std::unexpected(Error("the mailbox is not running"));
    auto permit = co_await hub.mailbox->reach_lock.acquire();
    if (!permit) co_return std::unexpected(Error("the mailbox is stopping"));
    co_return std::move(*permit);
}

// The entries already held stay in front and keep their order. Both lists are taken by value so
// that callers can move them in.
std::vector<Reach> followed_by(std::vector<Reach> list, std::vector<Reach> more) {
    list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return list;
}

// This person's yes to hosts for the space's whole chain; the no to any of
// them recorded before is deleted with it.
std::expected<std::vector<Id32>, Error> record_yes(daemon::Daemon& hub, const Id32& space) {
    std::vector<Id32> hosts = all_hosts(hub);
    std::vector<Id32> chain = hub.core()->chain(space);
    return record(hub, SayYes{std::move(chain), std::move(hosts)});
}

// The list written; the fresh tokens taken back when it was not.
asio::awaitable<std::expected<void, Error>> write_list(daemon::Daemon& hub, const Id32& space, const Id32& me,
                                                       std::vector<Reach> list, std::vector<Reach> fresh) {
    // set_reach carries the whole list, so whatever is not in it is no longer named. On failure
    // the caller gets the error of the write, after the fresh tokens were taken back.
    auto wrote = hub.write_and_push(space, {relationship::set_reach(me, list)});
    if (wrote) co_return std::expected<void, Error>{};
    co_await take_back(hub, std::move(fresh));
    co_return std::unexpected(wrote.error());
}

asio::awaitable<std::expected<bool, Error>> say_no(daemon::Daemon& hub, const Id32& space) {
    // The pending mark is set before anything that can fail and cleared only at the very end. Each
    // early return below therefore leaves the no marked as still to be written.
    pending_no(hub, space, true);
    const std::string name = local_name(hub, space);
    auto ids = record(hub, SayNo{space, name});
    if (!ids) co_return std::unexpected(ids.error());
    auto who = me(hub);
    if (!who) co_return std::unexpected(who.error());
    std::vector<core::SpaceOp> ops{relationship::set_reach(*who, {})};
    // The ids may be empty, and back() on an empty vector is undefined, so the list is then
    // written without a record to rest on.
    if (!ids->empty()) ops.push_back(relationship::set_rests_on(*who, ids->back()));
    auto wrote = hub.write_and_push(space, std::move(ops));
    if (!wrote) co_return std::unexpected(wrote.error());
    revoke_left(hub, space);
    pending_no(hub, space, false);
    co_return false;
}

asio::awaitable<std::expected<bool, Error>> say_yes(daemon::Daemon& hub, const Id32& space) {
    if (auto recorded = record_yes(hub, space); !recorded) co_return std::unexpected(recorded.error());
    // Cleared only once the yes is recorded: if recording fails, a waiting no stays in force.
    pending_no(hub, space, false);
    auto who = me(hub);
    if (!who) co_return std::unexpected(who.error());
    // An empty existing list is passed, so the result is the complete new list and not an addition
    // as in share_reach. When no host gives a token, the yes stays recorded and the space's list
    // is not touched.
    Given given = co_await reach_here(hub, space, {}, false, false);
    if (given.entries.empty()) co_return false;
    auto wrote = co_await write_list(hub, space, *who, std::move(given.entries), std::move(given.fresh));
    if (!wrote) co_return std::unexpected(wrote.error());
    co_return true;
}

// The id of the account entry behind the record that already refuses the
// host for the space, when the account holds one.
std::vector<Id32> refusal_held(daemon::Daemon& hub, const Id32& space, const Id32& host) {
    // The core handle is kept for the whole function because account and the nodes looked up
    // through it point into the core's state.
    auto core = hub.core();
    const core::Holder* account = core->account();
    if (!account) return {};
    // At most one id is returned: that of the first matching refusal whose node the account's
    // state still has. A match without a node is passed over and the search goes on.
    for (const auto& [node, refused] : core->hosts_no(space).not_this_list) {
        if (refused != host) continue;
        if (const auto* n = account->space->state().node(node)) return {n->created_in()};
    }
    return {};
}

}  // namespace reach_ops

using namespace reach_ops;

asio::awaitable<std::expected<bool, Error>> say_reach(daemon::Daemon& hub, Id32 space, bool yes) {
    // say_no and say_yes take no lock themselves and depend on this permit, which lives until the
    // awaited call has finished.
    auto permit = co_await lock_reach(hub);
    if (!permit) co_return std::unexpected(permit.error());
    if (!yes) co_return co_await say_no(hub, space);
    co_return co_await say_yes(hub, space);
}

asio::awaitable<std::expected<ShareOutcome, Error>> share_reach(daemon::Daemon& hub, Id32 space) {
    auto permit = co_await lock_reach(hub);
    if (!permit) co_return std::unexpected(permit.error());
    auto who = me(hub);
    if (!who) co_return std::unexpected(who.error());
    // Read once, before the yes is recorded. The conflict test further down uses this same
    // snapshot. With NoHost nothing has been recorded yet.
    const core::Telling telling = hub.core()->telling(space);
    if (!telling.has_mailboxes && !telling.reach_named) co_return ShareOutcome::NoHost;
    if (auto recorded = record_yes(hub, space); !recorded) co_return std::unexpected(recorded.error());
    // The yes is the person's latest word: a no still waiting to be written
    // would otherwise clear the list named here on the next round.
    pending_no(hub, space, false);
    std::vector<Reach> current = hub.core()->reach_of(space, *who);
    Given given = co_await reach_here(hub, space, current, false, false);
    if (current.empty() && given.entries.empty()) {
        hub.core()->keep_yes(space);
        co_return ShareOutcome::Waiting;
    }
    // A conflict forces a write even when there is nothing to add. With two current entries, none
    // given and a conflict, the same two are written back as one list; without the conflict
    // nothing is written and the answer is still Named.
    if (!given.entries.empty() || telling.reach_conflict) {
        auto wrote = co_await write_list(hub, space, *who, followed_by(std::move(current), std::move(given.entries)),
                                         std::move(given.fresh));
        if (!wrote) co_return std::unexpected(wrote.error());
    }
    co_return ShareOutcome::Named;
}

asio::awaitable<std::expected<bool, Error>> take_out_host(daemon::Daemon& hub, Id32 space, Id32 host) {
    auto permit = co_await lock_reach(hub);
    if (!permit) co_return std::unexpected(permit.error());
    const std::string name = local_name(hub, space);
    std::vector<Id32> chain = hub.core()->chain(space);
    // The refusal is recorded before the list is looked at, so a result of false still leaves it
    // in the account.
    auto ids = record(hub, NotThisHost{std::move(chain), name, host});
    if (!ids) co_return std::unexpected(ids.error());
    // Refused before: the list rests on the record that already says so.
    if (ids->empty()) *ids = refusal_held(hub, space, host);
    auto who = me(hub);
    if (!who) co_return std::unexpected(who.error());
    std::vector<Reach> list = hub.core()->reach_of(space, *who);
    // Every entry of the host goes, not just the first. From entries for hosts A, A and B, taking
    // out A leaves B and no tokens are revoked here; taking out B afterwards empties the list, and
    // revoke_left runs.
    if (std::erase_if(list, [&](const Reach& r) { return r.host == host; }) == 0) co_return false;
    std::vector<core::SpaceOp> ops{relationship::set_reach(*who, list)};
    if (!ids->empty()) ops.push_back(relationship::set_rests_on(*who, ids->back()));
    auto wrote = hub.write_and_push(space, std::move(ops));
    if (!wrote) co_return std::unexpected(wrote.error());
    if (list.empty()) revoke_left(hub, space);
    co_return true;
}

std::expected<Id32, Error> host_by_name(daemon::Daemon& hub, std::string_view name) {
    const std::vector<core::OwnHost> hosts = hub.core()->mailboxes();
    const std::string wanted = velkarond::lower(trim(name));
    // Both tests are made host by host, so an earlier host matching by key digits wins over a
    // later one matching by name. "AB12" is lowered to "ab12" and fits a key starting with those
    // digits, while "ab1" is too short and can match only as a name.
    for (const auto& host : hosts) {
        if (velkarond::lower(daemon::device_name(hub, host.host_key)) == wanted ||
            (wanted.size() >= 4 && velkaron_encoding::text::hex(host.host_key).starts_with(wanted))) {
            // The key returned comes from the host's grant, not from the host_key whose digits
            // were compared.
            return host.grant.key.x25519();
        }
    }
    // The text as typed, untrimmed, in quotes.
    std::string message;
    velkaron_encoding::text::write_quoted(message, name);
    return std::unexpected(Error(message + " is not a host of yours"));
}

asio::awaitable<std::expected<std::vector<Reach>, Error>> on_meeting(daemon::Daemon& hub, Id32 space) {
    auto permit = co_await lock_reach(hub);
    if (!permit) co_return std::unexpected(permit.error());
    auto who = me(hub);
    if (!who) co_return std::unexpected(who.error());
    Given given = co_await reach_here(hub, space, {}, false, true);
    if (given.entries.empty()) co_return std::vector<Reach>{};
    // Copied before the call below moves given.fresh away. If that write fails, write_list has
    // already taken the tokens back, so the caller has nothing left for unmeet.
    std::vector<Reach> fresh = given.fresh;
    auto wrote = co_await write_list(hub, space, *who, std::move(given.entries), std::move(given.fresh));
    if (!wrote) co_return std::unexpected(wrote.error());
    co_return fresh;
}

asio::awaitable<void> unmeet(daemon::Daemon& hub, std::vector<Reach> fresh) {
    co_await take_back(hub, std::move(fresh));
}

void take_out_removed(daemon::Daemon& hub, const Id32& removed) {
    Id32 who{};
    std::vector<Id32> spaces;
    {
        // This pass only collects the ids; the block ends the hold on the core before the writes
        // begin.
        auto core = hub.core();
        if (!core->identity) return;
        who = core->identity->log.id();
        for (const auto& [id, holder] : core->holders) {
            const auto list = core->reach_of(id, who);
            if (std::ranges::any_of(list, [&](const Reach& r) { return r.host == removed; })) spaces.push_back(id);
        }
    }
    for (const Id32& space : spaces) {
        std::vector<Reach> list;
        Decided decided;
        {
            // The list is read again, since it may have changed after the first pass. It is read
            // under the same handle as the decision, so that still() vouches for exactly the state
            // this list came from.
            auto core = hub.core();
            list = core->reach_of(space, who);
            decided = Decided::now(*core, space);
        }
        std::erase_if(list, [&](const Reach& r) { return r.host == removed; });
        auto wrote = hub.write_and_push_if(space, {relationship::set_reach(who, list)},
                                           [&](const core::Core& core) { return decided.still(core, space); });
        if (wrote.outcome != daemon::WriteIf::Outcome::Written)
            log().warn("{} still names a removed device", velkaron_space::account::short_key(space));
    }
}

void revoke_refused(daemon::Daemon& hub) {
    if (!hub.mailbox) return;
    // The active tokens are copied under own_mutex, which is released before the core is taken
    // below. The two are not held together here, and neither is held while revoking.
    std::vector<Token> active = [&] {
        std::lock_guard lock(hub.mailbox->own_mutex);
        return hub.mailbox->own.active();
    }();
    if (active.empty()) return;
    // One look at the contacts and what they were given, in their order.
    const std::vector<Token> given = [&] {
        const Id32 own = hub.keys->link->public_key().x25519();
        std::vector<Token> out;
        auto core = hub.core();
        for (const auto& contact : core->contacts())
            if (contact.refused) std::ranges::copy(core->tokens_given(contact.relationship, own), std::back_inserter(out));
        return out;
    }();
    // With active tokens A and B and given tokens B, C, B, only B is revoked, once: C is not
    // active, and A was given to no refused contact.
    for (const Token& token : given) {
        // Once revoked it is active no more, so a token given twice goes once.
        if (auto it = std::ranges::find(active, token); it != active.end()) {
            active.erase(it);
            revoke(hub, token);
        }
    }
}

}  // namespace velkarond::mailbox
