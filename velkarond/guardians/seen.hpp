#pragma once
// What this device saw as a guardian (guarding.json): when it first saw
// each recovery and change of guardians, when a recovery's endorsements
// first reached the threshold, which policies named its personas, which
// people no longer need it and which spaces people gave it to keep.
// `observe` is the one pass that brings it up to date.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

struct Seen {
    std::map<std::string, std::uint64_t> threshold;
    std::map<std::string, std::uint64_t> first;
    std::set<std::string> named;
    std::map<std::string, std::uint64_t> no_longer;
    std::set<std::string> held;
    bool operator==(const Seen&) const = default;
};

// Serialises every read-change-write of guarding.json.
extern std::mutex SEEN;

inline constexpr const char* SEEN_FILE = "guarding.json";

// The file's text: a missing "threshold", a repeated member or any other
// fault reads as an empty record.
Seen read_seen(std::string_view text);
// Members in their fixed order, keys ascending, two spaces a level, no
// newline at the end.
std::string write_seen(const Seen& seen);

Seen load_seen(daemon::Daemon& hub);
// A failed write is logged, not returned.
void save_seen(daemon::Daemon& hub, const Seen& seen);

// The clock of the guardian side in milliseconds since 1970; none while it
// reads earlier. Tests put another in its place.
std::optional<std::uint64_t> now();
void set_clock(std::function<std::optional<std::uint64_t>()> clock);
// The clock's reading, 0 before 1970.
std::uint64_t now_or_zero();

// Brings guarding.json up to date with the guarded people's logs; raises
// the change counter when anything changed. While the clock reads before
// 1970 nothing is first seen and no threshold is reached.
void observe(daemon::Daemon& hub);

}  // namespace velkarond::guardians
