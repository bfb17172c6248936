#pragma once
// The storage clean-up: the ledger of old versions, the cleaner the hub
// keeps, the passes that free objects of old versions, empty current files
// over the budget and remove objects nothing names, and the usage report.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "interface/table/daemon.hpp"
#include "interface/table/files.hpp"
#include "sync/blob.hpp"
#include "velkarond/files/keep.hpp"
#include "velkarond/files/refs.hpp"
#include "velkarond/hub/env.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::core {
struct Core;
class Holder;
}  // namespace velkarond::core

namespace velkarond::cleanup {

namespace fs = std::filesystem;
using Id32 = std::array<std::uint8_t, 32>;
using velkaron_blob::store::ObjectStore;
using IdSet = std::unordered_set<Id32, velkaron_blob::store::IdHash>;
using Clock = std::chrono::steady_clock;

// ---- the ledger and the cleaner ----

struct Ledger {
    // Root id -> when a pass first found it named by history and not current.
    std::map<Id32, std::uint64_t> since;
    // Old versions a pass dropped whose root object is gone.
    std::set<Id32> freed;

    bool kept(const Id32& root, std::uint64_t now_ms, const Keep& keep) const;
    // Whether anything changed.
    bool update(const std::set<Id32>& live, const std::set<Id32>& history, std::uint64_t now_ms);
    // Compact JSON, "since" then "freed", ids in ascending order.
    std::string text() const;
    // Empty for anything that does not read; ids that are not 32 bytes of
    // hex are left out.
    static Ledger read(std::string_view text);
    // Failures are logged, not returned.
    void save(const fs::path& path) const;
    friend bool operator==(const Ledger&, const Ledger&) = default;
};

// The figures of the last pass.
struct Figures {
    std::uint64_t at = 0;
    std::uint64_t bytes = 0;
    std::uint64_t only_here_files = 0;
    std::uint64_t only_here_bytes = 0;
    bool unchecked = false;
    friend bool operator==(const Figures&, const Figures&) = default;
};

// How a keeping device is asked for objects.
using Ask = std::function<asio::awaitable<std::expected<velkaron_sync::blob::BlobReply, Error>>(
    daemon::SessionRef, std::vector<velkaron_sync::blob::Id>)>;

class Cleaner {
  public:
    // Never fails: a ledger that does not read starts empty.
    static std::shared_ptr<Cleaner> load(fs::path path, const Env& env = Env::system());
    std::optional<Figures> seen() const;

    fs::path path;
    std::chrono::milliseconds min_age{std::chrono::seconds(3600)};

    std::mutex ledger_mutex;
    Ledger ledger;
    mutable std::mutex figures_mutex;
    std::optional<Figures> last;
    // Held for a whole pass.
    std::mutex clean_mutex;
    // The request the emptying phase sends; the blob request unless a test
    // sets another.
    Ask ask;
};

// The periodic pass's interval and first wait.
struct Schedule {
    Clock::duration interval;
    Clock::duration first;
};
Schedule schedule(const Env& env = Env::system());

// The status record `old versions`.
velkaron_interface::table::OldVersions shown(daemon::Daemon& hub);
// The same from a copy of the setting `keep_old`.
velkaron_interface::table::OldVersions shown(std::string_view keep_old, const Cleaner* cleaner);
// Starts the periodic task, which ends with the hub's stop signal.
void start(const std::shared_ptr<daemon::Daemon>& hub);

// ---- what spaces name ----

struct SpaceBlobs {
    Id32 space{};
    std::vector<BlobRef> current;
    std::map<Id32, BlobRef> history;
};

std::vector<SpaceBlobs> space_blobs(const core::Core& core);
std::map<Id32, BlobRef> history_blobs(const core::Holder& holder);
std::map<Id32, BlobRef> known_blobs(const core::Holder& holder);
std::vector<BlobRef> all_live(std::span<const SpaceBlobs> spaces);

// Adds the ids of every object of the blob that the store holds.
std::expected<void, Error> held_objects(ObjectStore& store, const BlobRef& ref, IdSet& set);

// ---- the plan and the pass ----

// A pass's locks in their order: the clean-up lock, then `COMMITTING` and
// the naming lock, which `judged` lets go before the emptying phase.
struct PassLocks {
    Cleaner& cleaner;
    ObjectStore& store;
    std::unique_lock<std::mutex> cleaning;
    std::unique_lock<std::mutex> committing;
    bool naming = false;
    ~PassLocks() { judged(); }
    void judged();
};
// Fails while the hub has no cleaner or no object store.
std::expected<std::unique_ptr<PassLocks>, Error> pass_locks(daemon::Daemon& hub);

struct OnDemand {
    std::vector<BlobRef> pinned;
    std::uint64_t budget = 0;
    std::vector<BlobRef> files;
};

struct Sized {
    Id32 id{};
    std::uint64_t size = 0;
    friend bool operator==(const Sized&, const Sized&) = default;
};

struct Plan {
    std::vector<Sized> free;
    std::vector<Sized> empty;
    std::uint64_t old_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t excess = 0;
};

std::expected<Plan, Error> plan(ObjectStore& store, std::span<const BlobRef> live, std::span<const BlobRef> kept,
                                std::span<const BlobRef> dropped, const std::optional<OnDemand>& on_demand,
                                std::uint64_t now_ms, std::chrono::milliseconds min_age);

enum class Kind : std::uint8_t { Regular = 0, AllHistory = 1, SpaceHistory = 2 };
struct Mode {
    Kind kind = Kind::Regular;
    Id32 space{};
    static Mode regular() { return {}; }
    static Mode all_history() { return {Kind::AllHistory, {}}; }
    static Mode space_history(const Id32& space) { return {Kind::SpaceHistory, space}; }
};

struct Freed {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    std::uint64_t left = 0;
    friend bool operator==(const Freed&, const Freed&) = default;
};

// The whole pass, with its emptying phase; blocks its thread.
std::expected<Freed, Error> pass_emptying(daemon::Daemon& hub, Mode mode, bool dry_run);
std::expected<Freed, Error> pass(daemon::Daemon& hub, Mode mode, bool dry_run);
// The same on the hub's blocking pool; a task that did not end is an error.
asio::awaitable<std::expected<Freed, Error>> pass_blocking(std::shared_ptr<daemon::Daemon> hub, Mode mode,
                                                           bool dry_run);
// Starts a regular pass on the blocking pool and logs its failure.
void pass_later(const std::shared_ptr<daemon::Daemon>& hub);

// ---- emptying over the budget ----

struct Emptied {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
};

// The keeping devices with an open session, in the copy plan's order.
std::vector<daemon::SessionRef> keeping_sessions(daemon::Daemon& hub);
// The phase after the regular part; sets the only-here figures.
Emptied empty_phase(daemon::Daemon& hub, const Plan& plan, std::span<const BlobRef> files, bool dry_run,
                    std::span<const daemon::SessionRef> keepers);

// ---- objects nothing names ----

struct Unnamed {
    std::vector<std::string> unsure;
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    bool deleted = false;
};

struct Named {
    IdSet ids;
    std::uint64_t missing = 0;
    std::uint64_t unreadable = 0;
};

// Walks the references' index trees, each (id, key) at most once.
std::expected<Named, Error> named_objects(ObjectStore& store, std::span<const BlobRef> refs);
// Adds to `into`, without forgetting what it already visited.
std::expected<void, Error> named_into(ObjectStore& store, std::span<const BlobRef> refs, Named& into,
                                      std::set<std::pair<Id32, Id32>>& visited);
std::expected<std::vector<Sized>, Error> unnamed_objects(ObjectStore& store, const IdSet& named, std::uint64_t now_ms,
                                                         std::chrono::milliseconds min_age);
std::expected<Unnamed, Error> unnamed(daemon::Daemon& hub, bool delete_them);

// ---- the usage report ----

struct Usage {
    Id32 space{};
    std::uint64_t live_bytes = 0;
    std::uint64_t history_bytes = 0;
    std::uint64_t log_bytes = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
};

std::expected<std::vector<Usage>, Error> usage(ObjectStore& store, std::span<const SpaceBlobs> spaces);
std::expected<velkaron_interface::table::SpaceUsageReply, Error> usage_of(daemon::Daemon& hub);

// Whether a stored object is old enough to be freed.
bool old_enough(std::int64_t modified_ns, std::uint64_t now_ms, std::chrono::milliseconds min_age);

}  // namespace velkarond::cleanup
