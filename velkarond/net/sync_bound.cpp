#include "velkarond/net/sync_bound.hpp"

#include <memory>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/catch_up.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::net {

namespace {

// Holds the hub weakly: the stream server's services outlive no hub.
class HubSync final : public SyncService {
  public:
    explicit HubSync(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}

    // The sync service reads the first message itself, with the same limit
    // for the peer's class that the stream server names.
    asio::awaitable<Done> serve(SessionRef session, Stream stream, PeerKind kind, std::size_t) override {
        auto hub = hub_.lock();
        if (!hub) co_return Done{};
        co_return co_await serve_sync(std::move(hub), std::move(session), std::move(kind), std::move(stream));
    }

    asio::awaitable<void> sync_all(SessionRef session) override {
        auto hub = hub_.lock();
        if (!hub) co_return;
        co_await net::sync_all(std::move(hub), std::move(session));
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

// A coroutine of its own, so the frame keeps its own copy of the hub's
// handle rather than one in the caller's lambda.
asio::awaitable<std::expected<void, Error>> reconcile_weak(std::weak_ptr<daemon::Daemon> weak,
                                                          daemon::SessionRef session, Key32 label) {
    auto hub = weak.lock();
    if (!hub) co_return std::expected<void, Error>{};
    co_return co_await reconcile(std::move(hub), std::move(session), label);
}

}  // namespace

void bind_sync(daemon::Daemon& hub) {
    std::weak_ptr<daemon::Daemon> weak = hub.weak_from_this();
    hub.net->sync = std::make_shared<HubSync>(weak);
    hub.net->resync = hub.sync->timing.resync();
    hub.reconcile = [weak](daemon::SessionRef session, Key32 label) {
        return reconcile_weak(weak, std::move(session), label);
    };
}

}  // namespace velkarond::net
