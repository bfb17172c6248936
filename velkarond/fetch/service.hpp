#pragma once
// The background fetch service: a sampler of the fetch rate and the fetch
// loop, which runs one pass after another until the hub stops.

#include <cstdint>
#include <deque>
#include <memory>

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

// The last six samples of the fetched bytes, one a second: the rate is the
// growth over the window divided by its seconds, 0 with one sample.
class RateWindow {
  public:
    std::uint64_t add(std::uint64_t fetched);

  private:
    std::deque<std::uint64_t> samples_;
};

// Spawns the sampler and the fetch loop; both hold the hub until they see
// the stop signal.
void start(const std::shared_ptr<daemon::Daemon>& hub);

}  // namespace velkarond::fetch
