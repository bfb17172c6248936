#pragma once
// The hub of a daemon instance, shared by reference by every service for
// the instance's life: its settings and core behind their locks, the link
// endpoint, the change counter and the stopping flag, and the operations
// through which services change shared state and let others know.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/endpoint.hpp"
#include "platform/notify.hpp"
#include "platform/runtime.hpp"
#include "platform/watch.hpp"
#include "velkarond/environment/state.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/link_state.hpp"
#include "velkarond/hub/lock.hpp"
#include "velkarond/hub/locked.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/hub/update_check.hpp"
#include "velkarond/hub/watching.hpp"
#include "velkarond/inspect/grant.hpp"
#include "velkarond/peers/book.hpp"
#include "velkarond/peers/directory.hpp"
#include "velkarond/peers/sessions.hpp"
#include "velkarond/peers/unreadable.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/fetch/progress.hpp"
#include "velkarond/sched/saved_stats.hpp"

namespace velkarond::calls {
class Service;
}  // namespace velkarond::calls

// Network sync: the stream server, the hub's share of the sync services
// and the access rule.
namespace velkarond::net {
struct Services;
struct SyncState;
struct Access;
}  // namespace velkarond::net

// Extra instances: the recovery helper and personas.
namespace velkarond::helper {
class Helper;
}  // namespace velkarond::helper
// Control server II: the first setup waiting for its words.
namespace velkarond::control {
struct SetupSlot;
}  // namespace velkarond::control
// Synced files: the storage clean-up's cleaner.
namespace velkarond::cleanup {
class Cleaner;
}  // namespace velkarond::cleanup
// Copy checks and following: the copy tracker.
namespace velkarond::copies {
class Tracker;
}  // namespace velkarond::copies
// Known devices and neighbours: the tables, each made empty.
namespace velkarond::known {
class Known;
std::shared_ptr<Known> make_known();
}  // namespace velkarond::known
namespace velkarond::neighbours {
class Neighbours;
std::shared_ptr<Neighbours> make_neighbours();
}  // namespace velkarond::neighbours
// Mailbox: the own store, the token admissions and the delivery records.
namespace velkarond::mailbox {
class Mailbox;
}  // namespace velkarond::mailbox
// Rendezvous: the state of rendezvous.
namespace velkarond::rendezvous {
class Rendezvous;
}  // namespace velkarond::rendezvous
// Pairing and discovery: the clipboard, the Bluetooth service and pairing.
namespace velkarond::discovery_state {
struct Held;
std::shared_ptr<Held> make_held();
}  // namespace velkarond::discovery_state

// Application interface: its questions, numbering and file handles, made empty.
namespace velkarond::apps {
class Apps;
std::shared_ptr<Apps> make_apps();
}  // namespace velkarond::apps

namespace velkarond::daemon {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using velkaron_link::endpoint::Endpoint;

class Daemon;

// Takes a lock. The hub's locks are plain mutexes, which a holder that
// ended abnormally cannot leave poisoned, so taking one never fails.
inline std::unique_lock<std::mutex> lock(std::mutex& m) { return std::unique_lock<std::mutex>(m); }

// The news service, which tells peers of new entries of a log; the hub has
// none until the sync services join it.
class News {
  public:
    virtual ~News() = default;
    virtual void notify(Daemon& hub, const Key32& label, std::vector<Bytes> entries,
                        const std::set<Key32>& leave_out) = 0;
};

// The running mounted view, as the hub sees it; releasing the last
// reference unmounts.
class MountedView {
  public:
    virtual ~MountedView() = default;
    // False once the kernel's connection has ended under it.
    virtual bool alive() const = 0;
    // Makes every written file durable and commits what is pending now;
    // the number of entries written.
    virtual std::expected<std::uint64_t, Error> flush() = 0;
};

// A mounted folder view; a build without a mount facility never makes one.
struct Mounted {
    std::filesystem::path folder;
    std::shared_ptr<MountedView> view;

    void unmount() { view.reset(); }
};

// What a guarded write did: failed (the error), not written (the
// condition no longer held), or written (the new entry ids).
struct WriteIf {
    enum class Outcome : std::uint8_t { Failed, NotWritten, Written };
    Outcome outcome = Outcome::NotWritten;
    std::vector<Key32> ids;
    std::optional<Error> error;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
  public:
    Daemon(velkaron_platform::runtime::Handle runtime, paths::Paths paths, config::Config config,
           core::Core core, std::shared_ptr<const keys::Keys> keys, Endpoint endpoint,
           lock::FileLock lock_file);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Hub start-up on a locked data directory with settings already loaded
    // and overridden: keys, core, endpoint bound (with the port fallback),
    // the saved link counters restored. Runs on the runtime it will use.
    static asio::awaitable<std::expected<std::shared_ptr<Daemon>, Error>> start_holding(
        paths::Paths paths, config::Config config, lock::FileLock lock_file);

    // The instance's life after start-up: its loops, the wait for a reason
    // to stop, and the orderly stop.
    asio::awaitable<std::expected<void, Error>> run();

    // The data-directory lock, with the refusals worded for the user.
    static std::expected<lock::FileLock, Error> take(const paths::Paths& paths);

    Locked<core::Core> core() { return {core_mutex_, core_}; }
    Locked<config::Config> config() { return {config_mutex_, config_}; }

    // Hands new encoded entries of a space to the news service; an empty
    // list is dropped.
    void push(const Key32& space, std::vector<Bytes> entries);
    // Hands new objects of the own identity log to the news service, even
    // none (peers then hear the new heads); dropped without an identity.
    void push_identity(std::vector<Bytes> objects);
    // Raises the change counter by one and wakes every watcher.
    void bump();
    // Writes the ops to the space under the core lock, then, unlocked, tells
    // peers of the new entries and raises the change counter; the new entry
    // ids in order. When a later batch fails, the entries written before it
    // are still told and counted, then the failure is returned.
    std::expected<std::vector<Key32>, Error> write_and_push(const Key32& space,
                                                            std::vector<core::SpaceOp> ops);
    // The same write, done only when `still` answers true for the core in
    // the same hold of the core lock.
    WriteIf write_and_push_if(const Key32& space, std::vector<core::SpaceOp> ops,
                              const std::function<bool(const core::Core&)>& still);
    // Writes the live settings to config.toml, the settings lock held across
    // the write.
    std::expected<void, Error> save_config();
    // After the own identity log changed: the core refreshes its keys and
    // everything resting on them, then, with no hub lock held, the peers are
    // checked again.
    void identity_changed();
    // Starts one housekeeping pass on the hub's runtime and returns at once.
    void housekeeping();
    Clock::duration uptime() const { return Clock::now() - started; }
    // Sets the stopping flag; run ends with "stop requested", at once when
    // the flag was set before it began to wait.
    void stop() { stopping.send(true); }

    // link.json: saves never interleave and never report; a restore applies
    // nothing of a file that does not read.
    void save_counters();
    void restore_counters();

    // Waits until whoever holds the mounted-view lock (an unmount under way)
    // has let go; run on the blocking pool.
    void flush_mount();

    velkaron_platform::runtime::Handle runtime;
    const paths::Paths paths;
    const Clock::time_point started = Clock::now();
    const std::shared_ptr<const keys::Keys> keys;
    const Endpoint endpoint;
    velkaron_platform::watch::Sender<std::uint64_t> changes{0};
    velkaron_platform::watch::Sender<bool> stopping{false};
    std::shared_ptr<News> news;
    // The daily release check's period and context, read when run starts.
    UpdateTask update_task;
    // The sessions with peers: admission, the session map and dialling.
    std::shared_ptr<Sessions> sessions;
    // The devices the link may hear from, rebuilt on every change of the
    // identities known here; the link holds it too.
    std::shared_ptr<directory::Directory> directory = std::make_shared<directory::Directory>();
    // Where each device was last reached (peers.json), loaded at start-up.
    std::unique_ptr<Book> book;
    // Peers whose data this build cannot read yet, with their back-offs.
    unreadable::Unreadables unreadables;
    // How the core names its files space: the account's, once the core
    // keeps it.
    std::function<std::optional<Key32>(const core::Core&)> files_id = [](const core::Core& c) { return c.files_id(); };

    // The mounted view: the step lock serialises mounting and unmounting.
    std::mutex mount_step;
    std::mutex mounted_mutex;
    std::optional<Mounted> mounted;
    std::mutex mount_text_mutex;
    std::optional<std::string> mount_unavailable;
    // Held for a whole placement pass, so two passes never overlap.
    std::mutex placement_mutex;

    // Control clients: the events their watch streams read, the windows
    // open and the events kept while none is; the Bluetooth service's
    // window count and wake-up; the calls service behind call-media (none
    // until calls join the hub).
    // Publishes an event to every watch stream; kept (the last 64) while no
    // window is open.
    void tell(const Event& event);
    // Opens a watch window: counted, subscribed, and given the kept events.
    Watching window();
    velkaron_platform::broadcast::Sender<Event> events{256};
    std::mutex watch_mutex;
    Kept kept;
    std::atomic<std::uint64_t> bluetooth_windows{0};
    velkaron_platform::notify::Notify bluetooth_wake;
    std::shared_ptr<calls::Service> calls;

    // Light holding: reconciles one set (its label) with one peer; set once
    // the network sync services join the hub, and without it no space's
    // whole history is fetched.
    std::function<asio::awaitable<std::expected<void, Error>>(SessionRef, Key32)> reconcile;

    // Network environment: surroundings, the port-mapping record, the outside addresses.
    environment::Held environment;

    // Network sync, stream server: the services of every session's streams
    // (handlers, object store, held-back set, speed-test limiter, presence
    // tables); handlers are set before the first session is admitted.
    std::shared_ptr<net::Services> net;

    // Network sync: the spread, exchanges, news table, held-back ids and
    // the timing of every wait; what a peer of that kind may do with a set.
    std::shared_ptr<net::SyncState> sync;
    net::Access access(const PeerKind& kind, const Key32& label);

    // Blob fetch: the saved statistics of blob peers and the progress record.
    sched::SavedStats blob_stats;
    fetch::Progress progress;
    // Extra instances: the recovery helper and personas.
    std::mutex helper_mutex;
    std::shared_ptr<helper::Helper> recovery_helper;
    std::mutex personas_mutex;
    std::map<Key32, std::shared_ptr<helper::Helper>> personas;
    // Control server II: the first setup prepared by setup-begin, taken by
    // setup-finish once the person typed two of its words back.
    std::mutex setup_mutex;
    std::shared_ptr<control::SetupSlot> setup_slot;
    // Copy checks and following: the copy tracker, made by copies::start
    // unless set before the run.
    std::shared_ptr<copies::Tracker> copy_tracker;
    // Synced files: the storage clean-up, loaded at start-up.
    std::shared_ptr<cleanup::Cleaner> cleaner;
    // Inspection: the grant.
    inspect::Inspection inspection;
    // Known devices and neighbours: the paths to contacts' devices, probes
    // and keepalives, and the neighbours to dial; both start empty.
    std::shared_ptr<known::Known> known = known::make_known();
    std::shared_ptr<neighbours::Neighbours> neighbours = neighbours::make_neighbours();
    // Rendezvous: contacts in use (in-use.json), trails and the working
    // tables of rendezvous, loaded at start-up.
    std::shared_ptr<rendezvous::Rendezvous> rendezvous;
    // Mailbox: loaded at start-up, after the peer book.
    std::shared_ptr<mailbox::Mailbox> mailbox;
    // Contacts: the confirmations under way, by (person, space), each with
    // whether a write since its start asks for one more run after it.
    std::mutex confirming_mutex;
    std::map<std::pair<Key32, Key32>, bool> confirming;

    // Pairing and discovery: the clipboard, the Bluetooth service and the
    // pairing service, made with the hub.
    std::shared_ptr<discovery_state::Held> discovery = discovery_state::make_held();
    // Application interface: the state of its endpoint, made empty.
    std::shared_ptr<apps::Apps> apps = apps::make_apps();

  private:
    std::mutex config_mutex_;
    config::Config config_;
    std::mutex core_mutex_;
    core::Core core_;
    std::mutex counters_mutex_;
    // The text link.json holds as far as this process knows, under
    // counters_mutex_: a save of the same text writes nothing.
    std::string counters_saved_;
    lock::FileLock lock_file_;
};

// The refusal of a listen address that could not be bound.
Error cannot_listen(const paths::Paths& paths, const SocketAddr& listen, std::error_code error);

// The log line of a closed session; text that came from the peer is quoted
// and escaped.
std::string closed_line(const Key32& peer, const velkaron_link::conn::CloseReason& reason);

}  // namespace velkarond::daemon
