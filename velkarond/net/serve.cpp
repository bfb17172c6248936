// The stream server of one session: the accept loop, the re-sync ticks and
// the task of each stream.

#include "velkarond/net/serve.hpp"

#include <atomic>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/semaphore.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/stream_table.hpp"

namespace velkarond::net {

namespace {

using velkaron_platform::semaphore::Permit;
using velkaron_platform::semaphore::Semaphore;

// Clears the session's catch-up mark however the run ends.
struct CatchingUp {
    std::shared_ptr<std::atomic<bool>> running;
    ~CatchingUp() { running->store(false); }
};

asio::awaitable<void> run_catch_up(std::shared_ptr<const Services> s, SessionRef session,
                                   std::shared_ptr<std::atomic<bool>> running) {
    CatchingUp mark{std::move(running)};
    co_await s->sync->sync_all(std::move(session));
}

// Starts a catch-up run unless one of this session runs already: each run
// may take long, and runs started on every tick would pile up.
void catch_up(const std::shared_ptr<const Services>& s, const SessionRef& session,
              const std::shared_ptr<std::atomic<bool>>& running) {
    if (!s->sync || running->exchange(true)) return;
    auto runtime = s->runtime;
    (void)runtime.spawn([s, session, running] { return run_catch_up(s, session, running); });
}

asio::awaitable<void> stream_task(std::shared_ptr<const Services> s, SessionRef session, Stream stream,
                                  [[maybe_unused]] std::optional<Permit> token,
                                  std::optional<Semaphore> contacts) {
    std::optional<Permit> contact;
    if (contacts) {
        auto taken = co_await contacts->acquire();
        // The limiters are never closed; a closed one lets the stream go.
        if (!taken) co_return;
        contact.emplace(std::move(*taken));
    }
    auto done = co_await handle_stream(s, session, std::move(stream));
    if (!done) log().debug("stream from {}: {}", short_key(session->peer_key()), done.error().message());
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<const Services> s, SessionRef session, std::uint64_t serial) {
    using namespace asio::experimental::awaitable_operators;
    const Key32 peer = session->peer_key();
    auto running = std::make_shared<std::atomic<bool>>(false);
    catch_up(s, session, running);

    if (const auto* link = session->link()) {
        velkaron_platform::timer::Interval resync(s->resync, false);
        Semaphore tokens(token_streams);
        Semaphore contacts(contact_streams);
        for (;;) {
            auto next = co_await (link->accept_stream() || resync.tick());
            if (next.index() == 1) {
                catch_up(s, session, running);
                continue;
            }
            auto& stream = std::get<0>(next);
            if (!stream) break;
            std::optional<Permit> token;
            if (s->token_of && s->token_of(*session)) {
                token = tokens.try_acquire();
                if (!token) {
                    stream->reset(0);
                    continue;
                }
            }
            std::optional<Semaphore> limited;
            if (s->session_kind) {
                if (auto kind = s->session_kind(peer); kind && contact_limited(*kind)) limited = contacts;
            }
            auto runtime = s->runtime;
            (void)runtime.spawn([s, session, st = std::move(*stream), token = std::move(token),
                                    limited]() mutable {
                return stream_task(s, session, std::move(st), std::move(token), limited);
            });
        }
        if (s->session_closed) s->session_closed(peer, serial);
    }
    // A session that is not the link's (a stand-in) has no streams and no
    // end to see here; the closed-session loop reports its close.
}

}  // namespace velkarond::net
