/*
 * Connects the stream services to a running daemon. wire_serving opens the object store, builds
 * one shared set of services whose callbacks reach the hub through a weak pointer, starts the
 * flush task and assigns hub.net as its last step. start_serving and start_catch_up take their own
 * reference to that set and spawn a task for the session given; while hub.net is empty they do
 * nothing, so wiring has to come first. The flush task syncs the store in batches until the
 * stopping signal turns true.
 */
#include "velkarond/net/serve_hub.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/timer.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/serve.hpp"
#include "velkarond/host/hosting_checks.hpp"
#include "velkarond/host/proof.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/net/serve_env.hpp"
#include "velkarond/net/speedtest.hpp"

namespace velkarond::net {

namespace {

using namespace std::chrono_literals;
using velkaron_blob::store::FsStore;

}  // namespace

asio::awaitable<void> flush_objects(std::shared_ptr<FsStore> store, velkaron_platform::runtime::Handle runtime,
                                    velkaron_platform::notify::Notify pending,
                                    velkaron_platform::watch::Receiver<bool> stopping) {
    using namespace asio::experimental::awaitable_operators;
    const auto stopped = [](bool v) { return v; };
    for (;;) {
        // Nothing waits for a flush: sleep until an object does, not a second at a time.
        if (!store->has_pending() && !store->names_waiting()) {
            // The || yields a variant holding the side that finished first: index 0 is a
            // notification, index 1 the stop.
            auto woke = co_await (pending.notified() || stopping.wait_for(stopped));
            if (woke.index() == 1) break;
        }
        // Ends once the daemon stops, or its hub is gone.
        auto waited = co_await velkaron_platform::timer::timeout(FLUSH_PERIOD, stopping.wait_for(stopped));
        // A value means the stop arrived within the period. An empty result means the period ran
        // out, and whatever was put meanwhile shares the one sync below.
        if (waited) break;
        // The store may have been synced by other means during the wait; then go back to sleeping.
        if (!store->has_pending() && !store->names_waiting()) continue;
        // The sync can block on the disk, so it runs on a blocking thread and not on the one
        // driving coroutines. The closure holds its own reference to the store.
        auto sync = [store] { return store->sync(); };
        auto flushed = co_await runtime.spawn_blocking(std::move(sync));
        // Two layers: the outer one tells whether the job gave a result, the inner one whether the
        // sync worked. A failure is logged and the loop goes on, so objects still pending are
        // tried again a period later.
        if (flushed && !*flushed)
            logger("velkarond::net").warn("{}", velkaron_blob::store::flush_warning(flushed->error()));
    }
}

namespace {

}  // namespace

std::expected<void, Error> wire_serving(daemon::Daemon& hub) {
    // Deferred leaves the syncing to flush_objects. A failure here returns before hub.net is
    // touched.
    auto opened = FsStore::open(hub.paths.blobs(), velkaron_blob::store::FlushMode::Deferred);
    if (!opened) return std::unexpected(Error("cannot open the object store in " + hub.paths.blobs().string() +
                                              ": " + opened.error().message()));
    auto s = std::make_shared<Services>();
    s->objects = std::shared_ptr<FsStore>(std::move(*opened));
    s->runtime = hub.runtime;

    // Tasks may outlive the hub at the end of the process: they find it gone.
    std::weak_ptr<daemon::Daemon> weak = hub.weak_from_this();
    // With the hub gone, a peer counts as a stranger, a kind for which signals_limit gives no
    // limit and takes_blobs says no.
    s->classify = [weak](const daemon::PeerSession& session) -> PeerKind {
        auto h = weak.lock();
        return h ? h->sessions->classify(session) : PeerKind(daemon::peer::Stranger{});
    };
    s->session_kind = [weak](const Key32& peer) -> std::optional<PeerKind> {
        auto h = weak.lock();
        return h ? h->sessions->session_kind(peer) : std::nullopt;
    };
    std::weak_ptr<rendezvous::PresenceTables> presence = s->presence;
    // The sessions are told first, then asked for the peer's recorded serial. If session 4 closes
    // after session 5 was recorded, 5 differs from 4 and the presence stays. With no session
    // recorded, or no hub, it is dropped.
    s->session_closed = [weak, presence](const Key32& peer, std::uint64_t serial) {
        auto h = weak.lock();
        if (h) h->sessions->session_closed(peer, serial);
        // A newer session of the peer recorded by now owns the presence.
        if (const auto recorded = h ? h->sessions->serial_of(peer) : std::nullopt; recorded && *recorded != serial) {
            return;
        }
        if (auto p = presence.lock()) p->drop_own(peer);
    };
    s->is_proven = [weak](const Key32& peer) {
        auto h = weak.lock();
        return h && h->sessions->is_proven(peer);
    };
    // Classifies the session anew on each call; kinds other than Token give none.
    s->token_of = [weak](const daemon::PeerSession& session) -> std::optional<Token16> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        const auto kind = h->sessions->classify(session);
        if (const auto* token = std::get_if<daemon::peer::Token>(&kind)) return token->token;
        return std::nullopt;
    };
    s->helps = [weak] {
        auto h = weak.lock();
        return h && h->sessions->conditions.helps();
    };
    s->keep_outside = [weak](const Key32& device, std::span<const SocketAddr> addresses) {
        if (auto h = weak.lock()) h->book->keep_outside(*h, device, addresses);
    };

    // Capped at 2^30 ms, about 12 days, so the cast to a signed count cannot overflow.
    if (auto ms = test_setting(Env::system(), "VELKARON_TEST_BLOB_DELAY_MS"))
        s->blob_delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, 1u << 30)));
    s->speedtest_offered = speedtest::offered();
    s->speedtest_phase = speedtest::phase();

    velkaron_platform::notify::Notify pending;
    s->objects->on_pending([pending]() mutable { pending.notify_one(); });
    (void)hub.runtime.spawn(
        [store = s->objects, runtime = hub.runtime, pending, stop = hub.stopping.subscribe()]() mutable {
            // flush_objects takes its arguments by value, so its coroutine frame owns them once
            // this closure is gone.
            return flush_objects(std::move(store), runtime, std::move(pending), std::move(stop));
        });
    s->mailbox = mailbox::service(hub);
    // Core(6): the restore proofs of devices let in to prove themselves.
    s->proofs = host::proofs(hub);
    s->contacts = contacts::service(hub);
    // Hosting's checks, copied by the rendezvous server when it is bound.
    s->hosting = hosting::handlers(hub);
    // What the Bluetooth service advertises for invitees to find.
    bluetooth::state(hub).hooks.invitations = [weak]() -> std::vector<std::array<std::uint8_t, 16>> {
        auto h = weak.lock();
        return h ? contacts::advertised(*h) : std::vector<std::array<std::uint8_t, 16>>{};
    };
    // Assigned last, so a reader of hub.net does not meet half-filled services; from here on it is
    // shared as const by start_serving and start_catch_up.
    hub.net = std::move(s);
    return {};
}

void start_serving(daemon::Daemon& hub, const SessionRef& session, std::uint64_t serial) {
    // The closure captures this pointer and not the hub, so the task does not depend on the hub
    // reference staying valid.
    std::shared_ptr<const Services> services = hub.net;
    if (!services) return;
    (void)hub.runtime.spawn([services, session, serial]() { return serve(services, session, serial); });
}

namespace {

// A coroutine of its own, so its frame holds the services it runs on.
asio::awaitable<void> catch_up_run(std::shared_ptr<const Services> services, SessionRef session) {
    co_await services->sync->sync_all(std::move(session));
}

}  // namespace

void start_catch_up(daemon::Daemon& hub, const SessionRef& session) {
    std::shared_ptr<const Services> services = hub.net;
    // The sync handler is optional, and catch_up_run dereferences it without a check of its own.
    if (!services || !services->sync) return;
    (void)hub.runtime.spawn([services, session]() { return catch_up_run(services, session); });
}

}  // namespace velkarond::net
