// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/one_task.hpp"

#include <utility>

#include "velkarond/guardians/helpers.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

void OneTask::spawn(const std::shared_ptr<daemon::Daemon>& hub, const Key32& person, const Key32& label,
                    std::function<asio::awaitable<void>()> body) {
    TaskKey key{hub.get(), person, label};
    {
        std::lock_guard held(mutex_);
        const auto [it, fresh] = again_.try_emplace(key, false);
        if (!fresh) {
            it->second = true;
            return;
        }
    }
    // The table outlives every task: each owner keeps it for the process.
    // A task dropped unrun, or with its runtime, lets go of the key, so a
    // later start is not taken for a rerun of a task that never comes.
    auto leave = std::make_shared<Leave>(*this, key);
    (void)hub->runtime.spawn([this, hub, key, leave, body = std::move(body)]() -> asio::awaitable<void> {
        do {
            co_await body();
        } while (again(key));
        leave->ended = true;
    });
}

OneTask::Leave::~Leave() {
    if (ended) return;
    std::lock_guard held(tasks.mutex_);
    tasks.again_.erase(key);
}

bool OneTask::again(const TaskKey& key) {
    std::lock_guard held(mutex_);
    auto it = again_.find(key);
    if (it == again_.end()) return false;
    if (!it->second) {
        again_.erase(it);
        return false;
    }
    it->second = false;
    return true;
}

bool OneTask::running(const TaskKey& key) const {
    std::lock_guard held(mutex_);
    return again_.contains(key);
}

void sync_once(OneTask& tasks, const std::shared_ptr<daemon::Daemon>& hub, const Key32& person,
               const Key32& label) {
    tasks.spawn(hub, person, label, [hub, person, label] { return sync_label(hub, person, label); });
}

}  // namespace velkarond::guardians
