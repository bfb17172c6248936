// Requests and answers on link streams.

#include "velkarond/rendezvous/call.hpp"

#include "link/frame.hpp"
#include "link/session.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/module_logs.hpp"

namespace velkarond::rendezvous {

namespace {

using velkaron_link::frame::Priority;
using velkaron_link::frame::Service;

// Both parameters are held by value, so the session lives in the coroutine's frame and the raw
// `link` pointer taken from it stays valid across every await. The first step that fails ends the
// exchange with that step's error text.
asio::awaitable<std::expected<Record, Error>> exchange(std::uint64_t number, daemon::SessionRef session,
                                                       Record request) {
    using Out = std::expected<Record, Error>;
    const auto* link = session ? session->link() : nullptr;
    if (!link) co_return Out(std::unexpect, Error("the session has no link"));
    auto opened = link->open_stream(Service::core_service(number), Priority::Interactive);
    if (!opened) co_return Out(std::unexpect, Error(opened.error().display()));
    auto stream = std::move(*opened);
    auto sent = co_await stream.send_message(velkaron_encoding::value::Value(std::move(request)));
    if (!sent) co_return Out(std::unexpect, Error(sent.error().display()));
    auto closed = co_await stream.shutdown();
    if (!closed) co_return Out(std::unexpect, Error(closed.error().display()));
    auto got = co_await stream.recv_message_max(answer_limit);
    if (!got) co_return Out(std::unexpect, Error(got.error().display()));
    // Two layers: the outer value fails when the link does, the inner one is empty when no message
    // came.
    if (!*got) co_return Out(std::unexpect, Error("no reply"));
    auto* record = (*got)->as_record();
    if (!record) co_return Out(std::unexpect, Error("not a record"));
    co_return Out(std::move(*record));
}

// Takes the same steps as `exchange` up to closing the sending side, then ends without reading an
// answer or reporting a failure.
asio::awaitable<void> tell(std::uint64_t number, daemon::SessionRef session, Record request) {
    const auto* link = session ? session->link() : nullptr;
    if (!link) co_return;
    auto opened = link->open_stream(Service::core_service(number), Priority::Interactive);
    if (!opened) co_return;
    auto stream = std::move(*opened);
    auto sent = co_await stream.send_message(velkaron_encoding::value::Value(std::move(request)));
    if (!sent) co_return;
    (void)co_await stream.shutdown();
}

}  // namespace

asio::awaitable<std::expected<Record, Error>> call(std::uint64_t service, daemon::SessionRef session,
                                                   Record request, std::chrono::steady_clock::duration limit) {
    // An awaitable does not run until it is awaited, so opening the stream already counts against
    // the limit.
    auto work = exchange(service, std::move(session), std::move(request));
    auto done = co_await velkaron_platform::timer::timeout(limit, std::move(work));
    // An empty `done` means the time ran out; otherwise it holds the result of `exchange`, error
    // or record, which passes through unchanged.
    if (!done) co_return std::unexpected(Error("no answer in time"));
    co_return std::move(*done);
}

void tell_device(velkaron_platform::runtime::Handle runtime, std::uint64_t service, daemon::SessionRef session,
                 Record request) {
    (void)runtime.spawn([service, session = std::move(session), request = std::move(request)]() mutable {
        // The captures are moved out, so this callable serves for one run only.
        return tell(service, std::move(session), std::move(request));
    });
}

// The result is always a leading part of the input: with A, B and C, if B is refused, it is [A]
// and C is not sent. Each envelope has its own 5 s limit, so three can take up to 15 s.
asio::awaitable<std::vector<EntryId>> deposit(daemon::SessionRef host, daemon::Token16 token,
                                              std::vector<std::pair<EntryId, std::vector<std::uint8_t>>> envelopes) {
    std::vector<EntryId> delivered;
    for (auto& [id, envelope] : envelopes) {
        // The envelope is moved because it is sent once; `host` is copied into the call because
        // the next round needs it again.
        auto request = Record().with(0, std::uint64_t{1}).with(1, token).with(2, std::move(envelope));
        auto answer = co_await call(service::mailbox, host, std::move(request));
        if (answer) {
            // Only 1 in field 0 counts as taken; an answer without that field is handled like a
            // refusal.
            const auto op = answer->opt_uint(0);
            if (op && *op == 1u) {
                delivered.push_back(id);
                continue;
            }
            log().debug("a host took no envelope: {}", answer->to_string());
        } else {
            log().debug("a host took no envelope: {}", answer.error().message());
        }
        break;
    }
    co_return delivered;
}

}  // namespace velkarond::rendezvous
