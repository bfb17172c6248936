#pragma once
// Fetching one fetch set: a planner lists each file's missing chunks, the
// engine feeds them in rank order to one blob fetch, writes what arrives
// into the object store, syncs the store and reports files complete.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "velkarond/fetch/wanted.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

// The listing pauses while the blob fetch wants this many ids.
inline constexpr std::size_t WANTED_LIMIT = 4096;
// New batches wait while this many writes run.
inline constexpr std::size_t WRITERS = 6;

// Success when every file is complete (or the hub stops first); otherwise
// the store's error, or how many files could not be fetched yet. Adds the
// blobs made complete to `completed`.
asio::awaitable<std::expected<void, Error>> fetch_set(std::shared_ptr<daemon::Daemon> hub, FetchSet set,
                                                      Completed& completed);

}  // namespace velkarond::fetch
