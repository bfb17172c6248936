#include "velkarond/hub/watching.hpp"

#include "velkarond/hub/daemon.hpp"

namespace velkarond::daemon {

Watching::~Watching() {
    if (!hub_) return;
    std::lock_guard g(hub_->watch_mutex);
    --hub_->kept.windows;
}

void Daemon::tell(const Event& event) {
    // Under the watch lock: a window that opens takes either the kept copy
    // or the broadcast one, never both and never neither.
    std::lock_guard g(watch_mutex);
    if (kept.windows == 0) {
        if (kept.events.size() >= Kept::LIMIT) kept.events.pop_front();
        kept.events.push_back(event);
    }
    events.send(event);
}

Watching Daemon::window() {
    std::lock_guard g(watch_mutex);
    ++kept.windows;
    auto receiver = events.subscribe();
    std::vector<Event> taken(std::make_move_iterator(kept.events.begin()),
                             std::make_move_iterator(kept.events.end()));
    kept.events.clear();
    return Watching(shared_from_this(), std::move(receiver), std::move(taken));
}

}  // namespace velkarond::daemon
