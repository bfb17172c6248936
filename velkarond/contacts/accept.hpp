#pragma once
// Taking up an invitation on this device: the refusals before anything is
// sent, the dial of the device that made it, and the invitee's side of the
// contact exchange, which makes the contact here.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "contact/invitation.hpp"
#include "link/session.hpp"
#include "space/account.hpp"
#include "velkarond/contacts/accept_checks.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::contacts {

using velkaron_contact::invitation::Invitation;
using velkaron_space::account::Met;

struct Accepted {
    std::string name;
    std::optional<Key32> recovery_of;
    // The person was reached again, or the space was theirs or held here.
    bool again = false;
};

asio::awaitable<std::expected<Accepted, AcceptFailure>> accept_for(std::shared_ptr<daemon::Daemon> hub,
                                                                   AcceptArgs args);
asio::awaitable<std::expected<Accepted, AcceptFailure>> accept(std::shared_ptr<daemon::Daemon> hub, Met met,
                                                               std::string text, std::optional<std::string> name,
                                                               bool connects, bool introductions, bool in_person);

// Whether the account holds a contact with that identity marked refused.
bool is_refused(daemon::Daemon& hub, const Key32& identity);

// Dials the device the invitation names: UDP, then TCP unless the UDP
// attempt ended in a closed session, then a Bluetooth search.
asio::awaitable<std::expected<velkaron_link::session::Session, Error>> dial_invitation(
    std::shared_ptr<daemon::Daemon> hub, const Invitation& invitation);

struct Exchange {
    Key32 me{};
    std::string name;
    Invitation invitation;
    Met met;
    bool connects = true;
    bool introductions = true;
};
// The invitee's side on an established session: the contact's recorded
// name when the person was reached again, none for a new contact.
asio::awaitable<std::expected<std::optional<std::string>, Error>> accept_exchange(std::shared_ptr<daemon::Daemon> hub,
                                                                                  daemon::SessionRef session,
                                                                                  Exchange exchange);

}  // namespace velkarond::contacts
