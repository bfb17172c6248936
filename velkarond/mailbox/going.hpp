#pragma once
// Visits to hosts under way: at most one per host at a time, whichever
// task makes it (the mailbox's own visits and rendezvous's host sessions).

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "velkarond/mailbox/envelope.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

struct GoingSet {
    std::mutex mutex;
    std::set<Id32> hosts;
};

// While it lives its host is in the set; dropping it ends the visit.
class Going {
  public:
    Going(std::shared_ptr<GoingSet> set, const Id32& host) : set_(std::move(set)), host_(host) {}
    Going(Going&& other) noexcept : set_(std::move(other.set_)), host_(other.host_) {}
    Going& operator=(Going&&) = delete;
    Going(const Going&) = delete;
    Going& operator=(const Going&) = delete;
    ~Going();

    const Id32& host() const { return host_; }

  private:
    std::shared_ptr<GoingSet> set_;
    Id32 host_{};
};

// None while a visit to that host is under way.
std::optional<Going> going_to(const std::shared_ptr<GoingSet>& set, const Id32& host);
std::optional<Going> going_to(daemon::Daemon& hub, const Id32& host);

}  // namespace velkarond::mailbox
