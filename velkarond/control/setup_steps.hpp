#pragma once
// First setup in two steps: a new identity made in memory while the person
// writes its recovery words down, then installed once two of the words
// come back right.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "interface/table/daemon.hpp"
#include "velkarond/control/failure.hpp"
#include "velkarond/store/setup.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::control {

// The prepared identity and the two word positions to ask back.
struct SetupSlot {
    setup::Prepared prepared;
    std::array<std::uint64_t, 2> ask{};
};

using Random = std::function<void(std::span<std::uint8_t>)>;

// The two positions, ascending and distinct, drawn from two random bytes.
std::array<std::uint64_t, 2> positions(std::uint8_t first, std::uint8_t second, std::uint64_t words);

// Prepares a new identity (a second call replaces the first) and gives its
// 24 words and the positions to type back.
std::expected<velkaron_interface::table::SetupBeginReply, Failure> setup_begin(daemon::Daemon& hub,
                                                                               const Random& random = {});
// Checks the typed-back words, installs the identity, saves the settings
// and takes the identity up.
std::expected<velkaron_interface::table::SetupFinishReply, Failure> setup_finish(
    daemon::Daemon& hub, const velkaron_interface::table::SetupFinishArgs& args);

}  // namespace velkarond::control
