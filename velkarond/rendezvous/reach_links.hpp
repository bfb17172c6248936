#pragma once
// What reaching asks of services that join the hub beside rendezvous: the
// known devices and their paths, the hosts that host this person, and the
// mailbox's visit guard. Each is a function the hub sets when that service
// joins; until then reaching does without it (no paths, no sweep, no hosts,
// and host visits never refused).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "link/error.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::rendezvous {

using daemon::Key32;

// A device of a trusted contact, as the known devices list it.
struct KnownDevice {
    Key32 device{};
    velkaron_crypto::hybrid::HybridPublicKey key;
};

struct Links {
    // Known devices: a device was heard of (its path is due again later).
    std::function<void(const Key32& device)> heard;
    // The trusted devices of one person, in the known devices' order.
    std::function<std::vector<KnownDevice>(const Key32& person)> devices_of;
    // The address of a device's path, when it has one.
    std::function<std::optional<SocketAddr>(const Key32& device)> path;
    // The device was reached at the address.
    std::function<void(const Key32& device, const Key32& person, const SocketAddr& addr)> confirm;
    // One attempt at a device's path (the known devices' UDP connect with
    // its limit); a session or the link's error.
    std::function<asio::awaitable<std::expected<daemon::SessionRef, velkaron_link::LinkError>>(
        const Key32& person, const KnownDevice& device, const SocketAddr& addr)>
        try_path;
    // One sweep of the local network for a person's devices (at most one
    // every 300 s; it writes its own trail step).
    std::function<asio::awaitable<void>(const Key32& person)> sweep;

    // Hosting: the link keys of the devices that host this person, in the
    // hosting service's order.
    std::function<std::vector<Key32>()> my_hosts;
    // Mailbox: a guard of one visit to the host (its link key), or none
    // while another visit to it is under way.
    std::function<std::optional<std::shared_ptr<void>>(const Key32& host)> going_to;
};

}  // namespace velkarond::rendezvous
