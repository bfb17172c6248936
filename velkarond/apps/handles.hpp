#pragma once
// Handles: 16 bytes that name a space, a member of a space or a file of a
// space for one program only, on this device only. A handle is never
// turned back; it is resolved by making the handles of what the program
// may use and comparing.

#include <span>
#include <string_view>

#include "velkarond/apps/state.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::apps {

// Keyed BLAKE3 over (program length, program, label length, label, value),
// the first 16 bytes.
Handle handle(const velkaron_crypto::secret::Secret32& key, std::string_view program,
              std::span<const std::uint8_t> label, std::span<const std::uint8_t> value);

Handle space_handle(daemon::Daemon& hub, std::string_view program, const Id& space);
Handle member_handle(daemon::Daemon& hub, std::string_view program, const Id& space, const Id& identity);
Handle file_handle(daemon::Daemon& hub, std::string_view program, const Id& space, const Record& reference);

// All 16 bytes compared, in constant time.
bool same(const Handle& a, std::span<const std::uint8_t> b);

}  // namespace velkarond::apps
