/*
 * Accepts local connections, names the program behind each from its process id, and serves each
 * connection in its own task. A connection answers one request at a time in order of arrival,
 * reading one message ahead so that a closed pipe cancels a waiting request. A watch request turns
 * the connection for good into a stream of change notices. When a connection ends, the files kept
 * under its number are dropped.
 */
#include "velkarond/apps/endpoint.hpp"

#include <unistd.h>

#include <array>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "encoding/text_unicode.hpp"
#include "platform/timer.hpp"
#include "velkarond/apps/approvals.hpp"
#include "velkarond/apps/apps_log.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::apps {

namespace endpoint_cpp {

using transport::Received;
// The rest between rounds of notices. Several changes to a space within it lead to one notice with
// the latest number.
constexpr auto PASS = std::chrono::milliseconds(100);

// An oversized message still counts, because it gets an error reply and the connection goes on;
// anything else received means the end of the pipe.
bool is_message(const Received& r) {
    return std::holds_alternative<Bytes>(r) || std::holds_alternative<transport::TooLarge>(r);
}

// The one message read ahead while a request runs; ends only when the pipe
// does. Reading pauses at the held message, but the close still ends the
// request: a question of a program that is gone must not wait for the user.
asio::awaitable<void> read_ahead(transport::Reader& reader, std::optional<Received>& held) {
    auto r = co_await reader.recv();
    if (!is_message(r)) co_return;
    held = std::move(r);
    co_await reader.peer_closed();
}

// Change notices until the pipe, the hub's counter or the hub itself ends.
asio::awaitable<void> watch(const Hub& hub, Conn& conn, transport::Halves& pipe) {
    using namespace asio::experimental::awaitable_operators;
    // Both subscriptions are made before the first look at the spaces, so a change during that
    // look is not missed.
    auto changes = hub->changes.subscribe();
    auto stop = hub->stopping.subscribe();
    std::map<Id, std::uint64_t> sent;
    for (;;) {
        // Marked before the state is read: a change that lands during the round then wakes the
        // wait below. Marking afterwards would swallow it.
        changes.mark_seen();
        const auto shown = visible(*hub, conn.program);
        std::vector<std::pair<Id, std::uint64_t>> seqs;
        {
            // Numbers are gathered first and sent later, so the core is not held while a send is
            // awaited.
            auto core = hub->core();
            for (const auto& v : shown) {
                auto it = core->holders.find(v.space);
                if (it == core->holders.end()) continue;
                seqs.emplace_back(v.space, hub->apps->seq(v.space, it->second));
            }
        }
        for (const auto& [space, seq] : seqs) {
            auto at = sent.find(space);
            // The first round reports every visible space that is held; later ones report just
            // those whose number differs from the last one sent.
            if (at != sent.end() && at->second == seq) continue;
            const Handle h = space_handle(*hub, conn.program, space);
            const auto notice =
                Record().with(0, std::uint64_t{1}).with(1, Bytes(h.begin(), h.end())).with(2, seq).encode();
            if (!co_await pipe.writer.send(notice)) co_return;
            sent[space] = seq;
        }
        // Waits for whichever comes first: a change, the hub stopping, or something on the pipe.
        // An incoming message is read and dropped and merely starts another round, while the end
        // of the pipe ends the watch.
        auto woke = co_await (changes.changed() || stop.changed() || pipe.reader.recv());
        if (woke.index() == 0) {
            if (!std::get<0>(woke)) co_return;
        } else if (woke.index() == 1) {
            co_return;
        } else if (!is_message(std::get<2>(woke))) {
            co_return;
        }
        co_await velkaron_platform::timer::sleep(PASS);
    }
}

// The request loop, one request at a time.
asio::awaitable<void> serve_conn(const Hub& hub, Conn& conn, transport::Halves& pipe) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Received> held;
    for (;;) {
        Received received;
        // A message read during the last request is served before the pipe is read again, which
        // keeps the order of arrival.
        if (held) {
            received = std::move(*held);
            held.reset();
        } else {
            received = co_await pipe.reader.recv();
        }
        if (!is_message(received)) co_return;
        const Bytes* bytes = std::get_if<Bytes>(&received);
        std::optional<Record> record;
        std::optional<std::uint64_t> number;
        if (bytes) {
            if (auto r = Record::decode(*bytes)) {
                record = std::move(*r);
                if (auto n = record->uint(0)) number = *n;
            }
        }
        // Watching is taken here and not left to step, since after the reply this connection
        // carries notices until it ends.
        if (number == 2 && record) {
            if (!conn.family) {
                // Values are named before the awaits: g++ 12 destroys a
                // temporary of a co_await twice.
                const Bytes refused = reply(std::unexpected(no(NOT_NOW, "say hello first")));
                (void)co_await pipe.writer.send(refused);
                continue;
            }
            const Bytes watching = reply(Record());
            if (!co_await pipe.writer.send(watching)) co_return;
            co_await watch(hub, conn, pipe);
            co_return;
        }
        Bytes answer;
        // These requests may wait for the person, so they race against the pipe closing. A number
        // is set only from a decoded record, so the record is present here.
        if (number && *number > 2) {
            auto raced = co_await (request(hub, conn, *number, *record) || read_ahead(pipe.reader, held));
            // The read-ahead finishes only when the pipe is gone; the request has then been
            // cancelled and there is nobody to answer.
            if (raced.index() == 1) co_return;
            answer = reply(std::move(std::get<0>(raced)));
        } else {
            // Hello, number 0 and messages that do not decode come here; step words the refusals.
            answer = co_await step(hub, conn, received);
        }
        if (!co_await pipe.writer.send(answer)) co_return;
    }
}

}  // namespace endpoint_cpp

// Makes the one reply to one message. The checks run from the outside in, size, record, then
// number, so the first failure decides the error the program sees.
asio::awaitable<Bytes> step(const Hub& hub, Conn& conn, const transport::Received& received) {
    if (std::holds_alternative<transport::TooLarge>(received))
        co_return reply(std::unexpected(no(MALFORMED, "a message is at most 262144 bytes")));
    const Bytes* bytes = std::get_if<Bytes>(&received);
    if (!bytes) co_return reply(std::unexpected(no(MALFORMED, "not one canonical record")));
    auto record = Record::decode(*bytes);
    if (!record) co_return reply(std::unexpected(no(MALFORMED, "not one canonical record")));
    auto number = record->uint(0);
    if (!number) co_return reply(std::unexpected(no(MALFORMED, "a request's key 0 is its number")));
    if (*number == 1) co_return reply(hello(*hub, conn, *record));
    if (*number == 2) {
        if (!conn.family) co_return reply(std::unexpected(no(NOT_NOW, "say hello first")));
        co_return reply(Record());
    }
    Result answered = co_await request(hub, conn, *number, *record);
    co_return reply(std::move(answered));
}

std::optional<std::string> program_at(const std::string& proc_exe) {
    // readlink cuts a long path without saying so and adds no terminator. A result that fills the
    // buffer may be cut, so it is refused, and the string is built from the returned length.
    std::array<char, 32'768> buffer{};
    const ssize_t n = ::readlink(proc_exe.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // Lossy text would let two programs share one identity.
    const auto lossy = velkaron_encoding::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    if (lossy != path) return std::nullopt;
    return path;
}

std::optional<std::string> program_of(const transport::Peer& peer) {
    // Without a process id there is no path to look up, and the caller turns the connection away.
    if (!peer.pid) return std::nullopt;
    return program_at("/proc/" + std::to_string(*peer.pid) + "/exe");
}

asio::awaitable<void> connection(Hub hub, Conn conn, transport::Halves halves) {
    // Copied out first, because conn is moved away below and the number is still needed for the
    // clean-up at the end.
    const std::uint64_t number = conn.number;
    {
        // Held in optionals so that the pipe closes first and the connection's state goes next,
        // both before the file lock is taken.
        std::optional<transport::Halves> pipe(std::move(halves));
        std::optional<Conn> held(std::move(conn));
        co_await endpoint_cpp::serve_conn(hub, *held, *pipe);
        pipe.reset();
        held.reset();
    }
    auto files = lock(hub->apps->files_mutex);
    // Runs once the connection has ended, so no request of it can still add files under this
    // number.
    hub->apps->files.gone(number);
}

void start(const Hub& hub, std::string program, transport::Halves halves) {
    Conn conn;
    conn.program = std::move(program);
    // The atomic step gives each connection a number of its own, which keeps its files apart from
    // those of others.
    conn.number = hub->apps->next_connection.fetch_add(1);
    hub->runtime.spawn([hub, conn = std::move(conn), halves = std::move(halves)]() mutable {
        // connection takes its arguments by value, so the coroutine owns them and does not depend
        // on this lambda's captures.
        return connection(hub, std::move(conn), std::move(halves));
    });
}

std::expected<velkaron_platform::runtime::Task<void>, Error> serve(const Hub& hub) {
    const auto path = hub->paths.app_socket();
    auto bound = transport::Listener::bind(hub->runtime, path);
    // Adds the path to the message and keeps the original error code for callers that look at it.
    if (!bound) return std::unexpected(Error(bound.error().message() + " for " + path.string(), bound.error().code()));
    // The path goes with the listener when the accept task is aborted.
    std::shared_ptr<transport::Listener> listener(new transport::Listener(std::move(*bound)), [](transport::Listener* l) {
        l->remove_path();
        delete l;
    });
    return hub->runtime.spawn([hub, listener]() -> asio::awaitable<void> {
        for (;;) {
            auto accepted = co_await listener->accept_peer();
            // A failed accept is dropped; the pause keeps a lasting one from spinning.
            if (!accepted) {
                co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(10));
                continue;
            }
            // The program is known by the path of its executable, not by anything it says;
            // approvals are matched against this text.
            auto program = program_of(accepted->second);
            if (!program) {
                apps_log().info("refused a program at the application interface: it cannot be told ({})",
                                accepted->second.text());
                continue;
            }
            // Served in a separate task, so a program waiting for an answer does not hold up the
            // next accept.
            start(hub, std::move(*program), std::move(accepted->first));
        }
    });
}

}  // namespace velkarond::apps
