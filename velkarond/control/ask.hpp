#pragma once
// The program's own control client: one request to the control endpoint
// and its one reply, and a paged request asked page after page, each page
// over a connection of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/client.hpp"
#include "platform/runtime.hpp"
#include "platform/seqpacket.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::control {

using Bytes = std::vector<std::uint8_t>;

// Why asking got no reply it could use: the connection's failure, a
// request that cannot be encoded, or a reply this build cannot read.
using AskError =
    std::variant<Error, velkaron_interface::typed::Unencodable, velkaron_interface::typed::Unreadable>;

// One exchange: the reply message, or "the daemon closed the connection",
// "the daemon's reply was larger than a message", the transport's refusal
// of the request, or the connection's error (at once when nothing listens).
asio::awaitable<std::expected<Bytes, Error>> asking(
    const velkaron_platform::runtime::Handle& runtime, const std::filesystem::path& endpoint,
    std::span<const std::uint8_t> request, velkaron_platform::seqpacket::Retry retry = {});

// Runs the pager to its end on a short-lived runtime of its own; the joined
// reply (or the daemon's refusal) is then the pager's. Not from a runtime's
// own thread.
std::expected<void, AskError> ask(const std::filesystem::path& endpoint,
                                  velkaron_interface::client::Paging& pager);

}  // namespace velkarond::control
