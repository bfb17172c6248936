/*
 * Builds the closures through which the rendezvous handlers reach a running daemon, and hooks
 * those handlers into its stream server and sessions. The closures that need the daemon hold it
 * weakly and lock it at each call; once it is gone, lookups come back empty or false and actions
 * do nothing. Sends, meetings and punches are spawned as tasks on the daemon's runtime, so their
 * callers neither wait nor learn the outcome. Lookups by token or identity go through the core's
 * contacts and identity logs. Closed sessions and ended tokens come back the other way, through
 * callbacks set on the daemon.
 */
#include "velkarond/rendezvous/server_hub.hpp"

#include "crypto/derive.hpp"
#include "space/account.hpp"
#include "velkarond/host/hosting_checks.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/known/start.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

namespace {

using velkaron_link::frame::Priority;
using velkaron_link::frame::Service;

// Takes its parameters by value so that they live in the coroutine frame: the task can run after
// the caller has returned, when references would dangle. Each failure ends it quietly, and the
// stream is finished only after a successful send.
asio::awaitable<void> send_one(SessionRef to, std::uint64_t service, Record record) {
    const auto* link = to->link();
    if (!link) co_return;
    auto stream = link->open_stream(Service::core_service(service), Priority::Interactive);
    if (!stream) co_return;
    if (auto sent = co_await stream->send_message(Value(std::move(record))); !sent) co_return;
    stream->finish();
}

// The device of the person's identity, not frozen, with that link key.
std::optional<DialDevice> device_of(const core::Core& core, const Key32& person, const Key32& link_key) {
    const auto* log = core.log_of(person);
    if (!log) return std::nullopt;
    const auto state = log->state();
    // A frozen identity gives none, just like an unknown one, so callers can't tell the two apart.
    if (!state || state->frozen) return std::nullopt;
    for (const auto& [device, info] : state->keys) {
        if (info.link && info.link->x25519() == link_key) return DialDevice{device, *info.link};
    }
    return std::nullopt;
}

// The device of a connecting contact whose reach record kept with this
// person names the token at that host, with that link key.
std::optional<DialDevice> token_device(core::Core& core, const Token16& token, const Key32& host,
                                       const Key32& looking) {
    if (!core.identity) return std::nullopt;
    const Key32 me = core.identity->log.id();
    for (const auto& contact : core.contacts()) {
        // The same test as in `connects` below; if what counts as a connecting contact changes,
        // both must change.
        if (!contact.trusted || contact.refused) continue;
        for (const auto& reach : core.reach_of(contact.relationship, me)) {
            if (!velkaron_crypto::derive::ct_eq(reach.token, token) || reach.host != host) continue;
            // A matching record whose contact has no usable device with this link key does not end
            // the search: later records and contacts are still tried.
            if (auto device = device_of(core, contact.identity, looking)) return device;
        }
    }
    return std::nullopt;
}

// A meeting or punch answering a notice; ends at once when the hub is gone.
asio::awaitable<void> meet_while(std::weak_ptr<daemon::Daemon> weak, DialDevice device,
                                 std::vector<SocketAddr> addresses) {
    // Locked when the task first runs, not when it is spawned, and held until `meet` returns: the
    // daemon can't be destroyed during a meeting, but a long meeting also keeps it alive.
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await meet(*hub, device.device, device.link, std::move(addresses));
}

// The counterpart of `meet_while` for one address, which becomes a list of one for `punch`; it too
// holds the daemon until the punch is over.
asio::awaitable<void> punch_while(std::weak_ptr<daemon::Daemon> weak, DialDevice device, SocketAddr address) {
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await punch(std::vector<SocketAddr>(1, address), *hub, device.link);
}

}  // namespace

// The daemon must already be owned by a shared pointer: otherwise `weak_from_this` gives an empty
// pointer, and the closures built on it act as if the daemon were gone.
ServerHub server_hub(daemon::Daemon& hub) {
    // Tasks may outlive the hub at the end of the process: they find it gone.
    std::weak_ptr<daemon::Daemon> weak = hub.weak_from_this();
    ServerHub out;
    out.runtime = hub.runtime;
    // Captures the runtime but not the daemon, since sending needs only the session. The inner
    // lambda is not a coroutine itself; it moves the record into the frame of `send_one`.
    out.tell = [runtime = hub.runtime](const SessionRef& to, std::uint64_t service, Record record) mutable {
        (void)runtime.spawn([to, service, record = std::move(record)]() mutable {
            return send_one(to, service, std::move(record));
        });
    };
    out.contacts_in_touch = [weak] {
        auto h = weak.lock();
        return h ? h->sessions->contacts_in_touch() : std::vector<std::pair<Key32, SessionRef>>{};
    };
    out.session = [weak](const Key32& k) -> SessionRef {
        auto h = weak.lock();
        return h ? h->sessions->session(k) : nullptr;
    };
    out.serial = [weak](const Key32& k) -> std::optional<std::uint64_t> {
        auto h = weak.lock();
        return h ? h->sessions->serial_of(k) : std::nullopt;
    };
    out.heard_ago = [](const SessionRef& s) -> std::optional<Duration> {
        const auto* link = s ? s->link() : nullptr;
        if (!link) return std::nullopt;
        // A packet may be stamped while this is computed, which would make the difference
        // negative; such an age counts as zero.
        return std::max(Duration::zero(), std::chrono::steady_clock::now() - link->last_heard());
    };
    out.is_direct_ip = [weak](const Key32& k) {
        auto h = weak.lock();
        return h && h->sessions->is_direct_ip(k);
    };
    out.hear_addresses = [weak](const Key32& device, std::span<const SocketAddr> addresses) {
        if (auto h = weak.lock()) h->book->hear_addresses(*h, device, addresses);
    };
    out.token_match = [weak](const Token16& token, const Key32& host, const Key32& looking) -> std::optional<DialDevice> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        // Kept in a local so that it lasts through the search, which works on a reference to what
        // it points at.
        auto core = h->core();
        return token_device(*core, token, host, looking);
    };
    out.contact_device = [weak](const Key32& person, const Key32& link_key) -> std::optional<DialDevice> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        auto core = h->core();
        return device_of(*core, person, link_key);
    };
    out.connects = [weak](const Key32& person) {
        auto h = weak.lock();
        if (!h) return false;
        const auto contacts = h->core()->contacts();
        return std::ranges::any_of(contacts, [&](const auto& c) {
            return c.identity == person && c.trusted && !c.refused;
        });
    };
    out.relay_open = [weak](std::uint32_t id, const SessionRef& a, const SessionRef& b, Budget budget) {
        auto h = weak.lock();
        // Both sessions must be non-null here. If either has no link, nothing is installed, and
        // the caller is not told.
        if (!h || !a->link() || !b->link()) return;
        h->endpoint.relay_open_within(id, *a->link(), *b->link(), std::move(budget));
    };
    out.relay_close = [weak](std::uint32_t id) {
        if (auto h = weak.lock()) h->endpoint.relay_close(id);
    };
    out.use_token = [weak](const Token16& token, const SessionRef& asker) {
        auto h = weak.lock();
        // A missing daemon, session table or asker gives the same false as a token that is full,
        // so the relay is refused in each case.
        return h && h->sessions && asker && h->sessions->use_token(token, *asker);
    };
    // What hosting's check asked: a hosted person's store lists the token.
    // It stops doing so before the token's relays are closed.
    out.hosted_token_live = [weak](const Token16& token) {
        auto h = weak.lock();
        return h && hosting::is_hosted_token(*h, token);
    };
    // The asking side: notices start meetings and punches with the devices
    // this person wants.
    out.wanted = [weak](const Key32& link_key) -> std::optional<DialDevice> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        // Worked out afresh at each call, and kept in a local because `it` points into it.
        const auto all = wanted(*h);
        const auto it = all.find(link_key);
        if (it == all.end()) return std::nullopt;
        return DialDevice{it->second.first, it->second.second};
    };
    out.meet = [weak, runtime = hub.runtime](DialDevice device, std::vector<SocketAddr> addresses) mutable {
        (void)runtime.spawn(meet_while(weak, std::move(device), std::move(addresses)));
    };
    out.punch = [weak, runtime = hub.runtime](DialDevice device, SocketAddr address) mutable {
        (void)runtime.spawn(punch_while(weak, std::move(device), address));
    };
    out.known_heard = [weak](const Key32& link_key) {
        auto h = weak.lock();
        if (!h || !h->rendezvous) return;
        const auto& links = h->rendezvous->links;
        if (!links.heard) return;
        // The known devices go by device key: the contact's device with
        // this link key, when it is trusted.
        for (const auto& t : known::hub_surroundings(*h)->trusted()) {
            // The loop does not stop at a match: each trusted device with this link key is
            // reported under its own device key.
            if (t.link() == link_key) links.heard(t.device);
        }
    };
    // Read once, here: hosting handlers set on the stream server later do not reach this copy, so
    // they must be in place before this runs.
    if (hub.net) out.hosting = hub.net->hosting;
    out.mailbox = mailbox::for_rendezvous(hub);
    return out;
}

// Needs `hub.net` to be set, as it is used unchecked. The stream server holds the new server
// strongly, while the callbacks below hold it weakly, so they don't prolong its life.
std::shared_ptr<Server> bind_server(daemon::Daemon& hub) {
    auto server = std::make_shared<Server>(hub.rendezvous, server_hub(hub));
    hub.net->rendezvous = server;
    std::weak_ptr<Server> weak = server;
    // The callback already there is copied into the new one and runs first, so earlier listeners
    // still hear of the closing. A second call would add another link to this chain.
    hub.net->session_closed = [earlier = hub.net->session_closed, weak](const Key32& peer, std::uint64_t serial) {
        if (earlier) earlier(peer, serial);
        if (auto s = weak.lock()) s->session_closed(peer, serial);
    };
    // Bound here rather than with the other rendezvous hooks: every
    // instance that serves relays ends those of a token that ends.
    hub.sessions->rendezvous.token_ended = [weak](const Token16& token) {
        // Unlike `session_closed`, this replaces whatever callback was set before.
        if (auto s = weak.lock()) s->token_ended(token);
    };
    return server;
}

}  // namespace velkarond::rendezvous
