/*
 * Connects the session layer to the daemon through callbacks, so that the sessions need not hold
 * the hub itself. session_deps builds the functions that answer questions from the hub's tables,
 * wire_sessions adds the hooks for events, sets up the sync state and news service, and then
 * creates the Sessions object from both. accepted_sessions feeds that object with incoming
 * connections, so wire_sessions has to run before it. The hub owns the sessions and the sessions
 * own the callbacks, which is why these capture weak pointers: strong ones would form a cycle that
 * keeps the hub alive.
 */
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/host/hosting_state.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/contacts/policies.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/held.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/net/serve_hub.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "encoding/text.hpp"
#include "velkarond/peers/local_ips.hpp"
#include "velkarond/peers/placement.hpp"
#include "velkarond/peers/resolved.hpp"

// Network sync: the hub's sync state, its news service and the catch-up.
#include "crypto/derive.hpp"
#include "velkarond/net/catch_up.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/rendezvous/reach_start.hpp"

namespace velkarond::daemon {

// The hub must already be owned by a shared_ptr. Otherwise weak_from_this gives an empty pointer
// and the callbacks that use it behave as if the hub were gone. Each call locks the pointer for
// its own duration, so the hub cannot be destroyed in the middle of one.
SessionDeps session_deps(Daemon& hub) {
    // The tables live as long as the hub; calls made by tasks that outlive
    // it at the end of the process find it gone and do nothing.
    std::weak_ptr<Daemon> weak = hub.weak_from_this();
    SessionDeps deps;
    deps.book_moved = [weak](const Key32& device, const asio::ip::address& ip) {
        auto h = weak.lock();
        return h && h->book->lock()->moved(device, ip);
    };
    deps.book_add = [weak](const Key32& device, const SocketAddr& addr) {
        auto h = weak.lock();
        return h && h->book->lock()->add(device, addr);
    };
    // Replaces an earlier entry for the same text. The change is made in memory here; writing the
    // book out is the separate save_book call.
    deps.book_set_manual = [weak](const std::string& text, const std::string& device_id) {
        if (auto h = weak.lock()) h->book->lock()->manual[text] = device_id;
    };
    deps.book_view = [weak](const Key32& device) {
        BookView view;
        auto h = weak.lock();
        if (!h) return view;
        // One hold of the lock covers both copies, so the addresses and the manual entries come
        // from the same moment. A device without known addresses still gets the manual entries,
        // with addrs left empty.
        auto held = h->book->lock();
        if (auto found = held->addrs.find(velkaron_encoding::text::hex(device)); found != held->addrs.end()) {
            view.addrs = found->second;
        }
        view.manual = held->manual;
        return view;
    };
    deps.book_at = [weak](const SocketAddr& addr) {
        auto h = weak.lock();
        return h ? h->book->lock()->at(addr) : std::vector<std::string>{};
    };
    deps.save_book = [weak] {
        if (auto h = weak.lock()) h->book->save();
    };
    deps.learn_addr = [weak](const Key32& device, const SocketAddr& addr) {
        if (auto h = weak.lock()) h->book->learn_addr(device, addr);
    };
    deps.local_ips = [] { return local_ips(); };
    deps.lookup = [](std::string text) { return resolved::lookup(std::move(text)); };
    deps.remembered = [](const std::filesystem::path& file, const std::string& text,
                         const std::optional<std::vector<SocketAddr>>& answer) {
        return resolved::remembered(file, text, answer);
    };
    deps.unreadable_closed = [weak](const Key32& device, const Key32& peer,
                                    const velkaron_link::conn::CloseReason& reason) {
        auto h = weak.lock();
        return h && h->unreadables.closed(device, peer, reason).has_value();
    };
    deps.unreadable_due = [weak](const Key32& device, const Key32& link_key) {
        auto h = weak.lock();
        // Answers true when the hub is gone, unlike the other yes-or-no calls here, which answer
        // false.
        return !h || h->unreadables.due(device, link_key);
    };
    deps.unreadable_of = [weak](const Key32& device, const std::string& name) {
        auto h = weak.lock();
        return h ? h->unreadables.of(device, name) : std::nullopt;
    };
    deps.unreadable_name = [weak](const PeerKind& kind) {
        auto h = weak.lock();
        return h ? unreadable_name(*h, kind) : std::string("A device");
    };
    deps.unreadables_network_changed = [weak] {
        if (auto h = weak.lock()) h->unreadables.network_changed();
    };
    deps.hosting_network_changed = [weak] {
        if (auto h = weak.lock()) hosting::network_changed(*h);
    };
    // Extra instances: the recovery helper and personas.
    deps.instances_network_changed = [weak](const std::string& why) {
        if (auto h = weak.lock()) helper::network_changed(*h, why);
    };
    deps.directory_update = [weak](std::optional<IdentityRef> own, std::vector<IdentityRef> contacts) {
        // A missing own identity is passed on as a default-made IdentityRef, since update is given
        // a value in either case.
        if (auto h = weak.lock()) h->directory->update(own ? *own : IdentityRef{}, contacts);
    };
    deps.device_name = [weak](const Key32& device) {
        auto h = weak.lock();
        return h ? device_name(*h, device) : std::string();
    };
    deps.ensure_placement = [weak]() -> std::expected<void, Error> {
        auto h = weak.lock();
        // A hub that is gone counts as success, so a late task does not report a failure at the
        // end of the process.
        if (!h) return {};
        return ensure_placement(*h);
    };
    return deps;
}

void wire_sessions(Daemon& hub) {
    std::weak_ptr<Daemon> weak = hub.weak_from_this();
    SessionHooks hooks;
    hooks.bump = [weak] {
        if (auto h = weak.lock()) h->bump();
    };
    hooks.save_counters = [weak] {
        if (auto h = weak.lock()) h->save_counters();
    };
    hooks.housekeeping = [weak] {
        if (auto h = weak.lock()) h->housekeeping();
    };
    // Holds its own copy of the runtime handle and needs no hub, so it has no weak pointer to
    // check.
    hooks.spawn = [runtime = hub.runtime](std::function<asio::awaitable<void>()> task) mutable {
        (void)runtime.spawn(std::move(task));
    };
    hooks.identity_changed = [weak] {
        auto h = weak.lock();
        if (!h) return;
        // The guard returned by core() is a temporary that ends with this statement, so
        // peers_changed runs without this call holding the core lock.
        h->core()->identity_updated();
        h->sessions->peers_changed();
    };
    hooks.set_identity = [weak] {
        auto h = weak.lock();
        if (!h) return;
        std::optional<velkaron_link::directory::LocalIdentity> proof;
        {
            // The inner scope releases the core before the endpoint is called. Without an identity
            // the proof stays empty, and the endpoint is still told.
            auto c = h->core();
            if (c->identity) proof = velkaron_link::directory::LocalIdentity{h->keys->signing, c->identity->log.id()};
        }
        h->endpoint.set_identity(std::move(proof));
    };
    hooks.configured_peers = [weak] {
        auto h = weak.lock();
        return h ? h->config()->peers : std::vector<std::string>{};
    };
    // A plain path copied at wiring time, so reading it later does not need the hub.
    hooks.resolved_file = hub.paths.resolved();
    // Copy checks and following: received entries are followed.
    hooks.follow = [weak] {
        if (auto h = weak.lock()) following::follow(h);
    };
    // Recovery: what a finished recovery keeps, after the following.
    hooks.tend = [weak] {
        if (auto h = weak.lock()) recovering::tend_recovered(h);
    };
    // Network sync: the sync state, salted by this device's signing key;
    // news through it.
    hub.sync = std::make_shared<net::SyncState>();
    hub.sync->spread.salt = velkaron_crypto::derive::hash(hub.keys->signing->public_key());
    hub.sync->exchanges.load(hub.paths.old_software());
    hub.news = news::service();
    // Network sync: each admitted session's stream server, which starts
    // the session's catch-ups.
    hooks.start_tasks = [weak](const SessionRef& session, std::uint64_t serial, const PeerKind&) {
        if (auto h = weak.lock()) net::start_serving(*h, session, serial);
    };
    hooks.catch_up = [weak](const SessionRef& session) {
        if (auto h = weak.lock()) net::start_catch_up(*h, session);
    };
    // Rendezvous, reaching side: new sessions, network changes and the dial pass.
    rendezvous::wire_reaching(hub, hooks);
    hooks.token_of = [weak](const PeerSession& session) -> std::optional<Token16> {
        // The mailbox can be unset while the hub lives, so it is tested as well; both cases give
        // no token. The two revoke hooks below test it in the same way.
        auto h = weak.lock();
        return h && h->mailbox ? h->mailbox->token_of(session) : std::nullopt;
    };
    hooks.revoke_left = [weak](const Key32& space) {
        if (auto h = weak.lock(); h && h->mailbox) mailbox::revoke_left(*h, space);
    };
    hooks.held_named = [weak](const Key32& space) {
        if (auto h = weak.lock()) guardians::held_named(h, space);
    };
    hooks.revoke_refused = [weak] {
        if (auto h = weak.lock(); h && h->mailbox) mailbox::revoke_refused(*h);
    };
    hooks.observe = [weak] {
        if (auto h = weak.lock()) guardians::observe(*h);
    };
    hooks.note_policies = [weak](const Key32& person) {
        if (auto h = weak.lock()) contacts::note_policies(*h, person);
    };
    // The helper and persona flags are read once, from a copy. An ordinary instance leaves
    // recovery_work unset and keeps the plain start_tasks hook from above.
    if (const auto run = hub.config()->this_run; run.helper || run.persona) {
        // Contacts marked for a recovery: a helper's guardians, a persona's helpers.
        hooks.recovery_work = [weak] {
            std::set<Key32> people;
            if (auto h = weak.lock()) {
                for (const auto& c : h->core()->contacts()) {
                    // Refused contacts are left out even when marked. The set merges contacts that
                    // share an identity, and it is empty when the hub is gone.
                    if (c.marker && !c.refused) people.insert(c.identity);
                }
            }
            return people;
        };
        // Nothing else tells an extra instance where such a device listens
        // (its port changes at each start): a UDP session's far end, which
        // is the peer's own bound port, is kept for the next dial.
        hooks.start_tasks = [weak, serve = std::move(hooks.start_tasks), work = hooks.recovery_work](
                                const SessionRef& session, std::uint64_t serial, const PeerKind& kind) {
            // This hook wraps the one set earlier: the captures are initialised before the
            // assignment, so serve holds the previous function and does not call itself. It also
            // has its own copy of recovery_work, which stays valid when the hooks are moved away
            // below.
            const auto* contact = std::get_if<peer::Contact>(&kind);
            if (contact && session->carrier() == velkaron_link::carrier::CarrierKind::Udp) {
                const auto at = session->remote_addr();
                // The cheap tests come first, so the contacts are gone through just for a UDP
                // session of a contact with a known far address. The person is what must be
                // marked, but the address is stored under the device: a marked person with two
                // devices gets an entry for each one that connects.
                if (auto h = weak.lock(); h && h->book && at && work().contains(contact->person)) {
                    h->book->learn_addr(contact->device, redial_form(*at));
                }
            }
            // Runs whether or not an address was kept, so a session that fails the tests above is
            // still served.
            if (serve) serve(session, serial, kind);
        };
    }
    // Comes last because the hooks are moved in here: a hook set on the local object after this
    // point would not reach the sessions.
    hub.sessions = std::make_shared<Sessions>(system_clock(), core_roster([weak]() -> std::optional<Locked<core::Core>> {
                                                  // Tasks may outlive the hub at the end of the process.
                                                  auto h = weak.lock();
                                                  if (!h) return std::nullopt;
                                                  return h->core();
                                              }),
                                              session_deps(hub), std::move(hooks),
                                              endpoint_dialer(hub.endpoint));
}

asio::awaitable<void> accepted_sessions(std::shared_ptr<Daemon> hub) {
    using namespace asio::experimental::awaitable_operators;
    // The endpoint's accept waits on past its graceful close, so the loop
    // also ends on the stopping flag: it must not keep the stopped hub.
    auto stop = hub->stopping.subscribe();
    const auto stopped = [](bool v) { return v; };
    for (;;) {
        // Waits for whichever finishes first. Index 0 is the accept and the other index is the
        // stopping flag, so a stop ends the loop even when no connection ever arrives.
        auto next = co_await (hub->endpoint.accept() || stop.wait_for(stopped));
        if (next.index() != 0) break;
        auto& session = std::get<0>(next);
        // An accept that yields no session ends the loop for good; it is not tried again.
        if (!session) break;
        hub->sessions->on_session(link_session(std::move(*session)));
    }
}

}  // namespace velkarond::daemon
