#pragma once
// The clipboard shared among one's own devices: the newest clip, kept in
// memory only and offered for pasting for ten minutes; copying sends it at
// once to every own device in session, and records from own devices arrive
// on Core(7) streams.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::clipboard {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_encoding::value::Value;

// The most a clip may hold, in bytes of UTF-8.
inline constexpr std::size_t max_text = 65536;
// How long a clip is offered for pasting.
inline constexpr std::uint64_t offered_ms = 600'000;

struct Clip {
    std::string text;
    std::string from;
    std::uint64_t at = 0;  // Unix milliseconds
    bool here = false;
    bool operator==(const Clip&) const = default;
};

// What pasting shows.
struct Pasted {
    std::string text;
    std::string from;
    std::uint64_t seconds = 0;
    bool here = false;
    bool operator==(const Pasted&) const = default;
};

// The one clip of a hub, behind its own lock.
class Board {
  public:
    // A copy made here always takes the place of the held clip.
    void put(Clip clip);
    // A received clip takes its place unless the held one is newer; whether it did.
    bool offer(Clip clip);
    std::optional<Clip> held() const;

  private:
    mutable std::mutex mutex_;
    std::optional<Clip> clip_;
};

// The label in field 0 that marks a clipboard record.
const Key32& draft_name();
// A record whose field 0 is the label.
bool is_clip(const Value& value);
// Unix milliseconds; 0 when the clock stands before the epoch.
std::uint64_t now_ms();

// The clipboard record sent between own devices.
Value record(const Key32& account, const std::string& text, std::uint64_t at);
// The clip a record received from own device `from` gives, or none when a
// check fails: the account must be `account`, the text UTF-8 of at most
// 65,536 bytes; a time missing or later than `now` becomes `now`.
std::optional<Clip> received(const Value& value, const std::optional<Key32>& account,
                             std::string from, std::uint64_t now);
// The held clip as pasting shows it `now`; none past ten minutes.
std::optional<Pasted> shown(const std::optional<Clip>& clip, std::uint64_t now);

std::optional<Key32> account_id(daemon::Daemon& hub);
std::string this_device(daemon::Daemon& hub);

// Keeps the text here and sends it to every own device in session, one after
// the other; the number that took it.
asio::awaitable<std::expected<std::uint64_t, Error>> copy(std::shared_ptr<daemon::Daemon> hub,
                                                          std::string text);
// A record from a session's peer; anything but a valid record from an own
// device is dropped without a word.
void take(daemon::Daemon& hub, const daemon::PeerSession& peer, const Value& value);
std::optional<Pasted> paste(daemon::Daemon& hub);

// The hub's clipboard.
Board& board(const daemon::Daemon& hub);
// Hands the stream server the clipboard's side of Core(7) streams.
void bind(daemon::Daemon& hub);

}  // namespace velkarond::clipboard
