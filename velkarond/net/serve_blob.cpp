// Core(2): blob requests answered from the object store, on the blocking
// pool.

#include "platform/semaphore.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/stream_table.hpp"

namespace velkarond::net {

namespace {

using velkaron_sync::blob::BlobReply;
using velkaron_sync::blob::BlobRequest;

// Delayed replies for tests go out one at a time, in the whole process.
velkaron_platform::semaphore::Semaphore& slow_link() {
    static velkaron_platform::semaphore::Semaphore one(1);
    return one;
}

}  // namespace

asio::awaitable<Done> serve_blob(std::shared_ptr<const Services> s, SessionRef session,
                                 Stream stream) {
    if (!s->objects) {
        stream.reset(0);
        co_return Done{};
    }
    std::optional<PeerKind> kind;
    if (s->session_kind) kind = s->session_kind(session->peer_key());
    if (!kind || !takes_blobs(*kind)) kind = s->classify(*session);
    if (!takes_blobs(*kind)) {
        log().debug("no blobs for {} ({})", short_key(session->peer_key()), kind_name(*kind));
        stream.reset(0);
        co_return Done{};
    }
    log().trace("blob stream {} accepted", stream.id());

    auto got = co_await stream.recv_message_max(limit::blob_request);
    if (!got) co_return std::unexpected(Error(got.error().display()));
    if (!*got) co_return Done{};
    auto request = BlobRequest::decode((*got)->encode());
    if (!request) co_return std::unexpected(Error(request.error().message()));
    log().trace("serving {} blob objects", request->ids.size());

    auto runtime = s->runtime;
    // Read and encoded in one job: one trip through the blocking pool a
    // reply. Jobs are named before they are awaited: g++ 12 destroys a
    // temporary in a co_await expression twice.
    auto serving = [store = s->objects, held_back = s->held_back, asked = std::move(*request)]() {
            if (auto flushed = velkaron_blob::store::flush_before_serving(*store, asked.ids); !flushed) {
                log().warn("{}", velkaron_blob::store::flush_warning(flushed.error()));
                return BlobReply{}.encode();
            }
            auto reply = asked.serve(*store, held_back.get());
            std::size_t present = 0;
            for (const auto& item : reply.items) present += item.bytes.has_value();
            log().debug("serving {} of {} objects asked for", present, reply.items.size());
            return reply.encode();
        };
    auto encoded = co_await runtime.spawn_blocking(std::move(serving));
    if (!encoded) co_return std::unexpected(Error("cannot serve blobs: " + encoded.error().message));

    if (s->blob_delay) {
        auto held = co_await slow_link().acquire();
        const double mib = static_cast<double>(encoded->size()) / 1048576.0;
        co_await velkaron_platform::timer::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(mib * static_cast<double>(s->blob_delay->count()))));
    }
    if (auto sent = co_await stream.send_message_bytes(*encoded); !sent)
        co_return std::unexpected(Error(sent.error().display()));
    stream.finish();
    log().trace("blob stream {} served {} bytes", stream.id(), encoded->size());
    co_return Done{};
}

}  // namespace velkarond::net
