// Sync messages on link streams.

#include "velkarond/net/net_messages.hpp"

#include <array>

#include "link/message.hpp"
#include "platform/timer.hpp"

namespace velkarond::net {

namespace {

Error io(const velkaron_link::message::IoError& e) { return Error(e.display()); }

}  // namespace

// Picks between the large and the small limits in the two functions below; a kind not named here
// gets the small ones.
bool own_like(const daemon::PeerKind& kind) {
    using namespace daemon;
    return is<peer::Own>(kind) || is<peer::PairingAdmin>(kind) || is<peer::Restoring>(kind) ||
           is<peer::Proven>(kind);
}

std::size_t first_limit(const daemon::PeerKind& kind) { return own_like(kind) ? MIB48 : OTHER_FIRST; }

std::size_t message_limit(const daemon::PeerKind& kind) { return own_like(kind) ? MIB48 : OTHER_MESSAGE; }

std::expected<Stream, Error> open_sync(const daemon::PeerSession& session, velkaron_link::session::Priority priority) {
    const auto* link = session.link();
    if (!link) return std::unexpected(Error("the session has no link"));
    auto s = link->open_stream(velkaron_link::frame::Service::core_service(1), priority);
    if (!s) return std::unexpected(Error(s.error().display()));
    return std::move(*s);
}

// Leaves the stream open; a caller with nothing more to send finishes it itself, as `notice` does.
asio::awaitable<std::expected<void, Error>> send(Stream& stream, const Message& message) {
    auto sent = co_await stream.send_message(to_value(message));
    if (!sent) co_return std::unexpected(io(sent.error()));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, Error>> receive(
    Stream& stream, std::size_t limit, Duration wait) {
    using Out = std::expected<std::optional<velkaron_encoding::value::Value>, Error>;
    // Two results lie one inside the other: the outer is empty when the wait ran out, the inner
    // holds the read's own error or value.
    auto got = co_await velkaron_platform::timer::timeout(wait, stream.recv_message_max(limit));
    if (!got) co_return Out(std::unexpect, Error("timed out"));
    if (!*got) co_return Out(std::unexpect, io(got->error()));
    // An empty optional passes through here as a success: it is the peer's end of stream, not an
    // error.
    co_return Out(std::move(**got));
}

namespace {

asio::awaitable<std::expected<bool, Error>> skip_one(Stream& stream, std::size_t limit) {
    using Out = std::expected<bool, Error>;
    velkaron_link::message::LengthReader len;
    // The length is read byte by byte, so no byte of the body is taken before the size is known.
    for (;;) {
        std::uint8_t b = 0;
        auto r = co_await stream.read(std::span<std::uint8_t>(&b, 1));
        if (!r) co_return Out(std::unexpect, io(r.error()));
        if (*r == 0) {
            // An end before the first length byte falls between two messages; after it, a message
            // was cut off.
            if (len.bytes_read() == 0) co_return Out(false);
            co_return Out(std::unexpect, Error("the stream ended inside a message"));
        }
        const auto step = len.feed(b);
        if (step == velkaron_link::message::LengthReader::Step::Done) break;
        if (step == velkaron_link::message::LengthReader::Step::Invalid) {
            co_return Out(std::unexpect, Error("a message length that does not read"));
        }
    }
    // Checked before the body, so a message over the limit fails with its body unread.
    if (len.value() > limit) co_return Out(std::unexpect, Error(velkaron_link::message::too_large_text));
    std::array<std::uint8_t, 16384> sink{};
    std::uint64_t left = len.value();
    while (left > 0) {
        // A body of 40,000 bytes asks for 16,384, then 16,384, then 7,232 when the reads come back
        // full; a short read just makes more turns.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
        auto r = co_await stream.read(std::span<std::uint8_t>(sink.data(), n));
        if (!r) co_return Out(std::unexpect, io(r.error()));
        if (*r == 0) co_return Out(std::unexpect, Error("the stream ended inside a message"));
        left -= *r;
    }
    co_return Out(true);
}

}  // namespace

asio::awaitable<std::expected<bool, Error>> skip(Stream& stream, std::size_t limit, Duration wait) {
    auto got = co_await velkaron_platform::timer::timeout(wait, skip_one(stream, limit));
    // Running out of time looks like the end of the stream to the caller, where `receive` reports
    // an error.
    if (!got) co_return std::expected<bool, Error>(false);
    co_return std::move(*got);
}

}  // namespace velkarond::net
