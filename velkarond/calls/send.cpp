/*
 * Opens a new stream for a signal, writes the signal's record as one message and shuts the stream;
 * a failure at any of the three steps comes back as an error with its own text. The short helpers
 * fill in a signal and pass it to send. The two fan-out coroutines walk a list of sessions and
 * wait for one send to finish before starting the next.
 */
#include "velkarond/calls/send.hpp"

#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

asio::awaitable<Sent> send(Session session, Signal signal) {
    using velkaron_link::frame::Priority;
    using velkaron_link::frame::Service;
    auto stream = session.open_stream(Service::core_service(7), Priority::RealTime);
    if (!stream) co_return std::unexpected(Error("a call signal found no stream: " + stream.error().display()));
    auto written = co_await stream->send_message(velkaron_encoding::value::Value(signal.record()));
    if (!written) co_return std::unexpected(Error("a call signal was not sent: " + written.error().display()));
    auto shut = co_await stream->shutdown();
    if (!shut) co_return std::unexpected(Error("a call signal's stream did not end: " + shut.error().display()));
    co_return Sent{};
}

asio::awaitable<Sent> tell(Session session, Key32 key, CallId id, std::uint64_t kind) {
    co_return co_await send(std::move(session), Signal{kind, key, id, {}, {}, {}});
}

asio::awaitable<Sent> join(Session session, Key32 key, CallId id, std::uint8_t note) {
    co_return co_await send(std::move(session), Signal{kinds::link, key, id, note, {}, {}});
}

asio::awaitable<Sent> busy(Session session, Key32 key, CallId id) {
    // Note 3 lets the one-to-one handler finish a call it is still calling as End::busy; without
    // it the same end reads as End::they_declined.
    co_return co_await send(std::move(session), Signal{kinds::end, key, id, 3, {}, {}});
}

asio::awaitable<Sent> tell_formats(Session session, Key32 key, CallId id, std::uint64_t kind,
                                   std::optional<Formats> formats) {
    co_return co_await send(std::move(session), Signal{kind, key, id, {}, {}, std::move(formats)});
}

asio::awaitable<void> told_these(std::vector<daemon::SessionRef> sessions, Key32 skip,
                                 Signal signal) {
    for (const auto& ref : sessions) {
        // The null test has to come first, because peer_key is read through the same reference.
        if (!ref || ref->peer_key() == skip) continue;
        const auto* link = ref->link();
        if (link == nullptr) continue;
        (void)co_await send(*link, signal);
    }
}

asio::awaitable<void> told_the_others(daemon::Daemon& hub, Session session, Key32 person,
                                      Key32 key, CallId id, std::optional<std::uint64_t> note) {
    // Without a session table the list is empty and nothing is sent.
    auto sessions = hub.sessions ? hub.sessions->sessions_of(person) : std::vector<daemon::SessionRef>{};
    co_await told_these(std::move(sessions), session.inner()->peer_key(),
                        Signal{kinds::end, key, id, note, {}, {}});
}

}  // namespace velkarond::calls
