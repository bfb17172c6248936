#pragma once
// The answering frame: the table `ANSWERERS` of the routine of every
// request, the routine that reads a request's arguments and runs its
// handler, and the steps that turn the handler's outcome into one reply.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/requests.hpp"
#include "velkarond/control/failure.hpp"
#include "velkarond/control/steps.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::control::typed {

using Hub = std::shared_ptr<daemon::Daemon>;
using velkaron_interface::typed::Failed;
using velkaron_interface::typed::Request;
using velkaron_interface::typed::Walk;

// Takes the connection's hub, a walk opened over the whole request message
// and the message; its result is the complete encoded reply.
using Routine = asio::awaitable<Bytes> (*)(const Hub& hub, Walk& walk,
                                           std::span<const std::uint8_t> message);

struct Answerer {
    std::uint64_t number;
    Routine routine;  // none for the two streams and the retired request
};

using Answerers = std::span<const Answerer>;

extern const std::array<Answerer, velkaron_interface::table::REQUESTS.size()> ANSWERERS;

// The routine of a request number, searched in order; none when no row
// matches or the row holds none.
Routine answerer(std::uint64_t number, Answerers table = ANSWERERS);

// Whether a request number is answered by a handler: every row's but the
// streams' (the server serves them) and the retired ones'.
bool has_handler(std::uint64_t number);

// The argument reader's refusal as its error reply.
Bytes refused(const Failed& failed);
asio::awaitable<Bytes> refusing(Failed failed);

// A handler's outcome as the reply to send: a failure capitalised for the
// request and made an error reply; then, either way, checked for size.
Bytes answered(const Request& entry, std::expected<Bytes, Failure> outcome);


}  // namespace velkarond::control::typed
