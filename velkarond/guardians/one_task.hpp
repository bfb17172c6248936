#pragma once
// Tasks that must not pile up: a label a contact writes at will may ask
// for its reconcile many times a second. At most one task runs per hub,
// person and label; a start while it runs makes it run once more when
// done, so nothing asked for meanwhile is missed.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;

// The hub the task runs on, the person and the label.
using TaskKey = std::tuple<const daemon::Daemon*, Key32, Key32>;

class OneTask {
  public:
    // Spawns `body` on the hub's runtime unless a task of the key runs;
    // that one then calls its body once more after this run.
    void spawn(const std::shared_ptr<daemon::Daemon>& hub, const Key32& person, const Key32& label,
               std::function<asio::awaitable<void>()> body);
    // Whether a task of the key runs now.
    bool running(const TaskKey& key) const;

  private:
    struct Leave {
        Leave(OneTask& t, TaskKey k) : tasks(t), key(std::move(k)) {}
        ~Leave();
        OneTask& tasks;
        TaskKey key;
        bool ended = false;
    };
    // Whether the running task of the key is to run once more.
    bool again(const TaskKey& key);

    mutable std::mutex mutex_;
    std::map<TaskKey, bool> again_;
};

// `sync_label` (hub, person, label) as one task per key of `tasks`.
void sync_once(OneTask& tasks, const std::shared_ptr<daemon::Daemon>& hub, const Key32& person,
               const Key32& label);

}  // namespace velkarond::guardians
