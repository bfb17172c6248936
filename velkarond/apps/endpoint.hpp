#pragma once
// The application endpoint: the listener beside the control socket, the
// identity of a connecting program, and the life of one connection, from
// its request loop to its watch.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/runtime.hpp"
#include "velkarond/apps/state.hpp"
#include "velkarond/transport/transport.hpp"

namespace velkarond::apps {

using Hub = std::shared_ptr<daemon::Daemon>;

// Binds the endpoint and starts its accept task, which runs until aborted.
std::expected<velkaron_platform::runtime::Task<void>, Error> serve(const Hub& hub);
// The executable's path, or none when the program cannot be told.
std::optional<std::string> program_of(const transport::Peer& peer);
// The path read for /proc/<pid>/exe when it is valid UTF-8.
std::optional<std::string> program_at(const std::string& proc_exe);
// Starts a connection task for an identified program, detached.
void start(const Hub& hub, std::string program, transport::Halves halves);
// Serves requests until the pipe ends, then lets the connection go.
asio::awaitable<void> connection(Hub hub, Conn conn, transport::Halves halves);

// The encoded reply or refusal; a reply over one message gives status 4.
Bytes reply(Result result);
// One received message through the connection's step, as the request loop
// answers it (watch, which goes on, only checks that hello came first).
// Takes the message by reference: g++ 12 destroys a coroutine argument
// made inside a co_await twice.
asio::awaitable<Bytes> step(const Hub& hub, Conn& conn, const transport::Received& received);

Result hello(daemon::Daemon& hub, Conn& conn, const Record& request);
// Words of the name joined by single blanks, at most 60 characters.
std::string clean_name(std::string_view raw);

}  // namespace velkarond::apps
