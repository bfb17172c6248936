#pragma once
// Adding a device by code: the new device shows a code and runs the shower
// in a task of its own; a device of the identity types it, finds the shower
// on the local network or over Bluetooth LE, adds the new key to the
// identity and the device to the account, and opens the first session.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "contact/code.hpp"
#include "contact/error.hpp"
#include "contact/mdns_tasks.hpp"
#include "contact/pairing.hpp"
#include "crypto/bip39.hpp"
#include "interface/table/daemon.hpp"
#include "platform/runtime.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::pair {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_contact::ContactError;
using velkaron_contact::code::PairingCode;
using velkaron_contact::pairing::LocalDevice;
using velkaron_contact::pairing::Paired;

// The part of the hub's pairing state this service keeps; joining and
// joined are the sessions' pairing state, which the hub's ingest moves on.
struct Idle {};
struct Showing {
    std::string code;
};
struct Failed {
    std::string message;
};
using Shown = std::variant<Idle, Showing, Failed>;

class Pairing {
  public:
    std::mutex mutex;
    Shown state;
    // The shower's task, which owns its socket and announcement, and the
    // number of the showing it belongs to; a newer showing stops it.
    velkaron_platform::runtime::Task<void> shower;
    std::uint64_t showing = 0;
};

struct ShowReply {
    std::vector<std::string> addrs;
    std::string code;
};

// "pair-show": refused when this device has an identity.
asio::awaitable<std::expected<ShowReply, Error>> show(std::shared_ptr<daemon::Daemon> hub);

struct TypeArgs {
    std::string code;
    std::optional<asio::ip::udp::endpoint> at;
    bool admin = false;
    std::optional<velkaron_crypto::bip39::SecretText> words;
    std::optional<std::string> device;
};
// "pair-type": the name the new device stands under in the account.
asio::awaitable<std::expected<std::string, Error>> type_code(std::shared_ptr<daemon::Daemon> hub,
                                                              TypeArgs args);

// The typer over UDP to a known address, within 30 s.
asio::awaitable<std::expected<Paired, std::string>> pair_on_lan(velkaron_platform::runtime::Handle rt,
                                                                asio::ip::udp::endpoint at,
                                                                LocalDevice local, PairingCode code);
LocalDevice local_device(daemon::Daemon& hub, std::optional<Key32> identity,
                         std::optional<std::uint64_t> power);
// The refusal text of a typer failure.
std::string pair_error(const ContactError& error);
// The multicast DNS settings, or none when discovery is off, the run is
// over TCP only, or the device listens on no IPv4 interface.
std::optional<velkaron_contact::mdns::MdnsConfig> mdns_config(daemon::Daemon& hub);

// "pair-status".
velkaron_interface::table::PairStatusReply status(daemon::Daemon& hub);

// The hub's pairing service.
Pairing& pairing_of(const daemon::Daemon& hub);

}  // namespace velkarond::pair
