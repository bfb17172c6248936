#pragma once
// The hub's record of background fetching, shown to clients as `progress`:
// written only by the fetch service, each update under the record's lock.

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/notify.hpp"

namespace velkarond::fetch {

struct Figures {
    std::optional<std::string> last_error;
    std::uint64_t files_pending = 0;
    std::uint64_t bytes_wanted = 0;
    std::uint64_t bytes_pending = 0;
    std::uint64_t bytes_fetched = 0;
    std::uint64_t rate = 0;  // bytes a second over the last 5 s
    bool operator==(const Figures&) const = default;
};

inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

class Progress {
  public:
    Figures read() const {
        std::lock_guard g(mutex_);
        return figures_;
    }
    // Runs `change` on the figures under the lock.
    template <class F>
    void update(F&& change) {
        bool grew = false;
        {
            std::lock_guard g(mutex_);
            const std::uint64_t before = figures_.bytes_fetched;
            change(figures_);
            grew = figures_.bytes_fetched != before;
        }
        if (grew) fetched_.notify_one();
    }
    // Ends once the fetched bytes have grown (at once when they grew since
    // the last such wait ended): the rate's sampler waits for it while
    // nothing is fetched.
    asio::awaitable<void> fetched() { return fetched_.notified(); }

  private:
    mutable std::mutex mutex_;
    Figures figures_;
    velkaron_platform::notify::Notify fetched_;
};

}  // namespace velkarond::fetch
