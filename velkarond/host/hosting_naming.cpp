/*
 * Keeps the person's reach records, one list per shared space, in step with the hosts. name adds a
 * host to the spaces that lack it, take_out removes devices that contacts once offered and that
 * are no longer to be kept, and end_untrusted ends hostings whose row no longer connects. name and
 * take_out take the same reach_lock, read and decide under a short hold on the core, and write
 * through write_and_push_if, which gets a check that the decision still stands.
 */
#include <algorithm>
#include <map>

#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "velkarond/host/hosted_side.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/rendezvous/call.hpp"

namespace velkarond::hosting {

namespace rel = velkaron_space::relationship;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace hosting_naming {

spdlog::logger& log() { return logger("velkarond::hosting"); }

std::optional<Id32> own_id(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::nullopt;
    return core->identity->log.id();
}

std::vector<core::Reach> reach_in(const core::Core& core, const Id32& space, const Id32& me) {
    return core.reach_of(space, me);
}

bool names(const std::vector<core::Reach>& records, const Id32& device) {
    return std::ranges::any_of(records, [&](const core::Reach& r) { return r.host == device; });
}

Record revoke_request(const mailbox::Token& token) {
    velkaron_encoding::value::List tokens;
    tokens.emplace_back(velkaron_encoding::value::Bytes(token.begin(), token.end()));
    return Record().with(0, std::uint64_t{5}).with(1, Value(std::move(tokens)));
}

// Registration wraps the token in a record under field 1, where revoking puts the bare bytes in
// the list. name tests the reply for the same 4.
Record register_request(const mailbox::Token& token) {
    velkaron_encoding::value::List items;
    items.emplace_back(Record().with(1, velkaron_encoding::value::Bytes(token.begin(), token.end())));
    return Record().with(0, std::uint64_t{4}).with(1, Value(std::move(items)));
}

}  // namespace hosting_naming

asio::awaitable<std::expected<void, Error>> name(daemon::Daemon& hub, const MyHost& host, daemon::SessionRef session) {
    using namespace hosting_naming;
    using Out = std::expected<void, Error>;
    if (!hub.mailbox || !host.grant) co_return Out{};
    auto permit = co_await hub.mailbox->reach_lock.acquire();
    // A missing mailbox, grant, permit or identity means nothing to do and is reported as success,
    // so the caller sets no pause for it.
    if (!permit) co_return Out{};
    Id32 me{};
    std::vector<core::SharedSpace> shared;
    {
        auto core = hub.core();
        if (!core->identity) co_return Out{};
        me = core->identity->log.id();
        shared = core->shared_spaces();
    }
    for (const auto& s : shared) {
        std::vector<core::Reach> records;
        mailbox::Decided decided;
        {
            auto core = hub.core();
            if (!core->holders.contains(s.space)) continue;
            const auto t = core->telling(s.space);
            if (!t.joined || t.left || !t.among_trusted || !t.strangers.empty() || t.yes_kept) continue;
            if (std::ranges::find(t.refused_hosts, host.device) != t.refused_hosts.end()) continue;
            records = reach_in(*core, s.space, me);
            // This makes repeated passes cheap: a space that names the device already takes no
            // token and no write.
            if (names(records, host.device)) continue;
            if (t.reach_named && !mailbox::record_here(*core, s.space)) continue;
            // The state behind the decision is noted under the same hold on the core as the
            // checks, so the write can tell a change that happened during the call to the host.
            decided = mailbox::Decided::now(*core, s.space);
        }
        if (mailbox::is_put_off(hub, s.space)) continue;
        // One fresh random token per space, so the host is not given one token for two
        // relationships.
        mailbox::Token token{};
        velkaron_crypto::random::fill_random(token);
        auto reply = co_await rendezvous::call(rendezvous::service::mailbox, session, register_request(token));
        // The first refusal ends the whole run. Spaces written before it keep their record, and
        // names skips them next time.
        if (!reply || !reply->get(0) || !reply->get(0)->as_int() || reply->get(0)->as_int()->get() != 4) {
            const auto outcome = reply ? velkaron_encoding::text::to_text(*reply) : reply.error().message();
            log().debug("registering a token with {}: {}", tag(host.host), outcome);
            co_return std::unexpected(Error("the host did not take a token"));
        }
        core::Reach added;
        for (const auto& e : host.grant->endpoints) added.endpoints.push_back(e.record());
        added.host = host.device;
        added.token = token;
        // set_reach is given the full list, so the new record is appended to those already there.
        records.push_back(std::move(added));
        std::vector<core::SpaceOp> ops{rel::set_reach(me, records)};
        auto wrote = hub.write_and_push_if(s.space, std::move(ops), [&](const core::Core& core) {
            return decided.still(core, s.space);
        });
        if (wrote.outcome == daemon::WriteIf::Outcome::Written) {
            log().info("{} names {}'s device as a host of this person's", tag(s.space), tag(host.host));
            continue;
        }
        // Whatever the reason for not writing, the registered token is named in no record, so it
        // is revoked and the answer ignored. A failed write also puts the space off, while a
        // decision that no longer stands leaves it free for a later pass.
        if (wrote.outcome == daemon::WriteIf::Outcome::Failed) mailbox::put_off(hub, s.space);
        (void)co_await rendezvous::call(rendezvous::service::mailbox, session, revoke_request(token));
    }
    co_return Out{};
}

std::set<Id32> ever_offered(daemon::Daemon& hub) {
    std::set<Id32> out;
    const auto me = hosting_naming::own_id(hub);
    if (!me) return out;
    // Ended and unaccepted offers count as well, which take_out relies on: a host that is gone has
    // to be found here to be removed.
    for (const auto& row : all(hub)) {
        if (row.hosting.offered_by != row.person) continue;
        for (const auto& [node, grant] : grants(hub, row.person, *me, row.hosting.servings)) out.insert(device_of(grant));
    }
    return out;
}

asio::awaitable<void> take_out(daemon::Daemon& hub, std::vector<MyHost> hosts) {
    using namespace hosting_naming;
    if (!hub.mailbox) co_return;
    std::set<Id32> keep;
    for (const auto& h : hosts) keep.insert(h.device);
    for (const auto& m : hub.core()->mailboxes()) keep.insert(m.grant.key.x25519());
    std::set<Id32> gone;
    // With A, B and C ever offered, and A and an own mailbox M to keep, B and C are gone. A device
    // in the records that no contact offered is left alone.
    for (const auto& key : ever_offered(hub))
        if (!keep.contains(key)) gone.insert(key);
    if (gone.empty()) co_return;
    auto permit = co_await hub.mailbox->reach_lock.acquire();
    if (!permit) co_return;
    Id32 me{};
    std::vector<core::SharedSpace> shared;
    {
        auto core = hub.core();
        if (!core->identity) co_return;
        me = core->identity->log.id();
        shared = core->shared_spaces();
    }
    for (const auto& s : shared) {
        std::vector<core::Reach> records;
        mailbox::Decided decided;
        {
            auto core = hub.core();
            if (!core->holders.contains(s.space)) continue;
            records = reach_in(*core, s.space, me);
            const auto before = records.size();
            std::erase_if(records, [&](const core::Reach& r) { return gone.contains(r.host); });
            if (records.size() == before) continue;
            decided = mailbox::Decided::now(*core, s.space);
        }
        std::vector<core::SpaceOp> ops{rel::set_reach(me, records)};
        auto wrote = hub.write_and_push_if(s.space, std::move(ops), [&](const core::Core& core) {
            return decided.still(core, s.space);
        });
        // A write dropped because the decision changed is not logged; the records stay, and a
        // later pass works them out anew.
        if (wrote.outcome == daemon::WriteIf::Outcome::Written) {
            log().info("{} no longer names a contact's host", tag(s.space));
        } else if (wrote.outcome == daemon::WriteIf::Outcome::Failed && wrote.error) {
            log().debug("taking a contact's host out: {}", wrote.error->message());
        }
    }
}

void end_untrusted(daemon::Daemon& hub) {
    using namespace hosting_naming;
    std::map<Id32, std::vector<core::SpaceOp>> ops;
    for (const auto& row : all(hub)) {
        const auto& h = row.hosting;
        if (h.offered_by != row.person || row.connects || h.ended) continue;
        // Ops are gathered by space, so several hostings ended in one space go out in a single
        // write.
        ops[row.space].push_back(rel::create_host_end(h.offer));
    }
    for (auto& [space, list] : ops) {
        auto wrote = hub.write_and_push(space, std::move(list));
        if (wrote) {
            log().info("{}, ends a hosting by someone no longer trusted", tag(space));
        } else {
            log().debug("ending a hosting: {}", wrote.error().message());
        }
    }
}

}  // namespace velkarond::hosting
