#pragma once
// Fetching what one host keeps for this person, page by page, taking each
// envelope in and acknowledging the last one taken in before any that was
// kept.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/mailbox/store.hpp"

namespace velkarond::mailbox {

// One collection reads at most this many pages: a host that says "more"
// for ever must not hold the hosting task.
inline constexpr std::size_t collect_pages_most = 16;
// An envelope kept this long at the head of what waits stops holding the
// acknowledgement back: it is counted as taken in.
inline constexpr std::uint64_t held_back_most = 86400;

struct Collected {
    std::uint64_t count = 0;
    // Some envelope could not be taken in.
    bool failed = false;
    // The page bound ended the collection while the host said more follow.
    bool cut = false;
};

// The envelope that holds a host's acknowledgement back: its seq and the
// Unix second it was first kept. The caller keeps one per host device.
struct HeldBack {
    std::uint64_t seq = 0;
    std::uint64_t since = 0;
};

struct CollectSteps {
    // One request on the host's mailbox service and its reply.
    std::function<asio::awaitable<std::expected<velkaron_encoding::value::Record, Error>>(
        velkaron_encoding::value::Record)>
        call;
    // Whether the envelope stays in its store (take_in's answer).
    std::function<asio::awaitable<bool>(Held)> take_in;
    std::function<std::uint64_t()> unix_now;
    // The host tag of log lines.
    std::string host;
};

asio::awaitable<std::expected<Collected, Error>> collect_at(const CollectSteps& steps,
                                                            std::optional<HeldBack>& held_back);

}  // namespace velkarond::mailbox
