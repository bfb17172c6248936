#pragma once
// Taking one of the person's own devices out of the identity: its work kept
// first, then the removal and a new identity encryption key, the device
// told, the spaces rotated away from it and the account's records of it
// deleted. Also the handler of "remove-device".

#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "crypto/bip39.hpp"
#include "interface/table/daemon.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control {

// Catches up with the own devices in session (the removed device first),
// then witnesses the device's work in every held space and writes its
// successions again in this device's name.
asio::awaitable<std::expected<void, Failure>> keep_work_of(std::shared_ptr<daemon::Daemon> hub, Key32 device);

asio::awaitable<std::expected<velkaron_interface::table::RemoveDeviceReply, Failure>> remove_device(
    std::shared_ptr<daemon::Daemon> hub, std::optional<velkaron_interface::typed::Reference> who, bool lost,
    std::optional<velkaron_crypto::bip39::SecretText> words);

}  // namespace velkarond::control

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::RemoveDeviceArgs> {
    static Answer answer(velkaron_interface::table::RemoveDeviceArgs, const Hub&);
};

}  // namespace velkarond::control::typed
