#pragma once
// A news service that tells the peers as the hub's own service would, then
// forgets one space on this device once the first entry written to it was
// handed on: the space is gone between a write and anything that reads it
// back.

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace {

class ForgettingNews final : public velkarond::daemon::News {
  public:
    using Key32 = std::array<std::uint8_t, 32>;
    // Takes the hub's service in its place; the old one still tells peers.
    static std::shared_ptr<ForgettingNews> put_in(velkarond::daemon::Daemon& hub, const Key32& space) {
        auto news = std::make_shared<ForgettingNews>(hub.news, space);
        hub.news = news;
        return news;
    }
    ForgettingNews(std::shared_ptr<velkarond::daemon::News> inner, const Key32& space)
        : inner_(std::move(inner)), space_(space) {}
    void notify(velkarond::daemon::Daemon& hub, const Key32& label, std::vector<velkarond::daemon::Bytes> entries,
                const std::set<Key32>& leave_out) override {
        if (inner_) inner_->notify(hub, label, std::move(entries), leave_out);
        if (label == space_ && !forgot.exchange(true)) hub.core()->forget_space(space_);
    }
    std::atomic<bool> forgot{false};

  private:
    std::shared_ptr<velkarond::daemon::News> inner_;
    Key32 space_;
};

}  // namespace
