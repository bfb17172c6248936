#pragma once
// The daemon's source of missing objects for blob readers: a reader on a
// thread that may block asks it for what the store lacks, and it blocks
// that thread on the daemon's runtime while one blob fetch gets the objects
// from own devices (and one person's, when made for a contact or a group).
// It holds
// only a weak reference to the hub and delivers nothing once it is gone.
// Never call it from one of the runtime's own threads.

#include <memory>
#include <optional>

#include "blob/reader.hpp"
#include "link/session.hpp"
#include "velkarond/sched/saved_stats.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

using velkaron_link::session::Priority;

class Fetcher final : public velkaron_blob::reader::Fetch {
  public:
    // Own devices only.
    Fetcher(const std::shared_ptr<daemon::Daemon>& hub, Priority priority);
    // Own devices and that person's.
    static Fetcher from_contact(const std::shared_ptr<daemon::Daemon>& hub, Priority priority,
                                const sched::Key32& person);
    // Own devices and, at each fetch, the first member present in the group
    // (not this person) with an open session now, when there is one.
    static Fetcher from_group(const std::shared_ptr<daemon::Daemon>& hub, Priority priority,
                              const sched::Key32& group);

    // Whatever arrived of the ids, in no set order; never an error. Adds
    // what it returns to the progress record's fetched bytes.
    std::expected<std::vector<std::pair<velkaron_blob::ObjectId, velkaron_blob::reader::Bytes>>,
                  velkaron_blob::error::IoError>
    fetch(std::span<const velkaron_blob::ObjectId> ids) override;

  private:
    std::weak_ptr<daemon::Daemon> hub_;
    Priority priority_;
    std::optional<sched::Key32> person_;
    std::optional<sched::Key32> group_;
};

}  // namespace velkarond::fetch
