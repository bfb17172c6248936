// One blob request and its reply.

#include "velkarond/net/blob_request.hpp"

#include "velkarond/hub/module_logs.hpp"

namespace velkarond::net {

namespace {

using velkaron_sync::blob::BlobReply;
using velkaron_sync::blob::BlobRequest;

}  // namespace

asio::awaitable<std::expected<BlobReply, Error>> blob_request(daemon::SessionRef session,
                                                              std::vector<velkaron_sync::blob::Id> ids,
                                                              velkaron_link::session::Priority priority) {
    using Out = std::expected<BlobReply, Error>;
    const auto* link = session->link();
    if (!link) co_return Out(std::unexpect, Error("the session has no link"));
    auto stream = link->open_stream(velkaron_link::frame::Service::core_service(2), priority);
    if (!stream) co_return Out(std::unexpect, Error(stream.error().display()));
    // Taken while ids still holds its elements, since the next line moves them into the request.
    // Two ids, for example, give 64 + 2 * 262224 = 524512 bytes.
    const std::size_t limit = blob_reply_limit(ids.size());
    const auto request = BlobRequest{std::move(ids)}.encode();
    if (auto sent = co_await stream->send_message_bytes(request); !sent)
        co_return Out(std::unexpect, Error(sent.error().display()));
    // The request is a single message, so only the sending side is shut here; the reply is still
    // to be read from the same stream.
    stream->finish();
    log().trace("blob request on stream {}", stream->id());
    auto got = co_await stream->recv_message_bytes_max(limit);
    if (!got) co_return Out(std::unexpect, Error(got.error().display()));
    // A successful read can still hold nothing, when the stream ended without a message. That
    // becomes an Error too, so the caller sees either a decoded reply or a failure.
    if (!*got) co_return Out(std::unexpect, Error("no reply"));
    auto reply = BlobReply::decode(**got);
    if (!reply) co_return Out(std::unexpect, Error(reply.error().message()));
    co_return std::move(*reply);
}

}  // namespace velkarond::net
