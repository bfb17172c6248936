#pragma once
// Receiving on a group call's link: the reader of one link's four channels,
// voice and presence frames, mesh words, and which device key must have
// signed a participant's frames.

#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

struct Device {
    mesh::DeviceKey key{};
    mesh::Id id{};
    Key32 person{};
};

using velkaron_link::session::Channel;

struct LinkChannels {
    Channel voice;
    Channel routing;
    Channel picture;
    Channel asks;
};

// Runs until the session closes, a channel ends or the entry stops.
asio::awaitable<void> read_link(std::shared_ptr<daemon::Daemon> hub,
                                velkaron_link::session::Session session, CallId id,
                                std::uint64_t generation, LinkChannels channels,
                                velkaron_platform::watch::Receiver<bool> stop);
void passed(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
            std::span<const std::uint8_t> datagram);
void said(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
          std::span<const std::uint8_t> datagram);
std::optional<mesh::DeviceKey> key_of(daemon::Daemon& hub, const CallId& id, const mesh::Id& who);
// The devices of the identities present in the space, frozen and contested
// ones left out: their device keys are in doubt.
std::vector<Device> member_devices(daemon::Daemon& hub, const Key32& space);
std::set<Key32> members(daemon::Daemon& hub, const Key32& space);

}  // namespace velkarond::calls
