#pragma once
// Light holding: which spaces this device keeps light (only the entries
// after a checkpoint in full) is recorded in the account space, as the light
// flag of its placements; one pass brings every held space in line with it,
// making spaces light, light again from a newer checkpoint once enough has
// piled up, or fetching their whole history back from other devices.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/files.hpp"
#include "space/state.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::light {

using Key32 = std::array<std::uint8_t, 32>;
using Report = velkaron_interface::table::LightReply;
using daemon::Daemon;
using daemon::SessionRef;

// Space id to whether this device is to hold it light; a space without a
// placement of this device has no entry and is held whole.
using Wanted = std::map<Key32, bool>;

// Entries beyond those a checkpoint folded in that make a new checkpoint due.
inline constexpr std::uint64_t checkpoint_after = 1024;

// What one pass sees of one open held space.
struct Seen {
    bool wanted = false;
    bool light = false;  // held light now
    bool stale = false;  // the checkpoint no longer holds
    bool fetching = false;
    bool ended = false;
    bool heads = true;
    std::uint64_t entries = 0;  // in the space's graph
    std::uint64_t folded = 0;   // of those, at or before the checkpoint
};

enum class Step : std::uint8_t { Nothing, GoLight, FetchWhole };

// The pass's decision for one space.
Step step(const Seen& seen);

// The wanted map of an account's state for the device key.
Wanted wanted_in(const velkaron_space::state::State& account, const Key32& device);
// The names of the account's devices that hold the space whole.
std::vector<std::string> full_holders_in(const velkaron_space::state::State& account, const Key32& space);

// Each takes and releases the core lock.
Wanted wanted(Daemon& hub);
std::vector<std::string> full_holders(Daemon& hub, const Key32& space);
// The sessions that may hold the space: this person's other devices, then
// contacts in touch who are present in it.
std::vector<SessionRef> holders(Daemon& hub, const Key32& space);
Report report(Daemon& hub, const Key32& space);

// One pass over every held space; called with no lock held. A history is
// fetched only once the hub can reconcile a set with a peer.
void tick(const std::shared_ptr<Daemon>& hub);
// Tries every holder of the space once, each for at most 60 s.
asio::awaitable<void> fetch(std::shared_ptr<Daemon> hub, Key32 space);

// The control request `light`: with `on`, turns light holding of the space
// on or off for this device (written once, whatever the repeats), runs a
// pass; then the report. Runs on the blocking pool.
std::expected<Report, Error> answer(const std::shared_ptr<Daemon>& hub, std::optional<Key32> space,
                                    std::optional<bool> on);

}  // namespace velkarond::light
