#pragma once
// The daemon's side of the control interface: the endpoint bound at the
// hub's control path, one accept loop, and a task per client that answers
// its requests one at a time, in order, or turns into a stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include "platform/runtime.hpp"
#include "velkarond/control/typed.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/transport/transport.hpp"

namespace velkarond::control {

using typed::Hub;

struct Server {
    velkaron_platform::runtime::Task<void> task;  // the accept loop
    std::shared_ptr<transport::Listener> listener;
};

// Binds the control endpoint and starts the accept loop; the binding error
// in full, " for ", and the data directory when the endpoint cannot be bound.
// `answerers` replaces the table of routines (tests).
std::expected<Server, Error> serve(const Hub& hub, typed::Answerers answerers = typed::ANSWERERS);

// The task of one client.
asio::awaitable<void> connection(transport::Halves halves, Hub hub, typed::Answerers answerers);

// What one request message comes to: the reply to send, or the arguments of
// the stream to enter.
using Step = std::variant<Bytes, velkaron_interface::table::WatchArgs,
                          velkaron_interface::table::CallMediaArgs>;
asio::awaitable<Step> step(const Hub& hub, typed::Answerers answerers,
                           std::span<const std::uint8_t> message);

}  // namespace velkarond::control
