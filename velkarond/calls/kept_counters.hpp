#pragma once
// The frame counters of the latest group calls this process took part in,
// so that a device joining the same call again goes on from where it was:
// its peers keep their replay windows for the whole call.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "velkarond/calls/call.hpp"

namespace velkarond::calls {

class KeptCounters {
  public:
    static constexpr std::size_t most = 64;
    // Counters may have moved this far since they were last kept.
    static constexpr std::uint32_t margin = 1024;

    // Keeps the counters of a call, the oldest of 65 calls dropped.
    void keep(const CallId& call, const Counters& counters);
    // The counters to go on with, none when the call was never kept.
    std::optional<Counters> resume(const CallId& call) const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<CallId, Counters>> kept_;
};

// The later of each counter and `start`, in wrapping counter order.
Counters at_least(const Counters& counters, std::uint32_t start);

}  // namespace velkarond::calls
