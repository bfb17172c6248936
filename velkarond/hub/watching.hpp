#pragma once
// The hub's watch state: interface events for control clients, the open
// watch windows and the events kept while none is open.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "interface/table/streams.hpp"
#include "platform/broadcast.hpp"

namespace velkarond::daemon {

class Daemon;

using velkaron_interface::table::Event;

// Behind the hub's watch lock.
struct Kept {
    // At most this many events wait for the first window; the oldest goes.
    static constexpr std::size_t LIMIT = 64;
    std::deque<Event> events;
    std::uint64_t windows = 0;
};

// An open watch window: events from its opening on, and those kept before.
// Dropping it closes the window.
class Watching {
  public:
    Watching(std::shared_ptr<Daemon> hub, velkaron_platform::broadcast::Receiver<Event> events,
             std::vector<Event> kept)
        : events(std::move(events)), kept(std::move(kept)), hub_(std::move(hub)) {}
    Watching(Watching&&) noexcept = default;
    Watching& operator=(Watching&&) noexcept = default;
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching();

    velkaron_platform::broadcast::Receiver<Event> events;
    std::vector<Event> kept;  // oldest first

  private:
    std::shared_ptr<Daemon> hub_;
};

}  // namespace velkarond::daemon
