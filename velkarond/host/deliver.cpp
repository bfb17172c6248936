// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/host/deliver.hpp"

#include "link/frame.hpp"
#include "link/session.hpp"
#include "platform/timer.hpp"
#include "sync/message.hpp"
#include "velkarond/net/access.hpp"

namespace velkarond::net {

namespace {

using velkaron_link::frame::Priority;
using velkaron_link::frame::Service;
using velkaron_sync::message::Message;
using Outcome = std::expected<void, Error>;

// 48 MiB, the largest single message accepted in an answer.
constexpr std::size_t read_limit = 50'331'648;
// With the 100 ms pause after each unsuccessful ask, the pauses alone add up to about 10 s before
// deliver gives up, plus up to want_wait for each ask.
constexpr int asks = 100;

// The stream with one message sent and its sending side shut.
asio::awaitable<std::expected<velkaron_link::session::Stream, Error>> send_one(
    const velkaron_link::session::Session& link, Message message) {
    using Out = std::expected<velkaron_link::session::Stream, Error>;
    auto opened = link.open_stream(Service::core_service(1), Priority::Interactive);
    if (!opened) co_return Out(std::unexpect, Error(opened.error().display()));
    auto stream = std::move(*opened);
    auto value = to_value(message);
    if (auto sent = co_await stream.send_message(std::move(value)); !sent)
        co_return Out(std::unexpect, Error(sent.error().display()));
    // Shuts only the sending side; ask goes on to read its answers from this same stream.
    stream.finish();
    co_return Out(std::move(stream));
}

// One want: true once an objects message with an object came back, false
// when the stream ended without one. An empty one says the device lacks it.
asio::awaitable<std::expected<bool, Error>> ask(const velkaron_link::session::Session& link, Message want) {
    using Out = std::expected<bool, Error>;
    // Each want travels on a stream of its own, so the end of that stream marks the end of its
    // answer.
    auto stream = co_await send_one(link, std::move(want));
    if (!stream) co_return Out(std::unexpect, stream.error());
    for (;;) {
        auto got = co_await stream->recv_message_max(read_limit);
        if (!got) co_return Out(std::unexpect, Error(got.error().display()));
        // A stream that ended cleanly is an answer of "not there", kept apart from the read error
        // above, which deliver does not retry.
        if (!*got) co_return false;
        auto message = from_value(**got);
        if (!message) co_return Out(std::unexpect, Error(message.error().text()));
        // Other messages and empty object lists are passed over, and reading goes on until an
        // object arrives or the stream ends.
        if (const auto* objects = message->objects(); objects && !objects->objects.empty()) co_return true;
    }
}

}  // namespace

asio::awaitable<Outcome> deliver(daemon::SessionRef session, std::array<std::uint8_t, 32> label,
                                 std::vector<std::uint8_t> entry, std::array<std::uint8_t, 32> id) {
    // The link is a plain pointer obtained from the session; the by-value session parameter keeps
    // this coroutine's reference to it across the awaits below.
    const auto* link = session ? session->link() : nullptr;
    if (!link) co_return Outcome(std::unexpect, Error("the session has no link"));
    Message objects{label, velkaron_sync::message::Objects{{std::move(entry)}}};
    // A successful send shows only that the message went out. The loop below asks for the entry
    // back by its id, and that answer is what counts as delivery.
    if (auto sent = co_await send_one(*link, std::move(objects)); !sent) co_return Outcome(std::unexpect, sent.error());
    for (int i = 0; i < asks; ++i) {
        Message want{label, velkaron_sync::message::Want{{id}}};
        auto answered = co_await velkaron_platform::timer::timeout(want_wait, ask(*link, std::move(want)));
        // An empty result means the ask ran out of time, which is treated like a "no": pause, then
        // ask again. An error from the ask itself ends the delivery at once.
        if (answered) {
            if (!*answered) co_return Outcome(std::unexpect, answered->error());
            if (**answered) co_return Outcome{};
        }
        // Gives the device time to take the entry in before the next want.
        co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(100));
    }
    co_return Outcome(std::unexpect, Error("that device did not take the entry"));
}

}  // namespace velkarond::net
