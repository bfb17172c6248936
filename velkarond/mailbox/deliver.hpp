#pragma once
// The delivery pass: the entries this device wrote in each shared space,
// sealed for each member who is not in touch and left at one of the hosts
// the member names there.

#include <cstddef>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/mailbox/mailbox.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

inline constexpr std::size_t heads_most = 16;

// The longest entry whose envelope still travels (at most 1024 bytes): an
// envelope's length follows from its entry's alone.
std::size_t entry_most();

// The heads notice: the first 16 heads as an id list of the space, sealed.
Bytes heads_notice(const EpochId& epoch, std::span<const std::uint8_t, 32> key, const Id32& space,
                   std::vector<Id32> heads);

asio::awaitable<void> deliver_to(daemon::Daemon& hub, Id32 space, Id32 person);
asio::awaitable<void> deliver(daemon::Daemon& hub);

}  // namespace velkarond::mailbox
