#pragma once
// The probe protocol on the daemon's side: the keys probes are made and
// checked with, answering the probes of the account's own devices and of
// trusted contacts' devices within bounds, matching answers to the probes
// this device sent, and sweeping the local network for a person.

#include <mutex>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "velkarond/known/known.hpp"
#include "velkarond/known/surroundings.hpp"

namespace velkarond::known {

inline constexpr std::size_t sweep_targets = 2048;
inline constexpr std::size_t sweep_ports = 4;
inline constexpr std::size_t sweep_burst = 64;
inline constexpr Duration sweep_pause = std::chrono::milliseconds(20);
inline constexpr Duration sweep_every = std::chrono::seconds(300);

// The probe keys with their lock held, refreshed when the core's state
// version moved or they were never built.
struct HeldKeys {
    std::unique_lock<std::mutex> lock;
    Keys* keys;
    Keys* operator->() const { return keys; }
};
HeldKeys keys(Known& known, Surroundings& hub);

// A fresh probe, or none without a discovery key.
std::optional<Probe> new_probe(Known& known, Surroundings& hub);

void on_probe(Known& known, Surroundings& hub, std::span<const std::uint8_t> datagram,
              const SocketAddr& from);
void on_answer(Known& known, Surroundings& hub, std::span<const std::uint8_t> datagram,
               const SocketAddr& from);

// One sweep of the local network for the person's devices; at most one
// every 300 s.
asio::awaitable<void> sweep(Known& known, Surroundings& hub, Key32 identity);

// This device's IPv4 addresses to sweep from: the bound one, or every local
// one when bound to 0.0.0.0; none without an IPv4 UDP socket.
std::vector<networks::Ipv4> own_v4(Surroundings& hub);

// "0a1b2c3d": the first 4 bytes of a key.
std::string short8(const Key32& key);

}  // namespace velkarond::known
