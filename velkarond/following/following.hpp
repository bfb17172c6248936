#pragma once
// Following successions: the core follows ended spaces to their successors,
// what that wrote is passed on, successors waiting for their initial state
// fetch it, and new and unsynced spaces are reconciled with the members
// that hold them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "blob/reader.hpp"
#include "encoding/value.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::following {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using HubRef = std::shared_ptr<daemon::Daemon>;

// The largest initial state read into memory; a reference claiming more is
// refused before anything is read.
inline constexpr std::uint64_t INITIAL_STATE_LIMIT = std::uint64_t{1} << 30;
// The buffer grows by ranges of this size as the blob is read.
inline constexpr std::uint64_t READ_RANGE = std::uint64_t{1} << 20;

// Process-wide sets of space ids with a task running: initial states being
// fetched, and successors being reconciled. Shared by every hub in the
// process, so one id is never worked on twice at once.
class Running {
  public:
    // True when the id was not there and is now.
    bool enter(const Key32& id);
    void leave(const Key32& id);
    bool contains(const Key32& id) const;

  private:
    mutable std::mutex mutex_;
    std::set<Key32> ids_;
};
Running& FETCHING();
Running& SYNCING();

// One following step: synchronous, never fails, takes the settings and core
// locks briefly; call it with neither held.
void follow(const HubRef& hub);

// A whole blob from own devices, then from each contact in touch; the error
// of the last source tried. Blocks: run it on the blocking pool.
std::expected<Bytes, Error> fetch_blob(const HubRef& hub, const velkaron_encoding::value::Record& blob);

// Reads the whole blob through the source, refusing one larger than the
// limit before reading and growing the buffer one range at a time.
std::expected<Bytes, Error> read_whole(velkaron_blob::store::ObjectStore& store, velkaron_blob::reader::Fetch& source,
                                       const velkaron_blob::reference::BlobRef& blob,
                                       std::uint64_t limit = INITIAL_STATE_LIMIT);

// The body of the blocking task that fetches one successor's initial state.
void fetch_initial(const HubRef& hub, Key32 space, velkaron_encoding::value::Record blob);

// Reconciles the space with every member session, one after another, each
// within 20 s; true when one of them succeeded.
asio::awaitable<bool> reconcile_with_peers(HubRef hub, Key32 space);

// Whether the identity has a device in effect other than this one.
bool has_other_devices(daemon::Daemon& hub);

// Writes into the successor the ended space's entries not carried over yet,
// passes them on and raises the change counter.
std::expected<void, Error> post_held_back(daemon::Daemon& hub, const Key32& space);

}  // namespace velkarond::following
