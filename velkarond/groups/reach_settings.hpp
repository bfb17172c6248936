#pragma once
// What the user tells a joined group about reaching them: share this
// account's hosts, say no to them, or take one host out. Each resolves the
// group among the joined ones, talks to the hosts, then raises the change
// counter.

#include <string_view>

#include <asio/awaitable.hpp>

#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

// Where sharing got to: named in the group, or kept until a host gives a
// token; both false after a no.
struct ReachSet {
    bool shared = false;
    bool waiting = false;
    bool operator==(const ReachSet&) const = default;
};

// Shares (a no-host account is refused, nothing kept) or says no, which
// also clears the group's kept yes.
asio::awaitable<Result<ReachSet>> set_reach(daemon::Daemon& hub, Ref group, bool share);

// Takes the host the user named out of the group's reach list; false when
// the list did not name it.
asio::awaitable<Result<bool>> no_host(daemon::Daemon& hub, Ref group, std::string host);

}  // namespace velkarond::groups
