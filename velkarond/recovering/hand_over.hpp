#pragma once
// Giving a relationship space to a guardian's devices: the give exchange
// over one session (what the device holds, then each missing object sent
// on its own), and how the hand-over reaches a person's devices, which
// tests replace with scripted sessions.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "sync/message.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::recovering {

using Bytes = std::vector<std::uint8_t>;
using Duration = std::chrono::steady_clock::duration;

// A device is asked this often at most, `GIVE_PAUSE` apart.
inline constexpr int GIVE_ATTEMPTS = 100;
inline constexpr std::chrono::milliseconds GIVE_PAUSE{100};
// One session's whole exchange, at most.
inline constexpr std::chrono::seconds GIVE_LIMIT{10};
// The answering side answers no more ids than this of one want, so no
// want asks for more: the rest would count as missing at every attempt.
inline constexpr std::size_t GIVE_CHUNK = velkaron_sync::message::WANT_IDS;

// One session's streams for sync messages as the give exchange uses them.
class GiveLine {
  public:
    virtual ~GiveLine() = default;
    // A new stream; the one before is dropped.
    virtual std::expected<void, Error> open() = 0;
    virtual asio::awaitable<std::expected<void, Error>> send(const velkaron_sync::message::Message& message) = 0;
    // Shuts the stream's sending side.
    virtual void finish() = 0;
    // The next received value; none once the device ended the stream.
    virtual asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, Error>> receive() = 0;
    // Hands the objects over unasked, in one message on a stream of its own.
    virtual asio::awaitable<std::expected<void, Error>> send_objects(Key32 label, std::vector<Bytes> objects) = 0;
};

// The stored bytes of those of the ids that are stored, in their order.
using Stored = std::function<std::vector<Bytes>(std::span<const Key32> ids)>;

// The give exchange: succeeds once the device holds every id whose bytes
// are stored. Fails with the line's error, on a value that is no sync
// message, when one want's reply brings more objects than it asked for,
// and after the last attempt with "that device did not take them".
asio::awaitable<std::expected<void, Error>> give(GiveLine& line, Key32 space, std::span<const Key32> ids,
                                                 const Stored& stored, Duration pause,
                                                 int attempts = GIVE_ATTEMPTS);

// How the hand-over reaches a person: the hub's open sessions with that
// person's devices, and one session's line. An empty field means the
// hub's own sessions and the link's streams.
struct Reach {
    std::function<std::vector<daemon::SessionRef>(daemon::Daemon&, const Key32&)> sessions_of;
    std::function<std::unique_ptr<GiveLine>(daemon::Daemon&, const daemon::SessionRef&)> line_of;
};
// Tests put scripted sessions in place; `Reach{}` puts the hub's back.
void set_reach(Reach reach);
std::vector<daemon::SessionRef> sessions_with(daemon::Daemon& hub, const Key32& person);
std::unique_ptr<GiveLine> line_to(daemon::Daemon& hub, const daemon::SessionRef& session);

// A wait of the hub's timing.
Duration waited(const daemon::Daemon& hub, Duration wait);

}  // namespace velkarond::recovering
