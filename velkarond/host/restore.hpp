#pragma once
// Restoring an identity on a new device through one of the person's own
// devices that hosts: reach it at the sheet's address with the sheet's
// key, prove the recovery words, fetch the log, add this device and hand
// the entry to the host, then take it in here.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/bip39.hpp"
#include "link/error.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::host {

using Key32 = std::array<std::uint8_t, 32>;

// The `at` text back once this device holds the identity.
asio::awaitable<std::expected<std::string, Error>> restore(std::shared_ptr<daemon::Daemon> hub,
                                                           velkaron_crypto::bip39::SecretText words, std::string at,
                                                           std::vector<std::uint8_t> key);

// Checks the key and the address, finds the host and reaches it: a
// session whose peer showed who it is.
asio::awaitable<std::expected<daemon::SessionRef, Error>> open_restore(daemon::Daemon& hub, const std::string& at,
                                                                       std::span<const std::uint8_t> key);

// Why one address gave no session, after a plain TCP probe of it.
asio::awaitable<Error> not_reached(const std::string& at, SocketAddr addr, velkaron_link::LinkError error);

// The proof over the session; the host's identity id.
asio::awaitable<std::expected<Key32, Error>> send_proof(const daemon::SessionRef& session,
                                                        const velkaron_crypto::sign::SigningKey& root);

}  // namespace velkarond::host
