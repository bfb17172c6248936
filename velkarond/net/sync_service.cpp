// The sync service's receiving side.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/net/sync_service.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/sync_first.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::net {

namespace {

namespace sm = velkaron_sync::message;
using Out = std::expected<void, Error>;

// The hub's view for a peer of one kind; each answer takes the core lock
// once.
class HubView final : public FirstView {
  public:
    // Keeps references only, so the hub and the kind must outlive the view; `serve_sync_first`
    // holds both in its own frame.
    HubView(daemon::Daemon& hub, const daemon::PeerKind& kind) : hub_(hub), kind_(kind) {}
    Access access(const Key32& label) override { return hub_.access(kind_, label); }
    std::vector<Message> answer_want(const Key32& label, std::span<const Key32> ids) override {
        auto core = hub_.core();
        return sm::answer_want(label, ids, [&](const Key32& id) { return core->get(label, id); });
    }
    std::pair<std::vector<Key32>, bool> lacking(const Key32& label, std::span<const Key32> ids) override {
        std::vector<Key32> missing;
        auto core = hub_.core();
        for (const auto& id : ids) {
            if (!core->has(label, id)) missing.push_back(id);
        }
        // `core` is still held while this is built, so the missing ids and the waiting flag
        // describe the same moment.
        return {std::move(missing), core->is_waiting(label)};
    }

  private:
    daemon::Daemon& hub_;
    const daemon::PeerKind& kind_;
};

}  // namespace

asio::awaitable<std::expected<void, Error>> ingest(std::vector<Bytes> objects, HubRef hub, daemon::SessionRef session,
                                                   Key32 label, Access access) {
    co_return co_await ingest_from(std::move(hub), std::move(session), label, std::move(objects), access, true);
}

asio::awaitable<std::expected<void, Error>> serve_sync(HubRef hub, daemon::SessionRef session, daemon::PeerKind kind,
                                                       Stream stream) {
    auto first = co_await stream.recv_message_max(first_limit(kind));
    if (!first) co_return Out(std::unexpect, Error(first.error().display()));
    // An empty read, with neither an error nor a message, ends the service as a success.
    if (!*first) co_return Out{};
    co_return co_await serve_sync_first(std::move(hub), std::move(session), std::move(kind), std::move(stream),
                                        std::move(**first));
}

asio::awaitable<std::expected<void, Error>> serve_sync_first(HubRef hub, daemon::SessionRef session,
                                                             daemon::PeerKind kind, Stream stream,
                                                             velkaron_encoding::value::Value first) {
    using Kind = FirstStep::Kind;
    const Key32 peer = session->peer_key();
    HubView view(*hub, kind);
    // The whole decision is made without suspending, and the view's own hold on the core ends with
    // each call, so it never spans the awaits below.
    auto step = first_step(view, first);
    switch (step.kind) {
        case Kind::Reset:
            stream.reset(0);
            co_return Out{};
        case Kind::Drain:
            // Ops 1 and 5 mark the peer as old in the exchanges' bookkeeping; other unknown ops
            // leave its mark as it was. Either way the stream goes to `exchange::ignore`.
            if (step.older) {
                hub->sync->exchanges.note_old(peer);
                log().debug("{} sent sync op {}: software from before D113, ignored", short_id(peer), *step.older);
            }
            co_await exchange::ignore(*hub, *session, std::move(stream), kind);
            co_return Out{};
        case Kind::Finish:
            // An empty list goes straight to the finish, so a peer without read access sees the
            // stream end without an answer rather than a reset. A failed send returns at once,
            // before the finish.
            for (const auto& out : step.answers) {
                if (auto sent = co_await send(stream, out); !sent) co_return sent;
            }
            // The flush result is dropped: every answer has been sent by now, and a failure from
            // here on is not reported to the caller.
            stream.finish();
            (void)co_await stream.flush();
            co_return Out{};
        case Kind::Ingest:
            // Ingesting, fetching and reconciling are given the session, not this stream, which is
            // let go when the coroutine ends.
            co_return co_await ingest(std::move(step.objects), hub, session, step.label, step.access);
        case Kind::Fetch: {
            auto got = co_await fetch_raw(hub, session, step.label, std::move(step.missing), step.access);
            if (!got) co_return Out(std::unexpect, got.error());
            // Nothing came back, so there is nothing to ingest. Otherwise what came takes the same
            // path as pushed objects, under the access worked out for the announcement.
            if (got->empty()) co_return Out{};
            co_return co_await ingest(std::move(*got), hub, session, step.label, step.access);
        }
        case Kind::Reconcile:
            co_return co_await reconcile(hub, session, step.label);
        case Kind::Exchange:
            hub->sync->exchanges.note_new(peer);
            // `first_step` sets `turn` whenever it answers Exchange, so the dereference holds.
            co_return co_await exchange::answer(hub, session, std::move(stream), std::move(*step.turn), kind);
        case Kind::Nothing:
            break;
    }
    co_return Out{};
}

}  // namespace velkarond::net
