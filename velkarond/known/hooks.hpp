#pragma once
// The calls the known devices make into services that join the hub on
// their own: rendezvous (in-use marks, trail steps, devices found nearby),
// LAN discovery (an own device found by a probe answer) and hosting (the
// devices of hosted people present here). Each is empty until the service
// that answers it is bound; empty calls answer nothing and do nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "velkarond/known/path.hpp"

namespace velkarond::known {

struct Hooks {
    // `Rendezvous::used_at`: identity id -> monotonic time of its last use.
    std::function<std::map<Key32, Mono>()> used_at;
    // `Rendezvous::in_use`.
    std::function<bool(const Key32& identity)> in_use;
    // `Rendezvous::step`: mark 1 success, 2 note.
    std::function<void(const Key32& identity, std::uint8_t mark, std::string text)> step;
    // `rendezvous::found_near` for a device met on the local network.
    std::function<asio::awaitable<void>(Key32 identity, SocketAddr at)> found_near;
    // `Daemon::discovered`: dials an own device found at the address.
    std::function<asio::awaitable<void>(SocketAddr at)> discovered;
    // The link keys of hosted people's devices present here, closed
    // sessions dropped.
    std::function<std::set<Key32>()> hosted_present;
};

}  // namespace velkarond::known
