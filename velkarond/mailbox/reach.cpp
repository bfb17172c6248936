/*
 * Keeps this person's reach list in a space, which names hosts and a token for each. write_reach
 * is the way in: under reach_lock it notes the state it decides on, picks one case and gathers
 * entries with reach_here. set_as_decided then writes them only if that state still holds. Tokens
 * made on the way travel beside the list as `fresh`, so that they can be taken back when it is not
 * written. Failed writes put the space off for a while.
 */
#include "velkarond/mailbox/reach.hpp"

#include <algorithm>

#include "crypto/random.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

namespace reach_writes {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Deadlines are both set and tested with this clock; the two must not come from different ones.
PutOffs::Instant mono_now(daemon::Daemon& hub) {
    return hub.sessions ? hub.sessions->clock.mono() : std::chrono::steady_clock::now();
}

Id32 own_link(daemon::Daemon& hub) { return hub.keys->link->public_key().x25519(); }

bool offers(const std::vector<std::uint64_t>& services, std::uint64_t n) {
    return std::ranges::find(services, n) != services.end();
}

Token random_token() {
    Token token{};
    velkaron_crypto::random::fill_random(token);
    return token;
}

bool names_host(std::span<const Reach> entries, const Id32& host) {
    return std::ranges::any_of(entries, [&](const Reach& r) { return r.host == host; });
}

// The open session of this person's other device that has the link key.
daemon::SessionRef own_session_with(daemon::Daemon& hub, const Id32& link) {
    if (!hub.sessions) return nullptr;
    for (auto& session : hub.sessions->own_sessions())
        if (session && session->peer_key() == link) return session;
    return nullptr;
}

}  // namespace reach_writes

using namespace reach_writes;

Decided Decided::now(const core::Core& core, const Id32& space) {
    return Decided{core.telling(space), core.list_set_by(space)};
}

// Tells whether the list and the facts behind it are as they were at the decision. Asking hosts
// for tokens takes time, and a list set meanwhile must not be overwritten.
bool Decided::still(const core::Core& core, const Id32& space) const {
    return core.list_set_by(space) == set && core.telling(space) == telling;
}

void put_off(daemon::Daemon& hub, const Id32& key) {
    if (hub.mailbox) hub.mailbox->put_offs.put_off(key, mono_now(hub));
}

bool is_put_off(daemon::Daemon& hub, const Id32& key) {
    return hub.mailbox && hub.mailbox->put_offs.is_put_off(key, mono_now(hub));
}

void pending_no(daemon::Daemon& hub, const Id32& space, bool add) {
    if (hub.mailbox) hub.mailbox->set_pending(space, add);
}

bool record_here(const core::Core& core, const Id32& space) {
    if (!core.identity) return false;
    const auto* open = core::open_in(core.holders, space);
    if (!open) return false;
    const auto rests = relationship::rests_on(open->state(), core.identity->log.id());
    // A list that rests on no account entries has nothing to wait for. Otherwise each entry named
    // must be in the account space held here, and a single missing one gives false.
    if (rests.empty()) return true;
    const core::Holder* acc = core.account();
    if (!acc || !acc->space) return false;
    return std::ranges::all_of(rests, [&](const Id32& id) { return acc->space->entry(id) != nullptr; });
}

std::expected<std::vector<Id32>, Error> record(daemon::Daemon& hub, const Answer& answer) {
    Id32 account_id{};
    account::Ops ops;
    {
        // The scope lets go of the core before write_and_push is called; the ops are worked out
        // from the account's state while it is held.
        auto core = hub.core();
        const core::Holder* acc = core->account();
        // An account space held but not opened yet is not one the core
        // names as the account, so both cases read the same here.
        if (!acc || !acc->space) return std::unexpected(Error("the account space is not here yet"));
        account_id = acc->id;
        const auto& state = acc->space->state();
        ops = std::visit(
            [&](const auto& a) -> account::Ops {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, SayNo>) {
                    return account::say_no_ops(state, a.space, a.name);
                } else if constexpr (std::is_same_v<A, NotThisHost>) {
                    return account::not_this_host_ops(state, a.spaces, a.name, a.host);
                } else {
                    return account::yes_ops(state, a.spaces, a.hosts);
                }
            },
            answer);
    }
    // Nothing to add counts as success with no ids, which write_no takes to mean that there is no
    // new entry to rest on.
    if (ops.empty()) return std::vector<Id32>{};
    return hub.write_and_push(account_id, std::move(ops));
}

std::string local_name(daemon::Daemon& hub, const Id32& space) {
    auto core = hub.core();
    // A contact's display name comes before the group's name; a space that is neither a contact's
    // nor open gives an empty name.
    for (const auto& contact : core->contacts())
        if (contact.relationship == space) return contact.display_name;
    if (const auto* open = core::open_in(core->holders, space)) return velkaron_space::group::name(*open);
    return {};
}

// Gives a token for this device in the space, and whether it was made just now. A token already
// given and still active is used again and reported as not fresh, so that take_back does not
// revoke one the present list may rely on. The mailbox must exist.
std::pair<Token, bool> own_token(daemon::Daemon& hub, const Id32& space) {
    const Id32 own = own_link(hub);
    std::vector<Token> given = hub.core()->tokens_given(space, own);
    // Sorted so that the choice among several active tokens does not depend on the order in which
    // the core lists them.
    std::ranges::sort(given);
    {
        std::lock_guard lock(hub.mailbox->own_mutex);
        for (const auto& token : given)
            if (hub.mailbox->own.is_active(token)) return {token, false};
    }
    const Token token = random_token();
    (void)register_token(hub, token);
    return {token, true};
}

// Revokes this device's tokens for a space that the person has left or whose list they have
// emptied. It reads the list as it now stands, so it has to run after the write that empties it.
void revoke_left(daemon::Daemon& hub, const Id32& space) {
    if (!hub.mailbox) return;
    const Id32 own = own_link(hub);
    std::vector<Token> active;
    {
        // The store's lock is let go before the core is taken, so the two are not held together
        // here.
        std::lock_guard lock(hub.mailbox->own_mutex);
        active = hub.mailbox->own.active();
    }
    if (active.empty()) return;
    std::vector<Token> given;
    {
        auto core = hub.core();
        if (!core->identity) return;
        const auto* open = core::open_in(core->holders, space);
        if (!open) return;
        const Id32& me = core->identity->log.id();
        // A list never set may read as empty too, so emptiness counts only together with
        // reach_is_set.
        const bool cleared = relationship::reach_is_set(open->state(), me) && relationship::reach_of(*open, me).empty();
        if (!open->has_left(me) && !cleared) return;
        given = core->tokens_given(space, own);
    }
    std::ranges::sort(given);
    // unique drops only neighbouring duplicates, hence the sort before it; each token is then
    // revoked once.
    given.erase(std::unique(given.begin(), given.end()), given.end());
    for (const auto& token : given)
        if (std::ranges::find(active, token) != active.end()) revoke(hub, token);
}

asio::awaitable<void> take_back(daemon::Daemon& hub, std::vector<Reach> given) {
    const Id32 own = own_link(hub);
    for (const auto& entry : given) {
        // This device revokes its own token directly; other hosts are asked over an open session,
        // and one without a session is passed over.
        if (entry.host == own) {
            revoke(hub, entry.token);
            continue;
        }
        auto session = own_session_with(hub, entry.host);
        if (!session) continue;
        // Built before the await: g++ 12 cannot keep an initializer list's
        // array across a suspension point.
        Record request = Record().with(0, std::uint64_t{5}).with(1, Value(List{Value(entry.token)}));
        auto reply = co_await rendezvous::call(3, session, std::move(request));
        if (!reply) log().debug("taking back a token: {}", reply.error().message());
    }
}

// Builds entries for this person's hosts that `existing` does not name. `own_only` limits them to
// this device, and `check` applies the space's trust and the hosts refused for it. The result may
// be empty, which is no error; its `fresh` part holds the entries whose token was made here.
asio::awaitable<Given> reach_here(daemon::Daemon& hub, Id32 space, std::vector<Reach> existing, bool own_only,
                                  bool check) {
    const Id32 device = hub.keys->signing->public_key();
    // A copy, so that the core is not held while other hosts are awaited.
    const std::vector<core::OwnHost> hosts = hub.core()->mailboxes();
    bool trusted = true;
    account::HostsNo refused;
    if (check) {
        trusted = hub.core()->among_trusted(space);
        refused = hub.core()->hosts_no(space);
    }
    Given out;
    if (refused.said_no) co_return out;
    for (const auto& host : hosts) {
        const Id32 link = host.grant.key.x25519();
        if (names_host(existing, link)) continue;
        const bool here = host.host_key == device;
        if (own_only && !here) continue;
        if (refused.not_this(link)) continue;
        // A host that does not offer service 6 is taken only for a trusted space. Without `check`,
        // `trusted` stays true and no host is left out here.
        if (!offers(host.grant.services, 6) && !trusted) continue;
        Token token{};
        bool fresh = true;
        if (here) {
            std::tie(token, fresh) = own_token(hub, space);
        } else {
            token = random_token();
            auto session = hub.sessions ? hub.sessions->session(link) : nullptr;
            if (!session) continue;
            Record request = Record().with(0, std::uint64_t{4}).with(1, Value(List{Value(Record().with(1, token))}));
            // Another host must accept the token before the list may name it. With three hosts of
            // which one has no session and one refuses, the result has one entry.
            auto reply = co_await rendezvous::call(3, session, std::move(request));
            if (!reply) {
                log().debug("registering a token: {}", reply.error().message());
                continue;
            }
        }
        Reach entry;
        for (const auto& endpoint : host.grant.endpoints) entry.endpoints.push_back(endpoint.record());
        entry.host = link;
        entry.token = token;
        // Copied before the move below empties the entry.
        if (fresh) out.fresh.push_back(entry);
        out.entries.push_back(std::move(entry));
    }
    co_return out;
}

// True means written, false that the state changed first, and an error that the write failed. Only
// the last puts the space off: after a change, the next pass may look again at once.
asio::awaitable<std::expected<bool, Error>> set_as_decided(daemon::Daemon& hub, Id32 space,
                                                           std::vector<Reach> entries, std::vector<Reach> fresh,
                                                           Decided decided) {
    auto who = me(hub);
    if (!who) co_return std::unexpected(who.error());
    std::vector<core::SpaceOp> ops{relationship::set_reach(*who, entries)};
    // The test is handed to the write instead of being made ahead of it, where a change could
    // still slip in between.
    auto wrote = hub.write_and_push_if(space, std::move(ops),
                                       [&](const core::Core& core) { return decided.still(core, space); });
    switch (wrote.outcome) {
        case daemon::WriteIf::Outcome::Written:
            if (hub.mailbox) hub.mailbox->put_offs.clear(space);
            co_return true;
        case daemon::WriteIf::Outcome::NotWritten:
            log().debug("the list was set meanwhile: it is looked at again");
            co_await take_back(hub, std::move(fresh));
            co_return false;
        // Leaves the switch for the clean-up below.
        case daemon::WriteIf::Outcome::Failed:
            break;
    }
    co_await take_back(hub, std::move(fresh));
    put_off(hub, space);
    co_return std::unexpected(wrote.error.value_or(Error("the reach list was not written")));
}

namespace reach_writes {

// Carries a no through in a fixed order: note it as pending, record it in the account space, empty
// the list, revoke the tokens, drop the note. An error on the way leaves the note, so a later
// write_reach comes back here once the put-off is over. `space` is a reference, so the caller has
// to keep it alive until this ends.
asio::awaitable<std::expected<void, Error>> write_no(daemon::Daemon& hub, const Id32& space) {
    pending_no(hub, space, true);
    const std::string name = local_name(hub, space);
    auto recorded = record(hub, SayNo{space, name});
    if (!recorded) {
        put_off(hub, space);
        co_return std::unexpected(recorded.error());
    }
    auto who = me(hub);
    if (!who) {
        put_off(hub, space);
        co_return std::unexpected(who.error());
    }
    std::vector<core::SpaceOp> ops{relationship::set_reach(*who, {})};
    // The emptied list and the account entry it rests on go out in one write. This is why the
    // account is written first: its last id is needed here.
    if (!recorded->empty()) ops.push_back(relationship::set_rests_on(*who, recorded->back()));
    auto wrote = hub.write_and_push(space, std::move(ops));
    if (!wrote) {
        put_off(hub, space);
        co_return std::unexpected(wrote.error());
    }
    revoke_left(hub, space);
    pending_no(hub, space, false);
    co_return std::expected<void, Error>{};
}

}  // namespace reach_writes

// The cases are tried in order: a pending no, a list still named after leaving, a kept yes, then
// what may be set unasked. Success also covers having nothing to do, a space that is put off and a
// list that changed meanwhile; it does not mean that a list was written.
asio::awaitable<std::expected<void, Error>> write_reach(daemon::Daemon& hub, Id32 space) {
    using Out = std::expected<void, Error>;
    if (!hub.mailbox) co_return Out{};
    // The permit lives until the coroutine ends, across each await, so two passes cannot mix their
    // decisions and writes.
    auto permit = co_await hub.mailbox->reach_lock.acquire();
    if (!permit) co_return Out{};
    if (is_put_off(hub, space)) co_return Out{};
    if (hub.mailbox->pending().contains(space)) co_return co_await write_no(hub, space);

    Decided decided;
    std::vector<Reach> current;
    {
        // The decision and the current list are read under one hold of the core, so they belong to
        // the same state.
        auto core = hub.core();
        if (!core->identity) co_return Out{};
        decided = Decided::now(*core, space);
        current = core->reach_of(space, core->identity->log.id());
    }
    // Refers into `decided`, so it must not be read once `decided` has been moved from.
    const auto& t = decided.telling;
    if (t.reach_named && t.left) {
        auto who = me(hub);
        if (!who) {
            put_off(hub, space);
            co_return std::unexpected(who.error());
        }
        auto wrote = hub.write_and_push(space, {relationship::set_reach(*who, {})});
        if (!wrote) {
            put_off(hub, space);
            co_return std::unexpected(wrote.error());
        }
        revoke_left(hub, space);
        co_return Out{};
    }
    if (t.yes_kept) {
        if (!t.has_mailboxes) {
            // With no mailboxes there is nothing to name, so the kept yes is dropped.
            hub.core()->set_kept_yes(space, std::nullopt);
            co_return Out{};
        }
        // Passing no existing entries makes the list anew from all hosts that qualify, instead of
        // adding to the current one. If none does, the yes stays kept for a later pass.
        auto given = co_await reach_here(hub, space, {}, false, true);
        if (given.entries.empty()) co_return Out{};
        auto done = co_await set_as_decided(hub, space, std::move(given.entries), std::move(given.fresh),
                                            std::move(decided));
        if (!done) co_return std::unexpected(done.error());
        co_return Out{};
    }
    if (!t.sets_unasked()) co_return Out{};
    bool own_only = false;
    // Once a list is set, this device adds only itself, and only when the entries the list rests
    // on are here. A list naming host B becomes B, A when written on host A; one that names A
    // already is left as it is.
    if (t.reach_set) {
        if (!record_here(*hub.core(), space)) co_return Out{};
        own_only = true;
    }
    auto given = co_await reach_here(hub, space, current, own_only, true);
    if (given.entries.empty()) co_return Out{};
    std::vector<Reach> list = std::move(current);
    // set_reach takes the whole list, so the current entries must go in again or they would be
    // dropped.
    list.insert(list.end(), std::make_move_iterator(given.entries.begin()),
                std::make_move_iterator(given.entries.end()));
    auto done = co_await set_as_decided(hub, space, std::move(list), std::move(given.fresh), std::move(decided));
    if (!done) co_return std::unexpected(done.error());
    co_return Out{};
}

}  // namespace velkarond::mailbox
