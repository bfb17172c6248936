#pragma once
// The inviter's side of the contact exchange on link service 8, and what
// both sides share when it ends: writing the contact record, telling the
// clients of a new contact, and pushing fresh relationship entries to a
// contact's devices.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "link/session.hpp"
#include "space/account.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::net {
class Contacts;
}

namespace velkarond::contacts {

using Key32 = std::array<std::uint8_t, 32>;

// Runs the exchange to its end; the stream is this task's.
asio::awaitable<std::expected<void, Error>> serve(velkaron_link::session::Stream stream,
                                                  std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef session);

struct NewContact {
    Key32 identity{};
    std::string name;
    std::optional<std::string> suggested;
    Key32 relationship{};
    bool connects = false;
    bool introductions = false;
    velkaron_space::account::Met met;
    std::optional<Key32> recovery;
};
// Writes the contact node into the account space and lets rendezvous use it.
std::expected<void, Error> record_contact(daemon::Daemon& hub, const NewContact& contact);
// Tells the control clients (NewContact).
void made_contact(daemon::Daemon& hub, const Key32& identity, const std::string& name,
                  const std::optional<std::string>& suggested, const std::optional<std::string>& meant_for);
// Pushes this account's entries of the space to the person's devices, in a
// task of its own; returns at once.
void confirm(const std::shared_ptr<daemon::Daemon>& hub, const Key32& identity, const Key32& relationship);

// The service the stream dispatch hands service 8 to.
std::shared_ptr<net::Contacts> service(daemon::Daemon& hub);

}  // namespace velkarond::contacts
