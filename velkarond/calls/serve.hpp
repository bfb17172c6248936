#pragma once
// The receiving end of every call signal: the one message of an incoming
// stream of core service 7 that is not a clipboard record.

#include <memory>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "link/session.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

// At most this many entries wait on a going-already signal's switch mark;
// a signal that would make another is dropped.
inline constexpr std::size_t most_switch_marks = 4;

asio::awaitable<void> serve(std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef session,
                            velkaron_link::session::Stream stream, velkaron_encoding::value::Value value);

// Sets `serve` as the stream server's calls handler.
void bind_signals(daemon::Daemon& hub);

}  // namespace velkarond::calls
