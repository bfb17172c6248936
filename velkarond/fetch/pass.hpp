#pragma once
// One pass of background fetching: everything this device should hold, cut
// into fetch sets, the progress figures set, and each set fetched in turn.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/fetch/wanted.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

struct Planned {
    std::vector<FetchSet> sets;
    // The own set of files that are not shown; its failures are only logged.
    std::optional<std::size_t> not_shown;
};

// The sets of one pass, repeats across sets dropped: the own shown files,
// the own files not shown, each contact's shared folder, then each
// group's sets by source. Each part
// listed in a short hold of the core lock. `nodes`, kept from plan to
// plan, makes each look only at the nodes new entries may have given a
// blob (without it every node of every space is looked at); the plan is
// the same.
Planned plan(daemon::Daemon& hub, BlobNodes* nodes = nullptr);

// Plans, sets `bytes_wanted`, `files_pending` and `bytes_pending`, and
// fetches each set; the last error of the own shown files, if any.
// `planning`, when given, gets how long the plan took (the part under the
// core lock). `only_new`: the blobs in `completed` are counted as ever but
// not listed again, which only a caller that knows them all still held
// asks for (see `fetch_loop`). `nodes` as for `plan`.
asio::awaitable<std::expected<void, Error>> pass(std::shared_ptr<daemon::Daemon> hub, Completed& completed,
                                                 std::chrono::steady_clock::duration* planning = nullptr,
                                                 bool only_new = false, BlobNodes* nodes = nullptr);

// The keys of the own devices in session, ascending.
std::vector<sched::Key32> online_keys(daemon::Daemon& hub);

}  // namespace velkarond::fetch
