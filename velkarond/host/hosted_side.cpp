/*
 * Runs one pass over the hosts of this device's person. keep_as_hosted ends hostings by untrusted
 * people, prunes the pacing tables to the current hosts, then handles one host after another:
 * without a live session it dials through reach_host and leaves the rest to a later pass, and with
 * a direct one it presents addresses, collects waiting envelopes and has the host named. take_out
 * closes the pass. The tables live in the shared Hosted state, each under its own mutex, and no
 * lock is held across a co_await, so values are copied out before a call and written back after
 * it.
 */
#include "velkarond/host/hosted_side.hpp"

#include <algorithm>
#include <cstring>

#include "velkarond/host/hosting_state.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/mailbox/collect_at.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/mailbox/take_in.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::hosting {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace hosted_side {

spdlog::logger& log() { return logger("velkarond::hosting"); }

// What an attempt went through: the session's handshake hash, or, for a
// session without a link under it, its address.
Id32 who_of(const daemon::PeerSession& session) {
    if (const auto* link = session.link()) return link->handshake_hash();
    Id32 out{};
    // The address fills the first sizeof p bytes, eight on a 64-bit platform, and the rest stays
    // zero. It identifies the session object, not its content.
    const auto* p = &session;
    std::memcpy(out.data(), &p, sizeof p);
    return out;
}

template <class Table>
void keep_only(std::mutex& mutex, Table& table, const std::set<Id32>& current) {
    std::lock_guard lock(mutex);
    std::erase_if(table, [&](const auto& entry) { return !current.contains(entry.first); });
}

template <class Table>
auto find_in(std::mutex& mutex, Table& table, const Id32& key) -> std::optional<typename Table::mapped_type> {
    // The value is returned as a copy, so the caller can await with no lock held and no reference
    // into a table that may change meanwhile.
    std::lock_guard lock(mutex);
    const auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

template <class Table, class Value>
void put_in(std::mutex& mutex, Table& table, const Id32& key, Value value) {
    std::lock_guard lock(mutex);
    table.insert_or_assign(key, std::move(value));
}

bool usable(const Grant& grant) {
    return std::ranges::any_of(grant.endpoints, [](const Endpoint& e) { return e.usable(); });
}

asio::awaitable<bool> present(daemon::Daemon& hub, const MyHost& host, daemon::SessionRef session) {
    log().debug("presenting to {}'s device", tag(host.host));
    velkaron_encoding::value::List addresses;
    for (const auto& a : rendezvous::local_addresses(hub)) addresses.emplace_back(rendezvous::address_record(a));
    // Operation 1 carries the addresses in field 1, and the reply has to repeat the 1 in field 0.
    // An error, a missing field or one that is no integer counts as a failed attempt.
    Record request = Record().with(0, std::uint64_t{1}).with(1, Value(std::move(addresses)));
    auto reply = co_await rendezvous::call(rendezvous::service::rendezvous, std::move(session), std::move(request));
    if (!reply) {
        log().debug("presenting to {}'s device: {}", tag(host.host), reply.error().message());
        co_return false;
    }
    const auto* op = reply->get(0) ? reply->get(0)->as_int() : nullptr;
    co_return op && op->get() == 1;
}

asio::awaitable<bool> collect(std::shared_ptr<daemon::Daemon> hub, Hosted& hosted, const MyHost& host,
                              daemon::SessionRef session) {
    log().debug("collecting at {}'s device", tag(host.host));
    mailbox::CollectSteps steps;
    steps.call = [session](Record request) {
        return rendezvous::call(rendezvous::service::mailbox, session, std::move(request));
    };
    steps.take_in = [hub](mailbox::Held held) { return mailbox::take_in(*hub, std::move(held)); };
    steps.unix_now = hosted.unix_now;
    steps.host = tag(host.host);
    std::optional<mailbox::HeldBack> held_back;
    {
        std::lock_guard lock(hosted.held_back_mutex);
        if (const auto found = hosted.held_back.find(host.device); found != hosted.held_back.end())
            held_back = mailbox::HeldBack{found->second.first, found->second.second};
    }
    auto collected = co_await mailbox::collect_at(steps, held_back);
    {
        // Whatever collect_at left in held_back is stored before the result is looked at, so it
        // survives a failed collection too; an empty one removes the old entry.
        std::lock_guard lock(hosted.held_back_mutex);
        if (held_back) {
            hosted.held_back.insert_or_assign(host.device, std::pair{held_back->seq, held_back->since});
        } else {
            hosted.held_back.erase(host.device);
        }
    }
    if (!collected) {
        log().debug("collecting at {}'s device: {}", tag(host.host), collected.error().message());
        co_return false;
    }
    if (collected->count > 0) log().info("took in {} envelopes left with {}", collected->count, tag(host.host));
    if (collected->cut) {
        // The rest waits for the next pass, which comes at once.
        {
            // The device goes into told before the wake, so the pass that follows finds it there
            // and collects without regard to the pacing.
            std::lock_guard lock(hosted.told_mutex);
            hosted.told.insert(host.device);
        }
        hosted.wake.notify_one();
    }
    co_return !collected->failed;
}

}  // namespace hosted_side

asio::awaitable<void> reach_host(daemon::Daemon& hub, const MyHost& host, std::uint64_t generation) {
    using namespace hosted_side;
    auto* hosted = state(hub);
    if (!hosted || !host.grant || !usable(*host.grant)) co_return;
    if (holds_off(find_in(hosted->reaching_mutex, hosted->reaching, host.device), generation, hosted->mono()))
        co_return;
    // Endpoints are tried in the order of the grant, and the first that connects ends the search.
    // One without a socket address is skipped, so a grant where none has one falls through to the
    // pause below.
    for (const auto& e : host.grant->endpoints) {
        const auto at = e.socket_addr();
        if (!at) continue;
        auto got = co_await rendezvous::connect_at(hub, socket_addr_of(*at), host.grant->key);
        if (!got) continue;
        // hub.sessions is used without a check here; keep_as_hosted returns early when it is null.
        hub.sessions->on_session(std::move(*got));
        std::lock_guard lock(hosted->reaching_mutex);
        // Success clears the record, so earlier failures do not count towards the next pause.
        hosted->reaching.erase(host.device);
        co_return;
    }
    const auto before = find_in(hosted->reaching_mutex, hosted->reaching, host.device);
    put_in(hosted->reaching_mutex, hosted->reaching, host.device, Again::after(before, generation, hosted->mono()));
}

asio::awaitable<void> keep_as_hosted(std::shared_ptr<daemon::Daemon> hub) {
    using namespace hosted_side;
    auto* hosted = state(*hub);
    if (!hosted || !hub->sessions) co_return;
    end_untrusted(*hub);
    const auto hosts = my_hosts(*hub);
    // Read once for the whole pass: if the network changes meanwhile, the records written below
    // still bear the older number.
    const std::uint64_t generation = hosted->network_changes.load();

    // The pacing tables keep only current hosts: their keys come from
    // grants a contact writes.
    std::set<Id32> current;
    for (const auto& h : hosts) current.insert(h.device);
    keep_only(hosted->presenting_mutex, hosted->presenting, current);
    keep_only(hosted->collecting_mutex, hosted->collecting, current);
    keep_only(hosted->reaching_mutex, hosted->reaching, current);
    keep_only(hosted->naming_mutex, hosted->naming, current);
    keep_only(hosted->held_back_mutex, hosted->held_back, current);
    {
        std::lock_guard lock(hosted->told_mutex);
        std::erase_if(hosted->told, [&](const Id32& k) { return !current.contains(k); });
    }

    for (const auto& host : hosts) {
        if (!host.grant) continue;
        auto session = hub->sessions->session(host.device);
        if (!session || session->is_closed()) {
            co_await reach_host(*hub, host, generation);
            continue;
        }
        // A relayed session is left in place: this pass presents, collects and names nothing over
        // it, and tries no direct dial while it is open.
        if (session->is_relayed()) continue;
        const Id32 hh = who_of(*session);

        const auto presented = find_in(hosted->presenting_mutex, hosted->presenting, host.device);
        if (due(presented, hh, generation, hosted->mono())) {
            const bool ok = co_await present(*hub, host, session);
            put_in(hosted->presenting_mutex, hosted->presenting, host.device,
                   done(presented, hh, generation, ok, hosted->mono()));
        }

        if (!has_service(*host.grant, service::mailbox)) continue;
        bool told = false;
        {
            std::lock_guard lock(hosted->told_mutex);
            // The notice is taken out before collecting. One that arrives during the collection,
            // or that collect adds for a cut one, then stays in told for the next pass instead of
            // being erased with the old.
            told = hosted->told.erase(host.device) > 0;
        }
        const auto collected = find_in(hosted->collecting_mutex, hosted->collecting, host.device);
        if (told || due(collected, hh, generation, hosted->mono())) {
            const bool ok = co_await collect(hub, *hosted, host, session);
            put_in(hosted->collecting_mutex, hosted->collecting, host.device,
                   done(collected, hh, generation, ok, hosted->mono()));
        }

        if (!usable(*host.grant)) continue;
        const auto naming = find_in(hosted->naming_mutex, hosted->naming, host.device);
        if (holds_off(naming, generation, hosted->mono())) continue;
        auto named = co_await name(*hub, host, session);
        // Success leaves no record, so name runs again in a later pass and picks up relationships
        // added since; those that already name the host cost it no call.
        if (named) {
            std::lock_guard lock(hosted->naming_mutex);
            hosted->naming.erase(host.device);
        } else {
            put_in(hosted->naming_mutex, hosted->naming, host.device, Again::after(naming, generation, hosted->mono()));
        }
    }

    // take_out treats this list as devices to keep. A host whose grant is missing or not fit for
    // reach records is left off it, and its device may then be taken out of them.
    std::vector<MyHost> nameable;
    for (const auto& h : hosts)
        if (h.grant && named_in_reach(*h.grant)) nameable.push_back(h);
    co_await take_out(*hub, std::move(nameable));
}

}  // namespace velkarond::hosting
