#pragma once
// The call requests' operations: ringing one person, answering what rings
// here, and answering a live call again to change what it takes.

#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "velkarond/calls/signal.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

// At most this many formats a call offers: voice and video.
inline constexpr std::size_t most_offered = 2;

asio::awaitable<std::expected<void, Error>> start(std::shared_ptr<daemon::Daemon> hub, contacts::Ref who,
                                                  std::optional<Formats> formats);
asio::awaitable<std::expected<void, Error>> answer(std::shared_ptr<daemon::Daemon> hub,
                                                   std::optional<Formats> formats);
asio::awaitable<std::expected<void, Error>> answer_again(std::shared_ptr<daemon::Daemon> hub,
                                                         std::optional<Formats> formats);

}  // namespace velkarond::calls
