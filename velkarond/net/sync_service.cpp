// The sync service's receiving side.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/net/sync_service.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::net {

namespace {

namespace sm = velkaron_sync::message;
using Out = std::expected<void, Error>;

spdlog::logger& log() { return logger("velkarond::net"); }

}  // namespace

asio::awaitable<std::expected<void, Error>> ingest(std::vector<Bytes> objects, HubRef hub, daemon::SessionRef session,
                                                   Key32 label, Access access) {
    co_return co_await ingest_from(std::move(hub), std::move(session), label, std::move(objects), access, true);
}

asio::awaitable<std::expected<void, Error>> serve_sync(HubRef hub, daemon::SessionRef session, daemon::PeerKind kind,
                                                       Stream stream) {
    auto first = co_await stream.recv_message_max(first_limit(kind));
    if (!first) co_return Out(std::unexpect, Error(first.error().display()));
    if (!*first) co_return Out{};
    co_return co_await serve_sync_first(std::move(hub), std::move(session), std::move(kind), std::move(stream),
                                        std::move(**first));
}

asio::awaitable<std::expected<void, Error>> serve_sync_first(HubRef hub, daemon::SessionRef session,
                                                             daemon::PeerKind kind, Stream stream,
                                                             velkaron_encoding::value::Value first) {
    const Key32 peer = session->peer_key();
    auto m = from_value(first);
    if (!m) {
        const auto* unknown = m.error().sync ? m.error().sync->get_if<velkaron_sync::error::SyncError::UnknownOp>()
                                             : nullptr;
        if (!unknown) {
            stream.reset(0);
            co_return Out{};
        }
        if (unknown->op == 1 || unknown->op == 5) {
            hub->sync->exchanges.note_old(peer);
            log().debug("{} sent sync op {}: software from before D113, ignored", short_id(peer), unknown->op);
        }
        co_await exchange::ignore(*hub, *session, std::move(stream), kind);
        co_return Out{};
    }
    const Key32 label = m->label;
    if (auto* want = std::get_if<sm::Want>(&m->body)) {
        const auto a = hub->access(kind, label);
        if (a.reads()) {
            std::vector<Message> answers;
            {
                auto core = hub->core();
                answers = sm::answer_want(label, want->ids, [&](const Key32& id) { return core->get(label, id); });
            }
            for (const auto& out : answers) {
                if (auto sent = co_await send(stream, out); !sent) co_return sent;
            }
        }
        stream.finish();
        (void)co_await stream.flush();
        co_return Out{};
    }
    if (auto* objects = std::get_if<sm::Objects>(&m->body)) {
        const auto a = hub->access(kind, label);
        if (!a.writes()) co_return Out{};
        co_return co_await ingest(std::move(objects->objects), hub, session, label, a);
    }
    if (auto* ids = std::get_if<sm::IdList>(&m->body)) {
        const auto a = hub->access(kind, label);
        if (!a.announces()) co_return Out{};
        std::vector<Key32> missing;
        bool waiting = false;
        {
            auto core = hub->core();
            for (const auto& id : ids->ids) {
                if (!core->has(label, id)) missing.push_back(id);
            }
            waiting = core->is_waiting(label);
        }
        if (!missing.empty()) {
            auto got = co_await fetch_raw(hub, session, label, std::move(missing), a);
            if (!got) co_return Out(std::unexpect, got.error());
            if (!got->empty()) co_return co_await ingest(std::move(*got), hub, session, label, a);
            co_return Out{};
        }
        if (waiting) co_return co_await reconcile(hub, session, label);
        co_return Out{};
    }
    if (m->turn()) {
        hub->sync->exchanges.note_new(peer);
        co_return co_await exchange::answer(hub, session, std::move(stream), std::move(*m), kind);
    }
    // An answer never opens a stream.
    stream.reset(0);
    co_return Out{};
}

}  // namespace velkarond::net
