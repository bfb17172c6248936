#pragma once
// The background fetch service: a sampler of the fetch rate and the fetch
// loop, which runs one pass after another until the hub stops.

#include <cstdint>
#include <deque>
#include <memory>

#include <asio/awaitable.hpp>

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

// The last six samples of the fetched bytes, one a second: the rate is the
// growth over the window divided by its seconds, 0 with one sample.
class RateWindow {
  public:
    std::uint64_t add(std::uint64_t fetched);
    // Whole, and every sample the same: the rate stays 0 until the next
    // growth, so sampling may pause until then.
    bool steady() const { return samples_.size() == WINDOW && samples_.front() == samples_.back(); }

    static constexpr std::size_t WINDOW = 6;

  private:
    std::deque<std::uint64_t> samples_;
};

// The rate's sampler: a sample a second, paused while a whole window saw
// nothing fetched until bytes are; ends with the hub's stop.
asio::awaitable<void> sample_rate(std::shared_ptr<daemon::Daemon> hub);

// Spawns the sampler and the fetch loop; both hold the hub until they see
// the stop signal.
void start(const std::shared_ptr<daemon::Daemon>& hub);

}  // namespace velkarond::fetch
