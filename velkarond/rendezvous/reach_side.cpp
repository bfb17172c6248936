// One reaching side per live hub.

#include "velkarond/rendezvous/reach_side.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "velkarond/hub/daemon.hpp"

namespace velkarond::rendezvous {

ReachSide& reach_side(daemon::Daemon& hub) {
    struct Entry {
        std::weak_ptr<daemon::Daemon> hub;
        std::shared_ptr<ReachSide> side;
    };
    static std::mutex mutex;
    static std::map<const daemon::Daemon*, Entry> sides;
    std::lock_guard lock(mutex);
    auto& entry = sides[&hub];
    // A hub made where an ended one lay starts afresh.
    if (!entry.side || entry.hub.expired()) {
        std::erase_if(sides, [&](const auto& e) { return e.first != &hub && e.second.hub.expired(); });
        entry = Entry{hub.weak_from_this(), std::make_shared<ReachSide>()};
    }
    return *entry.side;
}

}  // namespace velkarond::rendezvous
