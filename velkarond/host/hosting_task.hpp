#pragma once
// The hosting task: every 10 s, on every change and on its wake signal, it
// tells the account whether this device is always on, does the host's work
// for the people this device hosts, then the hosted side's pass.

#include <memory>
#include <optional>
#include <string_view>

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::hosting {

// Seven days after a hosting ended its store is deleted.
inline constexpr std::uint64_t ended_keep = 604800;

void start(const std::shared_ptr<daemon::Daemon>& hub);
void say_always_on(daemon::Daemon& hub);
void keep_as_host(daemon::Daemon& hub);

// An end marker's text: an unsigned decimal, trimmed, one leading "+".
std::optional<std::uint64_t> marker_time(std::string_view text);

}  // namespace velkarond::hosting
