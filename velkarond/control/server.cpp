/*
 * Binds the control socket, accepts clients and answers their requests. serve starts accept_loop,
 * which spawns a connection task for each accepted client; that task reads a message, passes it to
 * step and sends the reply before it reads the next. Two requests, WATCH and CALL_MEDIA, yield
 * arguments in place of reply bytes, and connection then hands its halves over to the stream and
 * ends. accept_loop and the returned Server share the listener, whose closing ends the loop;
 * clients already accepted run in tasks of their own.
 */
#include "velkarond/control/server.hpp"

#include <chrono>

#include "crypto/secret.hpp"
#include "interface/request.hpp"
#include "platform/timer.hpp"
#include "velkarond/control/streams.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::control {

namespace {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;

spdlog::logger& log() { return logger("velkarond::control"); }

// A failing accept (EMFILE) is retried after a pause that doubles up to a
// bound, and logged once per run of failures, lest it spin a core.
constexpr auto FIRST_PAUSE = 100ms;
constexpr auto LONGEST_PAUSE = 5000ms;

asio::awaitable<void> accept_loop(std::shared_ptr<transport::Listener> listener, Hub hub,
                                  typed::Answerers answerers) {
    auto pause = std::chrono::milliseconds(FIRST_PAUSE);
    bool told = false;
    for (;;) {
        auto accepted = co_await listener->accept();
        if (accepted) {
            pause = FIRST_PAUSE;
            told = false;
            // The lambda is not a coroutine itself, it only calls connection. connection takes its
            // parameters by value, so its frame owns the halves and its own Hub and does not
            // depend on these captures. `mutable` is what lets the halves be moved out.
            hub->runtime.spawn([halves = std::move(*accepted), hub, answerers]() mutable {
                return connection(std::move(halves), hub, answerers);
            });
            continue;
        }
        // The listener was closed: nobody is to be served any more.
        if (accepted.error().code() == std::errc::operation_canceled) co_return;
        if (!told) log().warn("{}; trying again", accepted.error().message());
        told = true;
        co_await velkaron_platform::timer::sleep(pause);
        // Doubled only after the sleep, so a run of failures waits 100, 200, 400, 800, 1600 and
        // 3200 ms, then 5000 instead of 6400 from there on. One successful accept brings it back
        // to 100.
        pause = std::min(pause * 2, std::chrono::milliseconds(LONGEST_PAUSE));
    }
}

}  // namespace

std::expected<Server, Error> serve(const Hub& hub, typed::Answerers answerers) {
    auto bound = transport::Listener::bind(hub->runtime, hub->paths.socket);
    if (!bound) {
        return std::unexpected(Error(bound.error().message() + " for " +
                                         hub->paths.data_dir.string(),
                                     bound.error().code()));
    }
    auto listener = std::make_shared<transport::Listener>(std::move(*bound));
    auto task = hub->runtime.spawn([listener, hub, answerers]() {
        return accept_loop(listener, hub, answerers);
    });
    return Server{std::move(task), std::move(listener)};
}

asio::awaitable<Step> step(const Hub& hub, typed::Answerers answerers,
                           std::span<const std::uint8_t> message) {
    auto entry = velkaron_interface::request_of(table::REQUESTS, message);
    if (!entry) co_return typed::refused(entry.error());
    const auto& request = **entry;
    // The two stream requests branch off before the lookup of a routine, since they come to
    // arguments and not to Bytes.
    if (request.number == table::WATCH.number) {
        auto args = table::Ask<table::WatchArgs>::read_request(message);
        if (!args) co_return typed::refused(args.error());
        co_return std::move(*args);
    }
    if (request.number == table::CALL_MEDIA.number) {
        auto args = table::Ask<table::CallMediaArgs>::read_request(message);
        if (!args) co_return typed::refused(args.error());
        co_return std::move(*args);
    }
    const auto routine = typed::answerer(request.number, answerers);
    if (!routine) {
        co_return velkaron_interface::error_reply(
            velkaron_interface::typed::STATUS_FAILED,
            "internal: " + std::string(request.name) + " has no answer");
    }
    velkaron_interface::typed::Cursor cursor(message);
    auto walk = velkaron_interface::typed::Walk::open(cursor);
    // `cursor` and `walk` live in this frame, which stays suspended until the routine is done. The
    // bytes behind `message` belong to the caller, which has to keep them until then; connection
    // does so in `item`.
    co_return co_await routine(hub, walk, message);
}

asio::awaitable<void> connection(transport::Halves halves, Hub hub, typed::Answerers answerers) {
    for (;;) {
        auto item = co_await halves.reader.recv();
        Bytes reply;
        if (auto* message = std::get_if<Bytes>(&item)) {
            auto next = co_await step(hub, answerers, *message);
            if (auto* args = std::get_if<table::WatchArgs>(&next)) {
                // The stream takes over both halves, so this task has nothing left to read from or
                // write to and must return.
                co_await watch(std::move(halves), std::move(hub), std::move(*args));
                co_return;
            }
            if (std::holds_alternative<table::CallMediaArgs>(next)) {
                co_await call_media(std::move(halves), std::move(hub));
                co_return;
            }
            reply = std::get<Bytes>(std::move(next));
        } else if (std::holds_alternative<transport::TooLarge>(item)) {
            // A message over the size limit costs the client an error reply, not the connection:
            // the loop goes on to the next one.
            reply = velkaron_interface::error_reply(velkaron_interface::typed::STATUS_MALFORMED,
                                                    transport::too_long().message());
        } else {
            // The end, or a read error: nothing is logged and nothing sent.
            co_return;
        }
        // A reply may carry secrets (the recovery words of a first setup, an
        // inspection token): its bytes are wiped once sent.
        const auto sent = co_await halves.writer.send(reply);
        // Wiped before `sent` is looked at, so a failed send leaves no reply bytes behind either.
        velkaron_crypto::secret::wipe(reply);
        if (!sent) co_return;
    }
}

}  // namespace velkarond::control
